// The Core object and what it gives the other files of the Core: its parts, its run state and
// the steps tests replace, locks, the package-type table, engine options and settings, the
// program path. No front end includes it; they hold a CoreAPI.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/defer.h"
#include "base/error.h"
#include "kelt_core/commands/core.h"
#include "kelt_core/commands/options.h"
#include "kelt_core/metadata/package.h"
#include "kelt_core/metadata/recipe.h"
#include "kelt_core/metadata/shared_records.h"
#include "kelt_engines/engines_api/engines_api.h"
#include "kelt_libs/apack/apack.h"
#include "kelt_libs/assets/assets.h"
#include "kelt_libs/util/system.h"
#include "kelt_libs/util/util.h"

namespace kelt::kelt_core::commands {

using kelt_core::metadata::PkgTypes;
using kelt_engines::engines_api::EngineOptions;
using kelt_engines::engines_api::EngineParams;

// One mirrored manifest source.
struct syncedSource {
  ManifestSource Source;  // as listed; its download URLs are not kept
  std::string Dir;        // the unpacked package lists
  int64_t Timestamp = 0;  // hidden-restricted sources: the stored time stamp of the copy
  bool IsHR = false;
};

// Defined in internal/run_params.h.
struct installParams;
struct uninstallParams;

// Releases the core lock (or a named lock); calling it again does nothing.
using ReleaseFunc = std::function<void()>;

// What a Core is made of: its collaborators, each an interface a test may replace, and the
// two things fixed when it is made.
struct CoreParts {
  std::shared_ptr<kelt_libs::assets::AssetsAPI> assets;
  std::shared_ptr<kelt_libs::util::SystemAPI> system;
  std::shared_ptr<kelt_engines::engines_api::EngineManagerAPI> engineManager;
  std::shared_ptr<kelt_libs::util::UtilAPI> util;
  std::shared_ptr<kelt_libs::apack::ApackAPI> apack;
  // The Core's own package-site adapter (catalogue and engine downloads); Cancel stops its
  // work. Null in Cores assembled by hand.
  std::shared_ptr<kelt_libs::util::VaskGoAPI> vask;
  // The consumer the Core reports to until SetProgressInfo replaces it; the engines are not
  // given this one. Null: nothing is reported.
  std::shared_ptr<ProgressInfo> progress;
  // The path SyncTools records for the tool itself (or the error of its lookup). Absent: the
  // running program's, looked up when the Core is made, so that it still names the program
  // once an update has replaced the program's file (the process's own link then names the
  // removed one).
  std::optional<std::pair<std::string, Error>> programPath;
};

class Core : public CoreAPI {
 public:
  explicit Core(CoreParts parts = {});
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // The collaborators, fixed when the Core is made.
  const std::shared_ptr<kelt_libs::assets::AssetsAPI> assets;
  const std::shared_ptr<kelt_libs::util::SystemAPI> system;
  const std::shared_ptr<kelt_engines::engines_api::EngineManagerAPI> engineManager;
  const std::shared_ptr<kelt_libs::util::UtilAPI> util;
  const std::shared_ptr<kelt_libs::apack::ApackAPI> apack;
  const std::shared_ptr<kelt_libs::util::VaskGoAPI> vask;

  // The replaceable steps the Core's own operations call, bound to the Core's own methods when
  // it is made; tests swap single ones. Set before the Core is used, never while it runs.
  struct Steps {
    std::function<std::pair<std::string, Error>(installParams&)> doInstall;
    std::function<std::pair<std::string, Error>(uninstallParams&)> doUninstall;
    std::function<std::pair<ReleaseFunc, Error>()> lockCore;
    std::function<std::pair<std::string, Error>(const Args&)> locate;
    std::function<std::pair<std::string, Error>(const Args&)> install;
    std::function<std::pair<EnginesDepsMap, Error>(installParams&)> splitIntoDependentRefs;
    std::function<Error(LocalPackage&, const std::vector<std::string>&)> createShortcuts;
    // The registry as synced, shared with what the operation keeps of it (null on a failure).
    std::function<std::pair<std::shared_ptr<const ToolsPackagesMap>, Error>(
        const std::vector<LocalPackage>&, const std::vector<LocalPackage>&)>
        syncTools;
    std::function<std::pair<std::vector<ZeSDK>, Error>(
        const std::optional<std::vector<LocalPackage>>&, const std::string&)>
        syncSDKs;
  };
  Steps steps;

