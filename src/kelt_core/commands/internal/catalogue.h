// Manifest sources, the catalogue read, remote files and the engines' sign-in.
#pragma once

#include "kelt_core/auth/manager.h"
#include "kelt_core/auth/records.h"
#include "kelt_core/commands/internal/run_params.h"

namespace kelt::kelt_core::commands {

// Replaceable reach into the settings file and the sign-in (tests swap them).
extern std::function<Error(const std::string&)> ensureDefaultRemotesFn;
extern std::function<std::pair<std::vector<metadata::ManifestRemote>, Error>()>
    getRestrictedManifestRemotesFn;
extern std::function<std::pair<std::optional<auth::Auth>, Error>()> getAuthFn;
extern std::function<std::pair<metadata::SFResponse<metadata::ArchiveURLData>, Error>(
    const std::string&)>
    getArchiveURLFn;
extern std::function<std::shared_ptr<auth::AuthAPI>()> authAPIFn;
// "anonymous session: KELT access token required to authenticate restricted remotes".
const Error& ErrAnonymousRemoteAuthRequired();

// "<base>/manifest.zip" (a base ending in ".zip" is the archive itself).
std::string manifestURLFromBase(std::string base);
std::pair<std::vector<ManifestSource>, Error> getManifestSources(Core& c);
std::vector<std::string> gatherRemoteFilesForEngine(kelt_libs::util::SystemAPI& sys,
                                                    const std::vector<syncedSource>& sources,
                                                    const std::string& engine);
Error ensureRemoteAuth(kelt_engines::engines_api::EngineAPI& engine, const std::string& name,
                       const std::vector<std::string>& restrictedFiles);

// The catalogue: every package when `refs` is absent or holds "*", else the packages of the
// ids the references name (and of `filterVersion` exactly, when it is not empty).
std::pair<std::vector<Package>, Error> readManifest(
    Core& c, const std::optional<std::vector<std::string>>& refs, const std::string& filterVersion);
// The mirrored sources in source-list order (hidden-restricted runs not sorted, not stored).
std::pair<std::vector<syncedSource>, Error> syncManifestDirs(Core& c);
// Remote files of all synced sources, and of the hidden-restricted ones only, for each engine
// named (engines without files left out).
filesByEngineMap remoteFilesByEngine(Core& c, const std::vector<std::string>& engines);
filesByEngineMap restrictedRemoteFilesByEngine(Core& c, const std::vector<std::string>& engines);
std::vector<std::string> engineNamesOf(const pkgsByEngineMap& groups);
// None (an empty function) when no signed-in session has an access token.
RestrictedURLResolver makeRestrictedURLResolver();
Error ensureRemoteAuthForEngines(Core& c, const pkgsByEngineMap& pkgs,
                                 const std::vector<Package>& manifest,
                                 const filesByEngineMap& restrictedFiles);

}  // namespace kelt::kelt_core::commands
