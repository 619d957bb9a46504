#include "kelt_core/commands/core_internal.h"

namespace kelt::kelt_core::commands {

std::pair<std::string, Error> uninstallRefs(Core&, uninstallParams&) {
  return {"", notImplemented("uninstallRefs")};
}

std::pair<std::string, Error> Core::Uninstall(const Args&) {
  return {"", notImplemented("Uninstall")};
}

std::pair<std::string, Error> Core::RunPreUninstall(const Args&) {
  return {"", notImplemented("RunPreUninstall")};
}

}  // namespace kelt::kelt_core::commands
