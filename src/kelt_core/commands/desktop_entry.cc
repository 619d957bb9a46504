#include "kelt_core/commands/core_internal.h"

namespace kelt::kelt_core::commands {

Error createLinuxShortcut(LocalPackage&, const std::vector<std::string>&) {
  return notImplemented("createLinuxShortcut");
}

Error deleteExistingLinuxShortcut(const std::string&) {
  return notImplemented("deleteExistingLinuxShortcut");
}

}  // namespace kelt::kelt_core::commands
