#include "kelt_core/commands/core_internal.h"

namespace kelt::kelt_core::commands {

std::pair<std::string, Error> doInstall(Core&, installParams&) {
  return {"", notImplemented("doInstall")};
}

std::pair<EnginesDepsMap, Error> splitIntoDependentRefs(Core&, installParams&) {
  return {{}, notImplemented("splitIntoDependentRefs")};
}

}  // namespace kelt::kelt_core::commands
