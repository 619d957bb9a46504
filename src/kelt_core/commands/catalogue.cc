#include "kelt_core/commands/core_internal.h"

namespace kelt::kelt_core::commands {

std::pair<std::vector<Package>, Error> readManifest(Core&,
                                                    const std::optional<std::vector<std::string>>&,
                                                    const std::string&) {
  return {{}, notImplemented("readManifest")};
}

std::pair<std::vector<syncedSource>, Error> syncManifestDirs(Core&) {
  return {{}, notImplemented("syncManifestDirs")};
}

filesByEngineMap remoteFilesByEngine(Core&, const std::vector<std::string>&) { return {}; }

filesByEngineMap restrictedRemoteFilesByEngine(Core&, const std::vector<std::string>&) {
  return {};
}

std::vector<std::string> engineNamesOf(const pkgsByEngineMap& groups) {
  std::vector<std::string> names;
  for (const auto& [name, pkgs] : groups) names.push_back(name);
  return names;
}

RestrictedURLResolver makeRestrictedURLResolver() { return nullptr; }

Error ensureRemoteAuthForEngines(Core&, const pkgsByEngineMap&, const std::vector<Package>&,
                                 const filesByEngineMap&) {
  return Error();
}

std::pair<std::vector<Package>, Error> Core::SearchManifestPackages(const std::string&,
                                                                    const std::string&) {
  return {{}, notImplemented("SearchManifestPackages")};
}

std::pair<std::vector<Package>, Error> Core::SearchPackagesOnRemotes(const std::string&,
                                                                     const std::string&,
                                                                     const std::string&) {
  return {{}, notImplemented("SearchPackagesOnRemotes")};
}

Error Core::ClearAllEngineAuth() { return notImplemented("ClearAllEngineAuth"); }

}  // namespace kelt::kelt_core::commands
