/*
 * Hands out engines by name from a list that each manager owns, and installs or updates external
 * engines on the way. GetEngines takes a process-wide lock, starts one background read of the
 * local package database and sends each name through processEngine, which reuses a listed engine
 * or creates one. Both paths wait for that read and collect new records in the Lookup, so that one
 * save at the end writes them. The mutex list_->mu guards the engines and mu_ the progress
 * consumer and version; mu_ may be taken while list_->mu is held, but not the other way round.
 */
#include "kelt_engines/engines_manager/engines_manager.h"

#include <algorithm>
#include <future>
#include <map>

#include "base/async.h"
#include "base/format.h"
#include "kelt_core/metadata/strutil.h"
#include "kelt_engines/engines_manager/apack_engine.h"
#include "kelt_engines/kelt_engine/kelt_engine.h"
#include "kelt_libs/logger/logger.h"
#include "kelt_libs/util/system.h"

namespace kelt::kelt_engines::engines_manager {

using kelt_core::metadata::LocalPackage;
using kelt_core::metadata::Package;
using kelt_core::metadata::ProgressInfo;
using kelt_libs::logger::Log;
using kelt_libs::logger::LogError;

std::function<std::shared_ptr<engines_api::EngineAPI>(const std::string&)>
    engineManagerNewApackEngineFn = newApackEngine;

namespace {

// Installing or updating external engines changes shared folders and records: one such
// lookup at a time in the process, whichever manager runs it.
std::mutex& lookupMutex() {
  // A function-local static is built once, on first use, even when several threads get here
  // together.
  static std::mutex mu;
  return mu;
}

}  // namespace

// The engines of one manager. Each manager (one per Core, so one per operation in the web
// service) has engines of its own: a cancel or a progress consumer given to them never
// reaches another operation's.
struct EngineManager::EngineList {
  std::mutex mu;  // guards engines
  // Empty until ensureList has run. After that, entries are added or given a new version but never
  // removed, which handleExistingEngine counts on.
  std::optional<std::vector<EngineInfo>> engines;
};

// Constructor and destructor are defined here because unique_ptr needs the complete EngineList,
// which the header only declares.
EngineManager::EngineManager() : list_(std::make_unique<EngineList>()) {}
EngineManager::~EngineManager() = default;

// The list with the built-in engine first, made on first use; tells whether it existed.
bool EngineManager::ensureList() {
  // Held during the whole construction, so that two first callers cannot both build the list. The
  // call to progress() below takes mu_ inside this lock, which fixes the lock order for the rest
  // of the class.
  std::lock_guard<std::mutex> lock(list_->mu);
  if (list_->engines) return true;
  EngineInfo info;
  info.API = std::make_shared<kelt_engine::KeltEngine>(
      std::make_shared<kelt_libs::util::Util>(), std::make_shared<kelt_libs::util::System>(),
      std::make_shared<kelt_libs::util::VaskGo>());
  info.Name = engines_api::kArchiveEngine;
  info.BuiltIn = true;
  if (auto p = progress()) info.API->SetProgressInfo(p);
  list_->engines = std::vector<EngineInfo>{info};
  // False tells GetEngines that the installed external engines still have to be added.
  return false;
}

// Needs ensureList to have run, since engines is dereferenced without a check. It returns a copy
// because a push_back from another thread may move the entries once the lock is released.
std::optional<EngineInfo> EngineManager::findEntry(const std::string& name) {
  std::lock_guard<std::mutex> lock(list_->mu);
  for (const auto& e : *list_->engines)
    if (e.Name == name) return e;
  return std::nullopt;
}

namespace {

// Filters and the "engines" setting hold names separated by a space: "conan p2" gives "conan" and
// "p2".
std::vector<std::string> SplitNames(const std::string& text) {
  std::vector<std::string> out;
  for (auto n : kelt_core::metadata::strutil::Split(text, ' ')) out.emplace_back(n);
  return out;
}

}  // namespace

// The one background read of the local package database of a lookup.
struct EngineManager::localPkgsLoader {
  std::future<AsyncResult> pending;
  std::vector<LocalPackage> localPkgs;
  Error err;
  bool loaded = false;
  // The first call blocks until the read is done. A future can be read only once, so the result
  // and its error are kept for later calls. Use localPkgs only after this has returned no error.
  // No lock is needed, since a Lookup belongs to a single GetEngines call.
  Error wait() {
    if (!loaded) {
      auto [pkgs, e] = ExtractAsyncData<std::vector<LocalPackage>>(pending.get(), "ReadLocals");
      localPkgs = std::move(pkgs);
      err = e;
      loaded = true;
    }
    return err;
  }
};

// The working state of one GetEngines call, passed by reference through the steps for each name.
// The loader's localPkgs is edited along the way so that later steps see earlier installs, but it
// is not what gets saved.
struct EngineManager::Lookup {
  localPkgsLoader loader;
  engines_api::Catalogue manifest;
  // The engine records this lookup installed or updated, by id: what the save writes.
  std::map<std::string, LocalPackage> recorded;
};

std::shared_ptr<EngineManager> NewEngineManager(std::shared_ptr<kelt_libs::util::UtilAPI> util,
                                                std::shared_ptr<kelt_libs::util::VaskGoAPI> vask) {
  auto m = std::make_shared<EngineManager>();
  m->util = std::move(util);
  m->vask = std::move(vask);
  m->installEngineFn = kelt_engine::InstallEngine;
  return m;
}

std::string EngineManager::keltVersion() {
  std::lock_guard<std::mutex> lock(mu_);
  return keltVersion_;
}

std::shared_ptr<ProgressInfo> EngineManager::progress() {
  std::lock_guard<std::mutex> lock(mu_);
  return progressInfo_;
}

void EngineManager::SetKeltVersion(const std::string& version) {
  std::lock_guard<std::mutex> lock(mu_);
  keltVersion_ = version;
}

Error EngineManager::SetProgressInfo(std::shared_ptr<ProgressInfo> info) {
  {
    // mu_ must be released before GetInstalledEngines, which takes it again through progress();
    // std::mutex is not recursive, so holding it would deadlock. The consumer is stored first, so
    // adapters made later get it even if that call fails.
    std::lock_guard<std::mutex> lock(mu_);
    progressInfo_ = info;
  }
  auto [engines, err] = GetInstalledEngines();
  if (err) return err;
  for (const auto& e : engines) e.API->SetProgressInfo(info);
  return Error();
}

// Adds the configured engines that have a record in the local database, without running or
// installing them, and takes their version from the record. With "archive conan p2" configured and
// only conan recorded, a new manager's list becomes archive and conan.
std::pair<std::vector<EngineInfo>, Error> EngineManager::GetInstalledEngines() {
  ensureList();
  auto [configured, cerr] = util->GetConfigVal("engines");
  if (cerr) return {{}, cerr};
  auto [locals, lerr] = util->ReadLocalsShared();
  if (lerr) return {{}, lerr};
  // Fetched before the list lock, like the configuration and the records above, so that the list
  // is not blocked during those reads.
  auto info = progress();
  std::lock_guard<std::mutex> lock(list_->mu);
  auto& list = *list_->engines;
  for (const auto& name : SplitNames(configured)) {
    if (name.empty() || name == engines_api::kArchiveEngine) continue;
    // The check runs against the live list for each name, so a name that is configured twice or
    // was added by a parallel lookup still gets one entry.
    bool listed = false;
    for (const auto& e : list) listed = listed || e.Name == name;
    if (listed) continue;
    for (const auto& p : *locals) {
      if (p.Id != name) continue;
      auto api = engineManagerNewApackEngineFn(name);
      if (info) api->SetProgressInfo(info);
      list.push_back({api, name, false, p.Version});
      break;
    }
  }
  return {list, Error()};
}

// An empty filter, or one with "all" anywhere in it, stands for the configured engines; other text
// is itself the list of names. So "conan p2" gives those two, while "conan all" gives the
// configured value.
std::pair<std::string, Error> EngineManager::resolveEngineFilter(const std::string& filter) {
  if (!filter.empty() && filter.find("all") == std::string::npos) return {filter, Error()};
  return util->GetConfigVal("engines");
}

std::pair<std::vector<EngineInfo>, Error> EngineManager::GetEngines(
    const std::string& filter, const engines_api::Catalogue& manifest) {
  // The error can be dropped: the built-in engine is listed by now, and an external engine missing
  // from the list goes through createNewEngine below.
  if (!ensureList()) (void)GetInstalledEngines();
  // A request for the archive engine alone returns before the lookup lock, so it does not wait for
  // an install started by another lookup.
  if (filter == engines_api::kArchiveEngine) {
    auto entry = findEntry(engines_api::kArchiveEngine);
    if (!entry) return {{}, Error::New("KELT initialization error Archive engine is not found")};
    return {{*entry}, Error()};
  }
  auto [names, ferr] = resolveEngineFilter(filter);
  if (ferr) return {{}, ferr};

  // Taken before the background read starts, so that the read sees the records saved by the
  // previous lookup, and held until this call has saved its own.
  std::lock_guard<std::mutex> lookupLock(lookupMutex());
  Lookup lk;
  lk.manifest = manifest;
  // The task captures its own shared_ptr instead of this, so it does not depend on the manager's
  // lifetime.
  auto util = this->util;
  lk.loader.pending = RunAsync([util] { return util->ReadLocals(); });

  std::vector<EngineInfo> out;
  bool changed = false;
  // Only this lookup's records go into the database as it is now: another process may have
  // changed it since the background read.
  auto save = [&]() -> Error {
    if (Error e = lk.loader.wait()) return Errorf("error reading local info: %w", e);
    Error e = util->UpdateLocals([&](std::vector<LocalPackage>& list) {
      // A record with the same id is replaced in place, a new one is appended, and the other
      // packages stay as the database has them.
      for (const auto& [id, rec] : lk.recorded) {
        auto it = std::find_if(list.begin(), list.end(),
                               [&](const LocalPackage& p) { return p.Id == id; });
        if (it != list.end()) {
          *it = rec;
        } else {
          list.push_back(rec);
        }
      }
      return Error();
    });
    if (e) return Errorf("could not save locals during engine lookup: %w", e);
    return Error();
  };
  for (const auto& name : SplitNames(names)) {
    auto [entry, err] = processEngine(lk, name, changed);
    if (err) {
      // Engines installed earlier in this call are on disk: record them before failing.
      if (changed) return {{}, Error::Join(err, save())};
      return {{}, err};
    }
    out.push_back(entry);
  }
  // When nothing was installed or updated, the database is not written.
  if (changed) {
    if (Error e = save()) return {{}, e};
  }
  return {out, Error()};
}

std::pair<EngineInfo, Error> EngineManager::processEngine(Lookup& lk, const std::string& name,
                                                          bool& changed) {
  if (findEntry(name)) return handleExistingEngine(lk, name, changed);
  return createNewEngine(lk, name, changed);
}

InstallEngineParams EngineManager::installParams(const Lookup& lk, const std::string& name,
                                                 const std::string& version) {
  InstallEngineParams p;
  if (lk.manifest) p.Manifest = *lk.manifest;  // copied only when an engine is installed
  p.EngineName = name;
  p.EngineVersion = version;
  p.Vask = vask;
  p.System = std::make_shared<kelt_libs::util::System>();
  p.Util = util;
  return p;
}

// Installs the engine for the tool's version, with "0.0.1" passed on as an empty version. The
// record goes to two places: localPkgs for the rest of this lookup and recorded for the save. The
// result is the version from the record, which need not be the one asked for.
std::pair<std::string, Error> EngineManager::loadEngine(Lookup& lk, const std::string& name) {
  std::string wanted = keltVersion();
  if (wanted == "0.0.1") wanted.clear();
  auto [rec, err] = installEngineFn(installParams(lk, name, wanted));
  if (err) return {"", err};
  if (!rec) return {"", Errorf("engine %s installer gave no record", name)};
  auto& list = lk.loader.localPkgs;
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const LocalPackage& p) { return p.Id == rec->Id; });
  if (it != list.end()) {
    *it = *rec;
  } else {
    list.push_back(*rec);
  }
  lk.recorded[rec->Id] = *rec;
  return {rec->Version, Error()};
}

