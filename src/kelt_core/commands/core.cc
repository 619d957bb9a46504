// The Core object: construction, engine options, cancel, the core lock and named locks.
#include "kelt_core/commands/internal/core.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <thread>

#include "base/filelock.h"
#include "base/path.h"
#include "base/record_memo.h"
#include "kelt_core/commands/internal/install_run.h"
#include "kelt_core/commands/internal/registries.h"
#include "kelt_core/commands/internal/run_params.h"
#include "kelt_core/commands/internal/shortcuts.h"
#include "kelt_core/commands/internal/uninstall.h"
#include "kelt_engines/engines_manager/engines_manager.h"
#include "kelt_libs/logger/logger.h"

namespace kelt::kelt_core::commands {

using kelt_libs::logger::Log;
using kelt_libs::logger::LogError;

std::function<void(std::chrono::milliseconds)> lockCoreSleepFn = [](std::chrono::milliseconds d) {
  std::this_thread::sleep_for(d);
};

namespace {

// Serialises the core-lock attempts of every Core of the process.
std::mutex& lockMutex() {
  static std::mutex mu;
  return mu;
}

// The archive cache folder; "" when it cannot be told.
std::string archiveCacheFolder(kelt_libs::util::UtilAPI& util) {
  auto [folder, err] = kelt_libs::util::ArchiveCacheFolder(util);
  return err ? "" : folder;
}

// The tool's own record, which settles an update killed between its two records.
std::string toolRecordFile(kelt_libs::util::UtilAPI& util) {
  return path::Join(util.KeltDir(), kelt_libs::util::kLocalDbFile);
}

// What removals and unpacks of the archive cache set aside and no live process holds any
// longer (a killed run's, or content that could not be deleted then) goes while the core
// lock is held; an update killed between its swap and its record gets its old copy back
// first. What still cannot go is only logged: its removal warned about it.
void collectSetAside(kelt_libs::util::UtilAPI& util, kelt_libs::util::VaskGoAPI& vask) {
  const std::string cache = archiveCacheFolder(util);
  if (cache.empty()) return;
  if (std::string warning = vask.CollectSetAside(cache, toolRecordFile(util)); !warning.empty())
    Log("%s", warning);
}

// The recipe settings that the Core reads itself and never hands to an engine.
const std::set<std::string>& keltCoreSettings() {
  static const std::set<std::string> names = {"dependency-check"};
  return names;
}

}  // namespace

Error repairInterruptedUpdates(kelt_libs::util::UtilAPI& util, kelt_libs::util::VaskGoAPI& vask,
                               const std::vector<std::string>& ids) {
  if (std::string cache = archiveCacheFolder(util); !cache.empty())
    return vask.RepairInterruptedSwaps(cache, toolRecordFile(util), ids);
  return Error();
}

// --- engine options ---------------------------------------------------------------------

std::pair<std::shared_ptr<EngineOptions>, Error> createEngineOptions(
    const Option<bool>& checkUpdates) {
  if (checkUpdates.wrongType) return {nullptr, checkUpdates.wrongType};
  auto opts = std::make_shared<EngineOptions>();
  opts->Options.emplace();
  if (checkUpdates.Get()) {
    (*opts->Options)["checkupdates"] = true;
    (*opts->Options)["update"] = true;
  }
  return {opts, Error()};
}

std::pair<std::shared_ptr<EngineOptions>, Error> createEngineOptions(const Args& args) {
  // Every record that has checkUpdates reads it alike.
  return createEngineOptions(InstallOptions::FromArgs(args).first.checkUpdates);
}

// --- construction -----------------------------------------------------------------------

Core::Core(CoreParts parts)
    : assets(std::move(parts.assets)),
      system(std::move(parts.system)),
      engineManager(std::move(parts.engineManager)),
      util(std::move(parts.util)),
      apack(std::move(parts.apack)),
      vask(std::move(parts.vask)),
      progressInfo_(std::move(parts.progress)),
      programPath_(parts.programPath ? std::move(*parts.programPath) : executablePath()) {
  // The steps point back at their own Core, which owns them (a Core is neither copied nor
  // moved).
  steps.doInstall = [this](installParams& p) { return doInstall(*this, p); };
  steps.doUninstall = [this](uninstallParams& p) { return uninstallRefs(*this, p); };
  steps.lockCore = [this] { return lockCore(); };
  steps.locate = [this](const Args& a) { return Locate(a); };
  steps.install = [this](const Args& a) { return Install(a); };
  steps.splitIntoDependentRefs = [this](installParams& p) {
    return splitIntoDependentRefs(*this, p);
  };
  steps.createShortcuts = [this](LocalPackage& pkg, const std::vector<std::string>& entries) {
    return createShortcuts(*this, pkg, entries);
  };
  steps.syncTools = [this](const std::vector<LocalPackage>& added,
                           const std::vector<LocalPackage>& removed) {
    return syncToolsShared(*this, added, removed, false);
  };
  steps.syncSDKs = [this](const std::optional<std::vector<LocalPackage>>& pkgs,
                          const std::string& root) { return syncSDKsUnlocked(*this, pkgs, root); };
}

CoreParts DefaultCoreParts() {
  using namespace kelt_libs;
  auto vask = std::make_shared<util::VaskGo>();
  auto sys = std::make_shared<util::System>();

  auto assets = std::make_shared<kelt_libs::assets::Assets>();
  assets->util = std::make_shared<util::Util>();
  assets->vask = vask;
  assets->system = sys;
  assets->fileMutex = std::make_shared<kelt_libs::assets::FileMutex>();

  auto manager =
      kelt_engines::engines_manager::NewEngineManager(std::make_shared<util::Util>(), vask);

  auto runner = std::make_shared<apack::Apack>();
  runner->cmdUtil = std::make_shared<apack::CmdUtil>();
  runner->util = std::make_shared<util::Util>();

  CoreParts parts;
  parts.vask = vask;
  parts.assets = assets;
  parts.system = sys;
  parts.engineManager = manager;
  parts.util = std::make_shared<util::Util>();
  parts.apack = runner;
  parts.progress = std::make_shared<ProgressInfo>();
  return parts;
}

std::shared_ptr<Core> NewCore(CoreParts parts) { return std::make_shared<Core>(std::move(parts)); }

std::shared_ptr<Core> NewCore() { return NewCore(DefaultCoreParts()); }

std::shared_ptr<CoreAPI> NewCoreAPI() { return NewCore(); }

std::vector<syncedSource> Core::SyncedManifestSources() const {
  std::lock_guard<std::mutex> l(syncedMu_);
  return syncedManifestSources_;
}

void Core::SetSyncedManifestSources(std::vector<syncedSource> sources) {
  std::lock_guard<std::mutex> l(syncedMu_);
  syncedManifestSources_ = std::move(sources);
}

// --- setters ----------------------------------------------------------------------------

void Core::SetUserConsole(bool value) {
  std::lock_guard<std::mutex> l(cancelMutex_);
  userConsole_ = value;
}

Error Core::SetProgressInfo(std::shared_ptr<ProgressInfo> info) {
  progressInfo_ = info;
  if (!engineManager) return Error();
  return engineManager->SetProgressInfo(std::move(info));
}

void Core::SetKeltVersion(const std::string& version) {
  keltVersion_ = version;
  if (engineManager) engineManager->SetKeltVersion(version);
}

// --- cancel -----------------------------------------------------------------------------

Error Core::Cancel() {
  std::lock_guard<std::mutex> l(cancelMutex_);
  auto report = [this](const std::string& label) {
    if (progressInfo_) progressInfo_->ReportProgess(label);
  };
  Log("Core Cancel recieved");
  report("Cancel signal recieved, processing it...");
  if (operations_ == 0) cancelledWhileIdle_ = true;
  isCancelled_ = true;
  // The operation's own work stops: catalogue and engine downloads, a running hook. The core
  // lock stays with the operation until that work has ended; its way out releases it.
  if (vask) vask->SetCancel(true);
  std::string errs;
  // The runner answers for its last child even once that has ended ("process already
  // finished") or never started: that is no failure to stop anything, so it is only logged.
  if (apack) {
    if (Error ae = apack->Cancel()) Log("Core Cancel: hook runner: %v", ae);
  }
  if (engineManager) {
    auto [engines, err] = engineManager->GetInstalledEngines();
    if (err) {
      report(Sprintf("Error getting engine info, just shutting down core: %v", err));
      return err;
    }
    for (const auto& e : engines) {
      std::string line = Sprintf("Stopping engine %s", e.Name);
      report(line);
      Log(line);
      if (!e.API) continue;
      if (Error ce = e.API->Cancel(userConsole_)) {
        std::string failed = Sprintf("Error stopping engine %s: %v", e.Name, ce);
        report(failed);
        errs += failed + "\n";
      }
    }
  }
  if (!errs.empty()) {
    LogError("Core Cancel error: %s", errs);
    return Error::New(errs);
  }
  Log("Core Cancel: no errors");
  return Error();
}

uint64_t Core::operationsBegun() const {
  std::lock_guard<std::mutex> l(cancelMutex_);
  return operationsBegun_;
}

Error Core::endOfCancelled(const Error& err, uint64_t begunBefore) {
  bool reached;
  {
    std::lock_guard<std::mutex> l(cancelMutex_);
    // A call that returned before its operation began was reached only by a cancel still
    // waiting for it, which it takes; one that began, by the mark its beginning left or set
    // since. The mark a cancel left on an earlier operation of this Core is not this call's.
    if (operationsBegun_ != begunBefore) {
      reached = isCancelled_;
    } else if ((reached = std::exchange(cancelledWhileIdle_, false))) {
      resetCancelLocked();
    }
  }
  if (!reached || err.Is(ErrCancelled())) return err;
  return err ? Error::Join(err, ErrCancelled()) : ErrCancelled();
}

// The mutating operations: a cancel that reached one before it ended is never its success.

std::pair<std::string, Error> Core::Install(const Args& args) {
  RecordScope records;
  const uint64_t begun = operationsBegun();
  auto [text, err] = install(args);
  return {std::move(text), endOfCancelled(err, begun)};
}

std::pair<std::string, Error> Core::Uninstall(const Args& args) {
  RecordScope records;
  const uint64_t begun = operationsBegun();
  auto [text, err] = uninstall(args);
  return {std::move(text), endOfCancelled(err, begun)};
}

std::pair<std::vector<UpdatePkg>, Error> Core::Update(const Args& args) {
  RecordScope records;
  const uint64_t begun = operationsBegun();
  auto [pairs, err] = update(args);
  return {std::move(pairs), endOfCancelled(err, begun)};
}

std::pair<std::string, Error> Core::DownloadMetadata(const Args& args) {
  const uint64_t begun = operationsBegun();
  auto [text, err] = downloadMetadata(args);
  return {std::move(text), endOfCancelled(err, begun)};
}

void Core::resetCancel() {
  std::lock_guard<std::mutex> l(cancelMutex_);
  resetCancelLocked();
}

Defer Core::beginOperation() {
  std::lock_guard<std::mutex> l(cancelMutex_);
  // Under the lock with the reset: a Cancel now either comes before (and is kept or cleared)
  // or after it (and stands).
  if (!std::exchange(cancelledWhileIdle_, false)) resetCancelLocked();
  ++operations_;
  ++operationsBegun_;
  return Defer([this] {
    std::lock_guard<std::mutex> l(cancelMutex_);
    --operations_;
  });
}

void Core::resetCancelLocked() {
  isCancelled_ = false;
  if (vask) vask->SetCancel(false);
  if (!engineManager) return;
  auto [engines, err] = engineManager->GetInstalledEngines();
  if (err) return;
  for (const auto& e : engines)
    if (e.API) e.API->ResetCancel();
}

// --- core lock --------------------------------------------------------------------------

std::pair<ReleaseFunc, Error> Core::lockCore() {
  const std::string lockPath = path::Join(util->KeltDir(), "core.lock");
  int fd = -1;
  bool waitShown = false;
  while (!isCancelled_) {
    {
      std::lock_guard<std::mutex> l(lockMutex());
      if (fd < 0) {
        // Open for writing: an NFS client locks only such files.
        fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // Only a holder makes waiting worth while; a lock file that cannot be opened will
        // not open by waiting.
        if (fd < 0) return {nullptr, Errorf("lockCore: %v", PathError("open", lockPath, errno))};
      }
      int rc;
      do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
      } while (rc != 0 && errno == EINTR);
      if (rc == 0) break;
      if (errno != EWOULDBLOCK) {
        int e = errno;
        ::close(fd);
        return {nullptr, Errorf("lockCore: %v", LockError(lockPath, e))};
      }
    }
    if (!waitShown && progressInfo_) {
      waitShown = true;
      Log("lockCore: waiting for another KELT action to complete...");
      progressInfo_->ReportProgess("another KELT action is in progress, please wait...");
    }
    lockCoreSleepFn(std::chrono::milliseconds(100));
  }
  if (isCancelled_) {
    if (fd >= 0) ::close(fd);  // closing also drops a lock taken just now
    return {nullptr, ErrCancelled()};
  }

