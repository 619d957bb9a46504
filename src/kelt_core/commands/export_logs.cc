#include "kelt_core/commands/core_internal.h"

namespace kelt::kelt_core::commands {

std::pair<std::string, Error> Core::ExportLogs(const std::string&, bool) {
  return {"", notImplemented("ExportLogs")};
}

}  // namespace kelt::kelt_core::commands