// Gives the engine's version and whether it was installed just now. No record leads to an install,
// a record whose engine cannot report its version leads to a reinstall, and otherwise the engine
// is used as it is. All three ways end with Initialize, whose error fails the lookup. The caller
// must have waited for localPkgs.
std::pair<std::pair<std::string, bool>, Error> EngineManager::getOrInstallEngine(
    Lookup& lk, const std::string& name) {
  const auto& locals = lk.loader.localPkgs;
  const bool installed = std::any_of(locals.begin(), locals.end(),
                                     [&](const LocalPackage& p) { return p.Id == name; });
  auto initialize = [&](const std::shared_ptr<engines_api::EngineAPI>& probe) -> Error {
    auto [out, err] = probe->Initialize();
    Log("getOrInstallEngine: engine %s initialize. Output: '%s'", name, out);
    if (err)
      return Errorf("getOrInstallEngine: failed to initialize engine %s. Reason: %v", name, err);
    return Error();
  };
  if (!installed) {
    Log("getOrInstallEngine: engine %s not in locals, installing...", name);
    auto [version, err] = loadEngine(lk, name);
    if (err) return {{}, err};
    if (Error e = initialize(engineManagerNewApackEngineFn(name))) return {{}, e};
    return {{version, true}, Error()};
  }
  Log("getOrInstallEngine: engine %s in locals, getting version...", name);
  // This probe is also used after a reinstall, which works because InstallEngine calls
  // ForgetEngineApack once the new folder is in place.
  auto probe = engineManagerNewApackEngineFn(name);
  auto [text, verr] = probe->Version();
  if (verr) {
    Log("getOrInstallEngine: engine %s version failed, reinstalling...", name);
    auto [version, err] = loadEngine(lk, name);
    if (err) return {{}, err};
    if (Error e = initialize(probe)) return {{}, e};
    return {{version, true}, Error()};
  }
  Log("getOrInstallEngine: engine %s version found, initializing...", name);
  if (Error e = initialize(probe)) return {{}, e};
  // checkAndUpdateEngine compares versions as exact text, so an untrimmed "1.3.0" with a line
  // break would look like a different version.
  return {{std::string(kelt_core::metadata::strutil::TrimSpace(text)), false}, Error()};
}