  {
    std::lock_guard<std::mutex> l(cancelMutex_);
    fileLock_ = fd;
    lockFileName_ = lockPath;
  }
  auto released = std::make_shared<std::atomic<bool>>(false);
  ReleaseFunc release = [this, fd, lockPath, released] {
    if (released->exchange(true)) return;
    {
      // Forget the descriptor before closing it, so that a Cancel running now cannot unlock
      // a descriptor number that the process hands out again.
      std::lock_guard<std::mutex> l(cancelMutex_);
      if (fileLock_ == fd) {
        fileLock_ = -1;
        lockFileName_.clear();
      }
    }
    if (::flock(fd, LOCK_UN) != 0)
      LogError("lockCore: unlock failed for %s: %v", lockPath, ErrnoText(errno));
    ::close(fd);
  };
  // A Cancel that ran between the attempt and the store found no lock to give up.
  if (isCancelled_) {
    release();
    return {nullptr, ErrCancelled()};
  }
  if (util && vask) collectSetAside(*util, *vask);
  return {release, Error()};
}

Error Core::lockCleanUp() {
  std::lock_guard<std::mutex> l(cancelMutex_);
  return lockCleanUpLocked();
}

Error Core::lockCleanUpLocked() {
  if (fileLock_ < 0) return Error();
  if (::flock(fileLock_, LOCK_UN) != 0) {
    std::string line = Sprintf("Error fileUnlock %s: %v", lockFileName_, ErrnoText(errno));
    if (progressInfo_) progressInfo_->ReportProgess(line);
    return Error::New(line + "\n");
  }
  return Error();
}