  // The sources of the last catalogue read; replaced and read whole (two reads of one Core
  // may run at once).
  std::vector<syncedSource> SyncedManifestSources() const;
  void SetSyncedManifestSources(std::vector<syncedSource> sources);

  // The consumer of progress reports (null: none).
  const std::shared_ptr<ProgressInfo>& progressInfo() const { return progressInfo_; }
  // Whether the Core is cancelled (Cancel marks it, resetCancel clears the mark).
  bool isCancelled() const { return isCancelled_; }
  const std::string& keltVersion() const { return keltVersion_; }
  const std::pair<std::string, Error>& programPath() const { return programPath_; }
  // The descriptor and file of the core lock this Core holds (-1 and empty when none).
  std::pair<int, std::string> heldCoreLock() const;

  // CoreAPI
  Error Cancel() override;
  Error ClearAllEngineAuth() override;
  std::pair<std::string, Error> DownloadMetadata(const Args& args) override;
  std::pair<std::string, Error> ExportLogs(const std::string& target, bool overwrite) override;
  std::pair<std::vector<ZeSDK>, Error> GetSDKs(const std::optional<std::vector<LocalPackage>>& pkgs,
                                               const std::string& rootId) override;
  std::pair<std::string, Error> Install(const Args& args) override;
  std::pair<std::string, Error> Launch(const Args& args) override;
  std::pair<std::string, Error> List(const Args& args) override;
  std::pair<std::string, Error> Locate(const Args& args) override;
  std::tuple<std::vector<ApackStruct>, std::string, Error> LocateApacks(
      const ApackRegistry& registry, const Args& args) override;
  std::pair<Recipe, Error> ReadRecipeContent(const std::string& content) override;
  std::pair<Recipe, Error> ReadRecipeFile(const std::string& path) override;
  std::pair<std::string, Error> RunPostInstall(const Args& args) override;
  std::pair<std::string, Error> RunPreUninstall(const Args& args) override;
  std::pair<std::vector<RunningPackage>, Error> Running(const Args& args) override;
  Error SaveRecipeFile(const std::string& path, const Recipe& recipe) override;
  std::pair<std::vector<Package>, Error> SearchManifestPackages(
      const std::string& id, const std::string& version) override;
  std::pair<std::vector<Package>, Error> SearchPackagesOnRemotes(
      const std::string& id, const std::string& version, const std::string& engine) override;
  Error SetProgressInfo(std::shared_ptr<ProgressInfo> info) override;
  void SetKeltVersion(const std::string& version) override;
  void SetUserConsole(bool userConsole) override;
  Error StopRunning(const Args& args) override;
  std::pair<std::vector<ZeSDK>, Error> SyncSDKs(
      const std::optional<std::vector<LocalPackage>>& pkgs, const std::string& rootId) override;
  std::pair<ToolsPackagesMap, Error> SyncTools(const std::vector<LocalPackage>& added,
                                               const std::vector<LocalPackage>& removed) override;
  std::pair<std::string, Error> Uninstall(const Args& args) override;
  std::pair<std::vector<UpdatePkg>, Error> Update(const Args& args) override;
  std::optional<std::pair<std::vector<ListedPackage>, Error>> ListSelectableContent(
      const Args& args) override;

