#include "kelt_core/commands/core_internal.h"

namespace kelt::kelt_core::commands {

std::pair<std::vector<ZeSDK>, Error> syncSDKsUnlocked(
    Core&, const std::optional<std::vector<LocalPackage>>&, const std::string&) {
  return {{}, notImplemented("syncSDKsUnlocked")};
}

std::pair<std::vector<ZeSDK>, Error> Core::SyncSDKs(const std::optional<std::vector<LocalPackage>>&,
                                                    const std::string&) {
  return {{}, notImplemented("SyncSDKs")};
}

std::pair<std::vector<ZeSDK>, Error> Core::GetSDKs(const std::optional<std::vector<LocalPackage>>&,
                                                   const std::string&) {
  return {{}, notImplemented("GetSDKs")};
}

std::pair<ToolsPackagesMap, Error> Core::SyncTools(const std::vector<LocalPackage>&,
                                                   const std::vector<LocalPackage>&) {
  return {{}, notImplemented("SyncTools")};
}

std::vector<ZeSDK> CreateZeSDKs(const std::vector<SDKPackage>&, const std::string&) { return {}; }

std::vector<ZeSDK> CreateZeSDKsFromLocalPackages(const std::vector<LocalPackage>&,
                                                 const std::string&) {
  return {};
}

std::vector<ZeSDK> ConsolidateZeSDKs(std::vector<ZeSDK> fresh, const std::vector<ZeSDK>&) {
  return fresh;
}

SDKPackage SDKPackageFromLocalPackage(const LocalPackage&) { return {}; }

}  // namespace kelt::kelt_core::commands
