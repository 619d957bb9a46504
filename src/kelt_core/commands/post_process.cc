#include "kelt_core/commands/core_internal.h"

namespace kelt::kelt_core::commands {

// Does nothing until post-processing lands; the install run calls it after the engines.
void doPostProcessing(Core&, std::vector<LocalPackage>&, const std::vector<LocalPackage>&,
                      std::string&) {}

std::pair<std::string, Error> generateLockAndConf(Core&, installParams&, std::vector<LocalPackage>&,
                                                  std::string&) {
  return {"", notImplemented("generateLockAndConf")};
}

}  // namespace kelt::kelt_core::commands