  // Clears the cancel flag and the engines' flags.
  void resetCancel();
  // The first step of every mutating operation: clears what a cancel of an earlier operation
  // left (resetCancel), but keeps a cancel that came while no operation ran, as that one was
  // meant for this operation (a signal while the run was still on its way here). The operation
  // runs until the returned guard ends.
  [[nodiscard]] Defer beginOperation();
  // How an operation that a cancel reached before it ended ends: with "cancelled" (after its
  // own failures, when it had any), even when it was left nothing to do. `err` when there was
  // no cancel. A call that returned before its operation began ends the cancel that waited
  // for it, so that the cancel does not end the next operation too.
  // `begunBefore` is operationsBegun() when the call started.
  Error endOfCancelled(const Error& err, uint64_t begunBefore);
  uint64_t operationsBegun() const;
  // Takes core.lock in the tool folder, polling every 100 ms while another holder has it;
  // "cancelled" when the Core is cancelled while it waits.
  std::pair<ReleaseFunc, Error> lockCore();
  // Unlocks a held core lock without forgetting it (Cancel, and every locking operation on its
  // way out).
  Error lockCleanUp();

 private:
  // The operations of the same names, before endOfCancelled.
  std::pair<std::string, Error> install(const Args& args);
  std::pair<std::string, Error> uninstall(const Args& args);
  std::pair<std::vector<UpdatePkg>, Error> update(const Args& args);
  std::pair<std::string, Error> downloadMetadata(const Args& args);
  Error lockCleanUpLocked();  // callers hold cancelMutex_
  void resetCancelLocked();   // callers hold cancelMutex_

  std::shared_ptr<ProgressInfo> progressInfo_;
  std::atomic<bool> isCancelled_{false};
  // Held for the whole of Cancel and resetCancel; guards the lock fields and userConsole_.
  mutable std::mutex cancelMutex_;
  bool userConsole_ = false;
  int operations_ = 0;               // mutating operations begun and not yet ended
  uint64_t operationsBegun_ = 0;     // mutating operations begun so far
  bool cancelledWhileIdle_ = false;  // Cancel came while operations_ was 0
  int fileLock_ = -1;                // descriptor of the held core lock
  std::string lockFileName_;
  std::string keltVersion_;
  const std::pair<std::string, Error> programPath_;

  mutable std::mutex syncedMu_;
  std::vector<syncedSource> syncedManifestSources_;
};

// The real collaborators, wired to one another as a Core over them needs them, and a silent
// progress consumer.
CoreParts DefaultCoreParts();
// A Core over these parts, its steps bound to its own operations.
std::shared_ptr<Core> NewCore(CoreParts parts);
// A Core over DefaultCoreParts().
std::shared_ptr<Core> NewCore();

// --- helpers the operations share (also used by the front ends' tests) --------------------

// The engine options of checkUpdates: empty, or "checkupdates" and "update" both true.
std::pair<std::shared_ptr<kelt_engines::engines_api::EngineOptions>, Error> createEngineOptions(
    const Args& args);

// Whether the tool runs as a test program: UNIT_TESTING_ACTIVE=1, or the executable's base
// name holds "test" or "_debug_".
bool isTestEnvironment(const std::string& executablePath);

// --- registries -------------------------------------------------------------------------

std::vector<ZeSDK> CreateZeSDKsFromLocalPackages(const std::vector<LocalPackage>& pkgs,
                                                 const std::string& rootId);
// The fresh records with the user-added extensions of the stored ones of the same id.
std::vector<ZeSDK> ConsolidateZeSDKs(std::vector<ZeSDK> fresh, const std::vector<ZeSDK>& stored);
SDKPackage SDKPackageFromLocalPackage(const LocalPackage& pkg);

// The pause between two attempts on core.lock (tests may shorten it).
extern std::function<void(std::chrono::milliseconds)> lockCoreSleepFn;

// --- locks, package types, engine options, the program path --------------------------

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
// For locate and list: waits for archive updates other operations have under way, and puts
// back the copies of archive packages whose update was killed between the swap of the new
// copy and its records, so that what a read reports is what is on disk.
// Waits (bounded) for the replacements of `ids` (all when empty) that live writers have under
// way and repairs what killed ones left; the error says whom a reader gave up waiting for.
Error repairInterruptedUpdates(kelt_libs::util::UtilAPI& util, kelt_libs::util::VaskGoAPI& vask,
                               const std::vector<std::string>& ids = {});

}  // namespace kelt::kelt_core::commands