std::pair<EngineInfo, Error> EngineManager::createNewEngine(Lookup& lk, const std::string& name,
                                                            bool& changed) {
  if (Error e = lk.loader.wait()) return {{}, Errorf("error reading local info: %w", e)};
  auto [result, err] = getOrInstallEngine(lk, name);
  if (err) return {{}, err};
  const auto& [version, installedNow] = result;
  auto adapter = engineManagerNewApackEngineFn(name);
  if (auto info = progress()) adapter->SetProgressInfo(info);
  if (installedNow) changed = true;
  // GetInstalledEngines does not take the lookup lock and may have listed this engine since
  // processEngine looked. The entry already there wins and the new adapter is dropped, which keeps
  // one entry per name.
  std::lock_guard<std::mutex> lock(list_->mu);
  auto& list = *list_->engines;
  for (const auto& e : list)
    if (e.Name == name) return {e, Error()};
  list.push_back({adapter, name, false, version});
  return {list.back(), Error()};
}

std::pair<EngineInfo, Error> EngineManager::handleExistingEngine(Lookup& lk,
                                                                 const std::string& name,
                                                                 bool& changed) {
  if (Error e = lk.loader.wait()) return {{}, Errorf("error reading local info: %w", e)};
  // The dereference relies on processEngine having just found this name.
  EngineInfo entry = *findEntry(name);
  auto [version, err] = checkAndUpdateEngine(lk, entry);
  if (err) return {{}, Errorf("error on engine %s update: %w", name, err)};
  // An empty version means that no update took place.
  if (version.empty()) return {entry, Error()};
  changed = true;
  std::lock_guard<std::mutex> lock(list_->mu);
  // The entry above is a copy, so the new version must be written to the listed element, found
  // again by name under the lock.
  for (auto& e : *list_->engines) {
    if (e.Name != name) continue;
    e.Version = version;
    return {e, Error()};
  }
  return {entry, Error()};
}

