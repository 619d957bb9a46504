#include "kelt_core/commands/core_internal.h"

namespace kelt::kelt_core::commands {

std::pair<std::vector<RunningPackage>, Error> Core::Running(const Args&) {
  return {{}, notImplemented("Running")};
}

Error Core::StopRunning(const Args&) { return notImplemented("StopRunning"); }

}  // namespace kelt::kelt_core::commands
