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
    Core& c, const std::optional<std::vector<std::string>>& refs, const std::string& filterVersion,
    std::map<std::string, std::vector<std::string>>* elsewhere = nullptr);
// The mirrored sources in source-list order (hidden-restricted runs not sorted, not stored).
std::pair<std::vector<syncedSource>, Error> syncManifestDirs(Core& c);

// The hash of an id and a version taken together.
struct idVersionHash {
  size_t operator()(const std::pair<std::string_view, std::string_view>& k) const {
    return std::hash<std::string_view>()(k.first) * 31 + std::hash<std::string_view>()(k.second);
  }
};

// One package-list file of a mirrored folder, read and decoded.
template <class T>
struct decodedList {
  std::string name;
  T value;
  Error err;  // the file could not be read, or "JSON file %s parsing error: %w"
};
// The package-list files of one mirrored folder, in the order the folder lists them.
template <class T>
struct decodedFolder {
  std::vector<decodedList<T>> files;
  Error err;  // the folder could not be opened
};
// The mirrored sources and what their folders hold.
template <class T>
struct catalogueFiles {
  std::vector<syncedSource> sources;                // as syncManifestDirs gives them
  std::map<std::string, decodedFolder<T>> folders;  // by Dir, each source's folder
};
// Decodes the text of one package-list file; a failure is the JSON error.
template <class T>
using decodeListFn = std::function<Error(const std::string& text, T& out)>;
// Mirrors the manifest sources (syncManifestDirs) and reads and decodes every file of their
// folders, several at a time. While the mirror asks the sources' sites for newer copies, the
// folders they are mirrored to already are decoded; a folder that the mirror replaced or made
// meanwhile is decoded once it is done. A failure of the mirror is returned. For T the
// package list and offeredIds.
template <class T>
std::pair<catalogueFiles<T>, Error> readCatalogueFiles(Core& c, const decodeListFn<T>& decode);
// What a package-list file offers for selection: the ids of its entries that pass the
// platform rule and are neither of type "system" nor sub-packages, in file order.
struct offeredIds {
  std::vector<std::string> ids;
};
// The catalogue of what readCatalogueFiles read, as readManifest gives it, where the packages
// are in `files` (their sourceUrl set there); the sources are ordered and kept as the Core's
// synced sources.
// The systems ("<os>/<arch>") of the archives of entries left out for having none for this
// one, by id, in catalogue order.
using otherSystems = std::map<std::string, std::vector<std::string>>;
std::pair<std::vector<Package*>, Error> selectCatalogue(
    Core& c, catalogueFiles<std::vector<Package>>& files,
    const std::optional<std::vector<std::string>>& refs, const std::string& filterVersion,
    otherSystems* elsewhere = nullptr);
// "<id> has no archive for linux/amd64 (it has: <os>/<arch>, ...)" when the catalogue holds
// `id` for other systems only; none otherwise.
Error noArchiveHere(const otherSystems& elsewhere, const std::string& id);
// Remote files of all synced sources, and of the hidden-restricted ones only, for each engine
// named (engines without files left out).
filesByEngineMap remoteFilesByEngine(Core& c, const std::vector<std::string>& engines);
filesByEngineMap restrictedRemoteFilesByEngine(Core& c, const std::vector<std::string>& engines);
std::vector<std::string> engineNamesOf(const pkgsByEngineMap& groups);
// None (an empty function) when no signed-in session has an access token.
RestrictedURLResolver makeRestrictedURLResolver();
Error ensureRemoteAuthForEngines(Core& c, const pkgsByEngineMap& pkgs,
                                 const Catalogue& manifest,
                                 const filesByEngineMap& restrictedFiles);

}  // namespace kelt::kelt_core::commands