std::pair<std::string, Error> EngineManager::checkAndUpdateEngine(Lookup& lk,
                                                                  const EngineInfo& entry) {
  const std::string kv = keltVersion();
  Log("checking %s update, current version: %s, kelt version: %s", entry.Name, entry.Version, kv);
  if (entry.BuiltIn) return {"", Error()};
  // The test is for a difference, not for an older version: with tool version 2.4.0, engines at
  // 2.3.0 and at 2.5.0 are both replaced.
  if (kv.empty() || kv == "0.0.1" || kv == entry.Version) return {"", Error()};
  LogError("KELT version %s is different from engine %s version %s; updating engine", kv,
           entry.Name, entry.Version);
  InstallEngineParams params = installParams(lk, entry.Name, kv);
  params.Replaced = std::make_shared<kelt_engine::ReplacedEngine>();
  auto [rec, err] = installEngineFn(params);
  // A failed install does not fail the lookup: it is logged, and the empty version lets the caller
  // hand out the engine as listed.
  if (err || !rec) {
    LogError("error installing engine %s/%s: %v", entry.Name, entry.Version, err);
    return {"", Error()};
  }
  auto& list = lk.loader.localPkgs;
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const LocalPackage& p) { return p.Id == rec->Id; });
  if (it == list.end()) {
    return {"", Errorf("%s engine update went wrong: engine was not found in local packages",
                       entry.Name)};
  }
  auto [out, ierr] = entry.API->Initialize();
  Log("Engine initialization. Output: '%s' Error: %v", out, ierr);
  if (ierr && params.Replaced->Kept()) {
    // The new engine does not work: the old folder goes back, and its record was never
    // changed, so the engine stays usable at its old version.
    LogError("engine %s %s failed to initialize, going back to %s: %v", entry.Name, rec->Version,
             entry.Version, ierr);
    if (Error re = params.Replaced->Restore()) {
      return {"", Errorf("Failed to initialize engine. Reason: %v; the previous engine could "
                         "not be restored: %v",
                         ierr, re)};
    }
    auto [again, aerr] = entry.API->Initialize();
    Log("Engine initialization. Output: '%s' Error: %v", again, aerr);
    if (aerr) return {"", Errorf("Failed to initialize engine. Reason: %v", aerr)};
    return {"", Error()};
  }
  if (ierr) return {"", Errorf("Failed to initialize engine. Reason: %v", ierr)};
  // Only the version is taken from the new record; the other fields keep the values read from the
  // database.
  it->Version = rec->Version;
  lk.recorded[it->Id] = *it;
  return {rec->Version, Error()};
}

}  // namespace kelt::kelt_engines::engines_manager
