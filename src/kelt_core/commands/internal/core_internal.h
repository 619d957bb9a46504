// What the Core's operations share between the files of this folder (not for front ends).
//
// Which file holds what (each file has one owner; fill your own bodies, keep edits to this
// header small and in your own section):
//   core.cc          Core object, option reader, engine options, setters, Cancel, core lock,
//                    named locks, package-type table, engine settings from a recipe
//   options.cc       the key tables of the option records (options.h)
//   registries.cc    tools.json and sdks.json (SyncTools, SyncSDKs, GetSDKs, CreateZeSDKs)
//   catalogue.cc     manifest sources, catalogue read and search, remote files, engine sign-in
//   recipe_file.cc   recipe and lock files (read, write, readRecipeToMap)
//   dep_graph.cc     dependency graph across engines
//   install.cc       Install request (options, partition, system refusal, recipe install, gate)
//   install_run.cc   install run (doInstall, splitIntoDependentRefs, output)
//   post_process.cc  install post-processing and lock file (doPostProcessing, generateLockAndConf)
//   list.cc          List
//   hooks.cc         hooks (executeHooks, RunPostInstall), Launch, DownloadMetadata
//   desktop_entry.cc desktop entry files
//   vnconf.cc        project configuration files (.vnconf)
//   locate.cc        Locate, LocateApacks, doLocate
//   running.cc       Running, StopRunning
//   uninstall.cc     Uninstall, RunPreUninstall, uninstallRefs
//   shortcuts.cc     shortcut manager
//   update.cc        Update
//   export_logs.cc   ExportLogs
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/defer.h"
#include "base/error.h"
#include "kelt_core/auth/manager.h"
#include "kelt_core/auth/records.h"
#include "kelt_core/commands/core.h"
#include "kelt_core/commands/options.h"
#include "kelt_core/metadata/package.h"
#include "kelt_core/metadata/recipe.h"
#include "kelt_core/metadata/shared_records.h"
#include "kelt_engines/engines_api/engines_api.h"
#include "kelt_libs/apack/apack.h"

