// tools.json and sdks.json.
#pragma once

#include <memory>

#include "kelt_core/commands/internal/run_params.h"

namespace kelt::kelt_core::commands {

// SyncTools; with `addedPresent` the caller has just found the folders of `added` (it read
// them from the local package database), so the registry entries at exactly those paths are
// not looked at again.
std::pair<ToolsPackagesMap, Error> syncTools(Core& c, const std::vector<LocalPackage>& added,
                                             const std::vector<LocalPackage>& removed,
                                             bool addedPresent);
// The same, the registry shared with what the operation keeps of it (null on an error that
// leaves no registry): a registry read afresh is kept without a copy.
std::pair<std::shared_ptr<const ToolsPackagesMap>, Error> syncToolsShared(
    Core& c, const std::vector<LocalPackage>& added, const std::vector<LocalPackage>& removed,
    bool addedPresent);
// Paths equal without their long-path prefix and regardless of letter case.
bool pathEqualFold(std::string_view a, std::string_view b);
// The single-quoted items of a list text ("['1.0', '2.0']").
std::vector<std::string> parseSDKArrayString(std::string_view text);
// The root SDK versions a package extends (its sdkLtsTags, else sdkLtsTag).
std::vector<std::string> sdkLtsTags(const std::map<std::string, std::string>& props);

std::pair<std::vector<ZeSDK>, Error> syncSDKsUnlocked(
    Core& c, const std::optional<std::vector<LocalPackage>>& pkgs, const std::string& rootId);

}  // namespace kelt::kelt_core::commands
