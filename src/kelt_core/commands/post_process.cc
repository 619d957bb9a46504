// What an install leaves behind once the engines are done: shortcuts, the local database,
// the registries, postinstall hooks, and for a recipe install the lock file and the project
// configuration.
#include "kelt_core/commands/internal/post_process.h"

#include <future>
#include <mutex>

#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "base/record_memo.h"
#include "kelt_core/commands/internal/hooks.h"
#include "kelt_core/commands/internal/install.h"
#include "kelt_core/commands/internal/registries.h"
#include "kelt_core/commands/internal/run_params.h"
#include "kelt_core/commands/internal/running.h"
#include "kelt_core/commands/internal/shortcuts.h"
#include "kelt_core/commands/internal/vnconf.h"
#include "kelt_libs/logger/logger.h"

namespace kelt::kelt_core::commands {

namespace {

// One gathered failure line (a text that already ends in a line feed gets no second one).
void addLine(std::string& errs, const std::string& text) {
  errs += text;
  if (text.empty() || text.back() != '\n') errs += '\n';
}

// Results in the order in which the jobs finish.
class ResultQueue {
 public:
  void Push(Error e) {
    std::lock_guard<std::mutex> lock(mu_);
    results_.push_back(std::move(e));
  }
  std::vector<Error> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::move(results_);
  }

 private:
  std::mutex mu_;
  std::vector<Error> results_;
};

// Starts `job` on its own task; its one result goes to the queue. A job that cannot get a task
// runs here instead.
template <class F>
std::future<void> startJob(ResultQueue& q, F job) {
  auto body = [&q, job = std::move(job), memo = RecordMemo::Current()]() mutable {
    RecordMemo::Bind bind(memo);
    try {
      q.Push(job());
    } catch (const std::exception& e) {
      q.Push(Errorf("panic in async operation: %v", std::string(e.what())));
    }
  };
  try {
    return std::async(std::launch::async, body);
  } catch (const std::system_error&) {
    body();
    std::promise<void> done;
    done.set_value();
    return done.get_future();
  }
}

}  // namespace

namespace {

// mergeInstalledLocalPackages on the list itself; true when an SDK was installed.
bool mergeInto(std::vector<LocalPackage>& merged, const std::vector<LocalPackage>& installed) {
  bool sdk = false;
  for (const LocalPackage& rec : installed) {
    if (rec.PackageType == "sdk") sdk = true;
    // Another version of the id recorded at the same folder (a shared `dir`) was replaced
    // there: its record goes, as the archive cache's did, or its removal would take the new
    // copy.
    if (!rec.Path.empty()) {
      std::erase_if(merged, [&](const LocalPackage& m) {
        return m.Id == rec.Id && m.Version != rec.Version && m.InstallerType == rec.InstallerType &&
               m.Overwrite == rec.Overwrite && !m.Path.empty() &&
               path::Clean(m.Path) == path::Clean(rec.Path);
      });
    }
    LocalPackage* hit = nullptr;
    for (LocalPackage& m : merged) {
      bool same = rec.Overwrite ? (m.Id == rec.Id && m.Overwrite)
                                : (m.Id == rec.Id && m.Version == rec.Version);
      if (same) {
        hit = &m;
        break;
      }
    }
    if (hit != nullptr)
      *hit = rec;
    else
      merged.push_back(rec);
  }
  return sdk;
}

}  // namespace

Error recordInstalledPackage(Core& c, const LocalPackage& rec) {
  // Read, merged and written under local.lock: other processes' records stay.
  Error e = c.util->UpdateLocals([&rec](std::vector<LocalPackage>& db) {
    (void)mergeInto(db, {rec});
    return Error();
  });
  if (e) kelt_libs::logger::LogError("recording %s in the local database: %v", rec.IdVersion(), e);
  // The apack registry waits for the end of the run: locate, list and uninstall do not read
  // it, and building it walks the folder of every installed package again.
  auto [tools, te] = c.steps.syncTools({rec}, {});
  if (te) kelt_libs::logger::LogError("recording %s in tools.json: %v", rec.IdVersion(), te);
  return e;
}

std::pair<std::vector<LocalPackage>, bool> mergeInstalledLocalPackages(
    const std::vector<LocalPackage>& locals, const std::vector<LocalPackage>& installed) {
  std::vector<LocalPackage> merged = locals;
  const bool sdk = mergeInto(merged, installed);
  return {std::move(merged), sdk};
}

