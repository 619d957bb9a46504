#include "kelt_core/commands/core_internal.h"

namespace kelt::kelt_core::commands {

std::tuple<std::vector<Dependency>, EnginesDepsMap, Error> buildDependencyGraph(Core&,
                                                                                installParams&) {
  return {{}, {}, notImplemented("buildDependencyGraph")};
}

}  // namespace kelt::kelt_core::commands
