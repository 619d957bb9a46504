#include "kelt_core/commands/core_internal.h"

namespace kelt::kelt_core::commands {

Error updateInstalledShortcuts(Core&, std::vector<LocalPackage>&, std::vector<LocalPackage>&) {
  return Error();
}

Error removeAndUpdateShortcuts(Core&, const std::vector<std::string>&, std::vector<LocalPackage>&) {
  return Error();
}

Error removeShortcuts(Core&, const LocalPackage&, std::vector<LocalPackage>&) { return Error(); }

Error createShortcuts(Core&, LocalPackage&, const std::vector<std::string>&) {
  return notImplemented("createShortcuts");
}

}  // namespace kelt::kelt_core::commands
