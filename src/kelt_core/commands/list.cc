#include "kelt_core/commands/core_internal.h"

namespace kelt::kelt_core::commands {

std::pair<std::string, Error> Core::List(const Args&) { return {"", notImplemented("List")}; }

}  // namespace kelt::kelt_core::commands