namespace kelt::kelt_core::commands {

using kelt_core::metadata::Dependency;
using kelt_core::metadata::PkgTypes;
using kelt_core::metadata::RecipePackage;
using kelt_engines::engines_api::EngineOptions;
using kelt_engines::engines_api::EngineParams;
using kelt_engines::engines_api::RestrictedURLResolver;

// Engine name -> requested packages.
using pkgsByEngineMap = std::map<std::string, std::vector<RecipePackage>>;
// Engine name -> file paths.
using filesByEngineMap = std::map<std::string, std::vector<std::string>>;

// One install run (built by Install and by the update run).
struct installParams {
  pkgsByEngineMap pkgsByEngine;
  EnginesDepsMap enginesDepsMap;  // handed in: resolution is skipped
  std::vector<Package> manifest;
  filesByEngineMap remoteFilesByEngine;
  filesByEngineMap restrictedRemoteFilesByEngine;
  std::optional<Recipe> userRecipe;
  std::shared_ptr<EngineOptions> engineOptions;
  bool noLock = false;
  std::string fileNameRecipe;
  bool isJSON = false;
  bool force = false;
  bool isUncOutput = false;
  bool skipDependencies = false;
  std::string vnconfDir;
  std::vector<LocalPackage> localPkgs;
  RestrictedURLResolver resolveRestrictedURL;  // empty: no session
};

// One removal run.
struct uninstallParams {
  std::map<std::string, std::vector<std::string>> pkgsByEngine;  // engine -> "id/version"
  bool isJSON = false;
  bool includeDeps = false;
  bool force = false;
  std::shared_ptr<EngineOptions> engineOptions;
  std::vector<std::string> refs;
  std::optional<std::vector<LocalPackage>> localPkgs;  // absent: read
  bool isUpdate = false;
  bool uninstallAll = false;
};

// The result of one hook run.
struct HookResult {
  std::string PackageId;
  bool Success = false;
  std::optional<kelt_libs::apack::ApackExecutionResults> Result;
  Error error;  // none on success
};

// --- core.cc ------------------------------------------------------------------------------

// A named cross-process lock on `path` (blocking); the release unlocks and closes it. The
// lock file stays on disk.
std::pair<ReleaseFunc, Error> createLock(const std::string& path);
// Runs the release when given. The lock file is kept: deleting it would let a second holder
// lock a new file of the same name while the first still holds the old one.
void cleanupLock(const ReleaseFunc& release, const std::string& path);
std::pair<std::vector<PkgTypes>, Error> readPkgTypesFromAssets(Core& c);
// The engine options of an operation's checkUpdates option; its wrong type is the error.
std::pair<std::shared_ptr<EngineOptions>, Error> createEngineOptions(
    const Option<bool>& checkUpdates);
// Fills params.Settings of one engine call from the user's recipe (none: nothing).
void setSettingsInEngineParams(const std::string& engine, EngineParams& params,
                               const Recipe* userRecipe);
// The running program's path.
std::pair<std::string, Error> executablePath();

// --- registries.cc ------------------------------------------------------------------------

// SyncTools; with `addedPresent` the caller has just found the folders of `added` (it read
// them from the local package database), so the registry entries at exactly those paths are
// not looked at again.
std::pair<ToolsPackagesMap, Error> syncTools(Core& c, const std::vector<LocalPackage>& added,
                                             const std::vector<LocalPackage>& removed,
                                             bool addedPresent);
// Paths equal without their long-path prefix and regardless of letter case.
bool pathEqualFold(kelt_libs::util::UtilAPI& util, const std::string& a, const std::string& b);
// The single-quoted items of a list text ("['1.0', '2.0']").
std::vector<std::string> parseSDKArrayString(std::string_view text);
// The root SDK versions a package extends (its sdkLtsTags, else sdkLtsTag).
std::vector<std::string> sdkLtsTags(const std::map<std::string, std::string>& props);

std::pair<std::vector<ZeSDK>, Error> syncSDKsUnlocked(
    Core& c, const std::optional<std::vector<LocalPackage>>& pkgs, const std::string& rootId);

// --- catalogue.cc -------------------------------------------------------------------------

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
std::pair<std::vector<Package*>, Error> selectCatalogue(
    Core& c, catalogueFiles<std::vector<Package>>& files,
    const std::optional<std::vector<std::string>>& refs, const std::string& filterVersion);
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

// --- recipe_file.cc -----------------------------------------------------------------------

// The recipe's packages grouped by installer (types completed from the catalogue) and the
// recipe. With `skipMissingOptional`, optional packages the catalogue lacks are left out.
std::tuple<pkgsByEngineMap, Recipe, Error> readRecipeToMap(Core& c, const std::string& path,
                                                           const std::vector<Package>& manifest,
                                                           bool skipMissingOptional);

// --- dep_graph.cc -------------------------------------------------------------------------

std::tuple<std::vector<Dependency>, EnginesDepsMap, Error> buildDependencyGraph(Core& c,
                                                                                installParams& p);

// Adds `pkg` to an engine's requests unless they already cover it (`added` tells).
Error addNewRecipePkg(const std::string& engine, std::vector<RecipePackage>& requests,
                      const RecipePackage& pkg, bool& added);

// --- install.cc ---------------------------------------------------------------------------

Error gateAdvertisedRestricted(const installParams& p);
// Whether a portal session is signed in (replaceable for tests).
extern std::function<bool()> currentSessionIsLoggedInFn;
std::string advertisedAccessMessage(const Package& pkg);
// "<base name without its last extension>.lock".
std::string getLockFileName(const std::string& path);
// Whether `name` may name an installer engine (it becomes part of paths and file names).
bool isValidEngineName(const std::string& name);

// --- install_run.cc -----------------------------------------------------------------------

std::pair<std::string, Error> doInstall(Core& c, installParams& p);
std::pair<EnginesDepsMap, Error> splitIntoDependentRefs(Core& c, installParams& p);

// --- post_process.cc ----------------------------------------------------------------------

// Puts one package an engine has just finished into the local database and tools.json, so
// that a run that dies before its end leaves it to locate, list and uninstall. Failures are
// only logged: the end of the run writes the records again and reports there.
void recordInstalledPackage(Core& c, const LocalPackage& rec);

// Shortcuts, local database, registries, SDKs and postinstall hooks after the engines ran;
// every failure is appended to `installErrors` as one or more lines.
void doPostProcessing(Core& c, std::vector<LocalPackage>& installed,
                      const std::vector<LocalPackage>& localPkgs, std::string& installErrors);
// The lock file and the .vnconf files of a recipe install.
std::pair<std::string, Error> generateLockAndConf(Core& c, installParams& p,
                                                  std::vector<LocalPackage>& installed,
                                                  std::string& installErrors);

// --- hooks.cc -----------------------------------------------------------------------------

std::vector<HookResult> executeHooks(Core& c, const std::vector<LocalPackage>& pkgs,
                                     const std::string& hookName);
std::pair<std::string, Error> runHookForPackage(Core& c, const Args& args,
                                                const std::string& hookName);

// --- desktop_entry.cc ---------------------------------------------------------------------

Error createLinuxShortcut(LocalPackage& pkg, const std::vector<std::string>& entries);
Error deleteExistingLinuxShortcut(const std::string& desktopFile);

// --- vnconf.cc ----------------------------------------------------------------------------

// The trees and their readers are in vnconf.h (toml++ stays out of this header).
Error prepareVnConf(Core& c, const std::string& vnconfDir, const std::string& recipeDir,
                    const std::string& recipeFileName, std::string& installErrors,
                    const std::vector<LocalPackage>& installed);

// --- locate.cc ----------------------------------------------------------------------------

// The installed packages of the ids (`installed` absent: read).
std::pair<std::vector<LocalPackage>, Error> doLocate(
    Core& c, const std::vector<std::string>& ids,
    const std::optional<std::vector<LocalPackage>>& installed);

// --- uninstall.cc -------------------------------------------------------------------------

std::pair<std::string, Error> uninstallRefs(Core& c, uninstallParams& p);

// --- shortcuts.cc -------------------------------------------------------------------------

Error updateInstalledShortcuts(Core& c, std::vector<LocalPackage>& installed,
                               std::vector<LocalPackage>& locals);
Error removeAndUpdateShortcuts(Core& c, const std::vector<std::string>& refs,
                               std::vector<LocalPackage>& locals);
Error removeShortcuts(Core& c, const LocalPackage& pkg, std::vector<LocalPackage>& locals);
Error createShortcuts(Core& c, LocalPackage& pkg, const std::vector<std::string>& entries);

// The error of an operation whose owner has not filled it in yet.
Error notImplemented(const char* what);

}  // namespace kelt::kelt_core::commands
