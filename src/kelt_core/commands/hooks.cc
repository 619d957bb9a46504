#include "kelt_core/commands/core_internal.h"

namespace kelt::kelt_core::commands {

std::vector<HookResult> executeHooks(Core&, const std::vector<LocalPackage>&, const std::string&) {
  return {};
}

std::pair<std::string, Error> runHookForPackage(Core&, const Args&, const std::string&) {
  return {"", notImplemented("runHookForPackage")};
}

std::pair<std::string, Error> Core::RunPostInstall(const Args&) {
  return {"", notImplemented("RunPostInstall")};
}

std::pair<std::string, Error> Core::Launch(const Args&) { return {"", notImplemented("Launch")}; }

std::pair<std::string, Error> Core::DownloadMetadata(const Args&) {
  return {"", notImplemented("DownloadMetadata")};
}

}  // namespace kelt::kelt_core::commands