bool doPostProcessing(Core& c, std::vector<LocalPackage>& installed,
                      const std::vector<LocalPackage>& localPkgs, std::string& installErrors) {
  if (installed.empty()) return false;

  const std::vector<LocalPackage>& before = localPkgs;
  std::vector<LocalPackage> after = localPkgs;
  if (Error e = updateInstalledShortcuts(c, installed, after)) addLine(installErrors, e.Message());

  auto [db, rerr] = c.util->ReadLocals();
  if (rerr) {
    installErrors +=
        Sprintf("failed to read local packages before post-processing: %s\n", rerr.Message());
    return false;
  }
  // Shortcuts taken from an older version now belong to the new one: the older record must
  // not keep naming them, or its uninstall would delete them.
  clearReplacedShortcuts(before, after, db);
  auto [merged, sdkInstalled] = mergeInstalledLocalPackages(db, installed);

  ResultQueue queue;
  std::vector<std::future<void>> jobs;
  // Each finished package was recorded as the engine reported it: the database is written
  // again only when the run changed more than that (shortcuts, a pruned record).
  if (merged != db)
    jobs.push_back(startJob(queue, [&c, &merged] { return c.util->SaveLocals(merged); }));
  jobs.push_back(startJob(queue, [&c, &installed]() -> Error {
    auto [tools, err] = c.steps.syncTools(installed, {});
    if (err) return err;
    return c.apack->CreateApackRegistry(*tools).second;
  }));
  if (sdkInstalled) {
    jobs.push_back(startJob(queue, [&c, &merged]() -> Error {
      std::optional<std::vector<LocalPackage>> pkgs = merged;
      return c.steps.syncSDKs(pkgs, kZeSDKRootId).second;
    }));
  }
  for (auto& j : jobs) j.wait();
  for (const Error& e : queue.Take())
    if (e) addLine(installErrors, e.Message());

  bool stopped = false;
  for (const HookResult& r : executeHooks(c, installed, "postinstall")) {
    if (r.Cancelled) {
      stopped = true;
      // Recorded as installed, but its hook did not run to its end: the run says so.
      installErrors +=
          Sprintf("postinstall hook did not complete for %s: %v\n", r.PackageId, r.error);
    } else if (!r.Success) {
      installErrors += Sprintf("postinstall hook failed for %s: %v\n", r.PackageId, r.error);
    }
  }
  return stopped;
}

std::pair<std::string, Error> generateLockAndConf(Core& c, installParams& p,
                                                  std::vector<LocalPackage>& installed,
                                                  std::string& installErrors) {
  std::optional<Recipe> user = p.userRecipe;
  Recipe lock;
  if (user) {
    lock.ArchiveRepos = user->ArchiveRepos;
    lock.ConanRepos = user->ConanRepos;
    lock.Settings = user->Settings;
    lock.EngineSettings = user->EngineSettings;
  }
  if (lock.Settings.empty()) lock.Settings = {{"dependency-check", "true"}};

  const std::string& recipePath = p.fileNameRecipe;
  std::string lockPath = std::string_view(recipePath).ends_with(".lock")
                             ? recipePath
                             : path::Join(path::Dir(recipePath), getLockFileName(recipePath));

  // Repositories come from the engines when the recipe names none; each engine is asked once.
  bool askedConan = user && !user->ConanRepos.empty();
  bool askedArchive = user && !user->ArchiveRepos.empty();
  auto fillRepos = [&](const char* engine, bool& asked, std::vector<std::string>& repos) {
    if (asked) return;
    asked = true;
    auto [engines, err] = c.engineManager->GetEngines(engine, p.manifest);
    if (err) {
      addLine(installErrors, err.Message());
      return;
    }
    if (engines.empty() || !engines[0].API) return;
    auto [remotes, rerr] = engines[0].API->Remotes();
    if (rerr) {
      addLine(installErrors, rerr.Message());
      repos.clear();
      return;
    }
    repos = remotes;
  };
  for (const LocalPackage& rec : installed) {
    RecipePackage rp;
    rp.Id = rec.Id;
    rp.Reference = rec.Reference;
    if (user) {
      if (const RecipePackage* up = user->FindPackage(rec.Id, rec.Version); up && up->Force)
        rp.Force = true;
    }
    if (rec.InstallerType == "conan") fillRepos("conan", askedConan, lock.ConanRepos);
    if (rec.InstallerType == "archive") fillRepos("archive", askedArchive, lock.ArchiveRepos);
    rp.Version = rec.Version;
    rp.InstallerType = rec.InstallerType;
    rp.PackageType = rec.PackageType;
    lock.Packages.push_back(std::move(rp));
  }
  lock.Version = user && !user->Version.empty() ? user->Version : "0";

  ResultQueue queue;
  {
    std::vector<std::future<void>> jobs;
    jobs.push_back(startJob(queue, [&] { return c.SaveRecipeFile(lockPath, lock); }));
    jobs.push_back(startJob(queue, [&] {
      return prepareVnConf(c, p.vnconfDir, path::Dir(recipePath), path::Base(recipePath),
                           installErrors, installed);
    }));
    for (auto& j : jobs) j.wait();
  }
  for (const Error& e : queue.Take())
    if (e) addLine(installErrors, e.Message());

  Error err = installErrors.empty() ? Error() : Error::New(installErrors);
  if (p.isJSON) {
    json::Value v = json::Value::object();
    v["lock"] = lockPath;
    return {json::Dump(v, "", " "), err};
  }
  return {Sprintf("Installation completed; lock file: %s", lockPath), err};
}

}  // namespace kelt::kelt_core::commands