std::pair<int, std::string> Core::heldCoreLock() const {
  std::lock_guard<std::mutex> l(cancelMutex_);
  return {fileLock_, lockFileName_};
}

// --- named locks ------------------------------------------------------------------------

std::pair<ReleaseFunc, Error> createLock(const std::string& lockPath) {
  auto [lock, err] = LockFile(lockPath);
  if (err) return {nullptr, err};
  auto held = std::make_shared<FileLock>(std::move(lock));
  return {[held] { held->Unlock(); }, Error()};
}

void cleanupLock(const ReleaseFunc& release, const std::string&) {
  if (release) release();
}

// --- small shared steps -----------------------------------------------------------------

std::pair<std::vector<PkgTypes>, Error> readPkgTypesFromAssets(Core& c) {
  auto [file, err] = c.assets->SyncAssetByType("assetsPkgTypes");
  if (err) return {{}, Errorf("failed to get pkg types asset: %w", err)};
  auto [data, rerr] = c.system->OSReadFile(file);
  if (rerr) return {{}, Errorf("failed to read pkg types asset file %s: %w", file, rerr)};
  std::vector<PkgTypes> types;
  if (Error e = json::Unmarshal(data, types))
    return {{}, Errorf("failed to unmarshal pkg types asset file %s: %w", file, e)};
  return {types, Error()};
}

bool isTestEnvironment(const std::string& executablePath) {
  const char* env = std::getenv("UNIT_TESTING_ACTIVE");
  if (env != nullptr && std::string_view(env) == "1") return true;
  std::string base = path::Base(executablePath);
  return base.find("test") != std::string::npos || base.find("_debug_") != std::string::npos;
}

void setSettingsInEngineParams(const std::string& engine, EngineParams& params,
                               const Recipe* userRecipe) {
  if (userRecipe == nullptr) return;
  if (userRecipe->Settings.empty() && userRecipe->EngineSettings.empty()) return;
  std::vector<std::string> settings;
  for (const auto& [k, v] : userRecipe->Settings)
    if (!keltCoreSettings().count(k)) settings.push_back(k + "=" + v);
  for (const auto& [k, v] : userRecipe->GetEngineSettings(engine)) settings.push_back(k + "=" + v);
  if (!settings.empty()) params.Settings = std::move(settings);
}

std::pair<std::string, Error> executablePath() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n < 0) return {"", PathError("readlink", "/proc/self/exe", errno)};
  return {std::string(buf, static_cast<size_t>(n)), Error()};
}

}  // namespace kelt::kelt_core::commands
