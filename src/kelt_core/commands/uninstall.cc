// Uninstall: the running check, the partition of references by engine, preuninstall hooks,
// shortcuts, the engines' removals and the registries brought up to date afterwards.
#include "kelt_core/commands/internal/uninstall.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/defer.h"
#include "base/format.h"
#include "base/path.h"
#include "base/record_memo.h"
#include "kelt_core/commands/internal/core.h"
#include "kelt_core/commands/internal/hooks.h"
#include "kelt_core/commands/internal/locate.h"
#include "kelt_core/commands/internal/registries.h"
#include "kelt_core/commands/internal/run_params.h"
#include "kelt_core/commands/internal/running.h"
#include "kelt_core/commands/internal/shortcuts.h"
#include "kelt_core/metadata/version.h"
#include "kelt_libs/logger/logger.h"

namespace kelt::kelt_core::commands {

namespace {

using kelt_core::metadata::IdVersionOf;
using kelt_core::metadata::PkgSemVer;
using kelt_libs::logger::Log;

using enginesRefMap = std::map<std::string, std::vector<std::string>>;
// Id -> the installed versions, in local-list order.
using localIndex = std::map<std::string, std::vector<const LocalPackage*>>;

struct partitioningResult {
  enginesRefMap engineToRef;
  std::vector<Error> issues;
  std::vector<std::string> warnings;  // installed records a reference did not take
};

struct idVersionRef {
  std::string id;
  std::string version;
};

localIndex indexOf(const std::vector<LocalPackage>& locals) {
  localIndex idx;
  for (const auto& p : locals) idx[p.Id].push_back(&p);
  return idx;
}

std::pair<idVersionRef, Error> newIdVersionRef(const std::string& ref) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = ref.find('/', start);
    parts.push_back(
        ref.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (parts.size() == 1) return {{parts[0], ""}, Error()};
  if (parts.size() == 2) return {{parts[0], parts[1]}, Error()};
  return {{},
          Error::New("asked to build an invalid ref -- expecting id/version (version optional) "
                     "but got " +
                     ref)};
}

// The latest of an id's records. Records whose version cannot be compared are added to
// `passedOver`; when there is no other, a single one is taken and several are refused.
std::pair<const LocalPackage*, Error> findLatestPackage(
    const std::vector<const LocalPackage*>& pkgs, std::vector<const LocalPackage*>* passedOver) {
  if (pkgs.empty()) return {nullptr, Error::New("no packages to search")};
  auto [latest, unranked] = kelt_core::metadata::LatestInstalled(pkgs);
  if (latest == nullptr) {
    std::vector<std::string> versions;
    for (const LocalPackage* p : unranked) versions.push_back(p->Version);
    return {nullptr,
            Errorf("the versions %q of %s cannot be compared; name the one meant as %s/<version>",
                   versions, pkgs.front()->Id, pkgs.front()->Id)};
  }
  if (passedOver) passedOver->insert(passedOver->end(), unranked.begin(), unranked.end());
  return {latest, Error()};
}

// The record a reference names: without a version the latest, with one the record of exactly
// that version text, else the first whose version is semantically equal.
std::pair<const LocalPackage*, Error> findLocalPkgForRef(
    const localIndex& idx, const std::string& ref,
    std::vector<const LocalPackage*>* passedOver = nullptr) {
  auto [r, err] = newIdVersionRef(ref);
  if (err) return {nullptr, Errorf("cannot partition refs: %w", err)};
  static const std::vector<const LocalPackage*> kNone;
  auto it = idx.find(r.id);
  const auto& records = it == idx.end() ? kNone : it->second;
  if (r.version.empty()) {
    auto [latest, lerr] = findLatestPackage(records, passedOver);
    if (lerr) return {nullptr, Errorf("issues finding latest for %s: %w", r.id, lerr)};
    return {latest, Error()};
  }
  for (const LocalPackage* p : records)
    if (p->Version == r.version) return {p, Error()};
  for (const LocalPackage* p : records) {
    auto [have, herr] = PkgSemVer(p->Version, p->InstallerType);
    if (herr) continue;  // only its own text names it
    auto [want, werr] = PkgSemVer(r.version, p->InstallerType);
    if (werr) continue;
    if (semver::Equal(have, want)) return {p, Error()};
  }
  return {nullptr, Errorf("package %s has no local installation of version %s", r.id, r.version)};
}

bool isSharedSubPkg(const localIndex& idx, const LocalPackage& parent,
                    const kelt_core::metadata::LocalSubPackage& sub) {
  auto it = idx.find(parent.Id);
  if (it == idx.end() || it->second.size() <= 1) return false;
  for (const LocalPackage* other : it->second) {
    if (other->DeepEqual(parent)) continue;
    for (const auto& s : other->Subpackages)
      if (s == sub) return true;
  }
  return false;
}

Error repeatedRefIssue(const std::string& ref) {
  return Error::New("ref " + ref +
                    " listed multiple times. If this ref appeared without a version, it may be "
                    "conflicting with versioned refs that happen to also refer to the latest "
                    "version.");
}

struct partitioner {
  const localIndex& idx;
  std::set<std::string> filed;
  std::set<const LocalPackage*> visiting;  // sub-package lists that name each other
  partitioningResult res;

  void file(const std::string& engine, const std::string& entry) {
    filed.insert(entry);
    res.engineToRef[engine].push_back(entry);
  }

  void addSubPackages(const LocalPackage& pkg, const std::string& ref) {
    if (!visiting.insert(&pkg).second) return;
    for (const auto& sub : pkg.Subpackages) {
      const std::string entry = sub.Id + "/" + sub.Version;
      if (filed.count(entry)) continue;
      if (isSharedSubPkg(idx, pkg, sub)) {
        Log("subPkg %s/%s is shared pkg and cannot be deleted", sub.Id, sub.Version);
        continue;
      }
      auto [installed, err] = findLocalPkgForRef(idx, entry);
      if (err) {
        Log("Error finding local sub package for %s: %v", ref, err);
        continue;
      }
      const std::string own = installed->Id + "/" + installed->Version;
      if (filed.count(own)) {
        res.issues.push_back(repeatedRefIssue(ref));
      } else {
        file(installed->InstallerType, own);
      }
      if (!installed->Subpackages.empty()) addSubPackages(*installed, ref);
    }
    visiting.erase(&pkg);
  }
};

partitioningResult partitionRefsToEngine(const std::vector<std::string>& refs,
                                         const localIndex& idx, const std::string& engines_dir) {
  partitioner part{idx, {}, {}, {}};
  for (const auto& ref : refs) {
    std::vector<const LocalPackage*> passedOver;
    auto [pkg, err] = findLocalPkgForRef(idx, ref, &passedOver);
    if (err) {
      // A bare id that is installed is never passed over in silence; anything else names
      // nothing installed.
      auto [r, rerr] = newIdVersionRef(ref);
      if (!rerr && r.version.empty() && idx.count(r.id)) {
        part.res.issues.push_back(err);
      } else {
        Log("Error finding local package for %s: %v", ref, err);
      }
      continue;
    }
    for (const LocalPackage* p : passedOver)
      part.res.warnings.push_back(
          Sprintf("Warning: %s is not uninstalled with %s: its version cannot be read; name "
                  "it as %s to uninstall it",
                  IdVersionOf(p->Id, p->Version), ref, IdVersionOf(p->Id, p->Version)));
    if (!pkg->Path.empty() && path::IsWithin(engines_dir, pkg->Path)) {
      part.res.issues.push_back(
          Errorf("can not uninstall system package %s", IdVersionOf(pkg->Id, pkg->Version)));
      continue;
    }
    const std::string entry = pkg->Id + "/" + pkg->Version;
    if (part.filed.count(entry)) {
      part.res.issues.push_back(repeatedRefIssue(ref));
      continue;
    }
    part.file(pkg->InstallerType, entry);
    if (!pkg->Subpackages.empty()) part.addSubPackages(*pkg, ref);
  }
  return part.res;
}

partitioningResult prepareUninstallAllPartitions(const std::vector<LocalPackage>& locals,
                                                 const std::string& engines_dir) {
  partitioningResult res;
  auto [exe, err] = running::fnExecutable();
  if (err) {
    res.issues.push_back(Errorf("failed to get executable path: %w", err));
    return res;
  }
  std::set<std::string> filed;
  for (const auto& p : locals) {
    if (path::Clean(p.Path) == path::Clean(exe)) continue;
    if (!p.Path.empty() && path::IsWithin(engines_dir, p.Path)) continue;
    const std::string ref = IdVersionOf(p.Id, p.Version);
    if (!filed.insert(ref).second) continue;
    res.engineToRef[p.InstallerType].push_back(ref);
    for (const auto& sub : p.Subpackages) {
      const std::string sref = IdVersionOf(sub.Id, sub.Version);
      if (filed.insert(sref).second) res.engineToRef[p.InstallerType].push_back(sref);
    }
  }
  return res;
}

// Go's json.MarshalIndent(v, "", ""): one value per line, no indentation.
std::string jsonOnePerLine(const std::vector<LocalPackage>& pkgs) {
  if (pkgs.empty()) return "[]";
  std::string indented = json::MarshalIndent(pkgs, "", " ");
  std::string out;
  out.reserve(indented.size());
  bool line_start = true;
  for (char ch : indented) {
    if (line_start && ch == ' ') continue;  // strings never start a line: only indentation
    line_start = ch == '\n';
    out += ch;
  }
  return out;
}

// Drops the records of `gone` from the tool's record `db`.
void dropRecords(std::vector<LocalPackage>& db, const std::vector<LocalPackage>& gone) {
  std::erase_if(db, [&gone](const LocalPackage& l) {
    return std::any_of(gone.begin(), gone.end(), [&l](const LocalPackage& g) {
      return g.Id == l.Id && g.Version == l.Version &&
             (g.InstallerType.empty() || g.InstallerType == l.InstallerType);
    });
  });
}

void report(Core& c, const std::string& text) {
  if (c.progressInfo()) c.progressInfo()->ReportProgess(text);
}

// Brings tools.json, sdks.json and the apack registry up to date after a removal. tools.json
// is brought up to date also when nothing went: the command line's start-up refresh leaves
// it to the uninstall.
Error uninstallUpdateFiles(Core& c, std::vector<LocalPackage>& removed,
                           const std::vector<LocalPackage>& before, std::string& notes) {
  if (removed.empty()) {
    if (auto [tools, terr] = c.steps.syncTools({}, {}); terr)
      kelt_libs::logger::LogError("ERROR: tools.json update error; SyncTools: %s", terr);
    return Error();
  }
  auto [after, rerr] = c.util->ReadLocalsShared();
  std::optional<std::vector<LocalPackage>> fresh;
  if (rerr) {
    notes += Sprintf("packages removed, but metadata could not be read for update: %v\n", rerr);
  } else {
    fresh = *after;
    // Looked up by id and version: the lists hold every installed package.
    std::set<std::pair<std::string_view, std::string_view>> known;
    for (const auto& a : *after) known.emplace(a.Id, a.Version);
    for (const auto& r : removed) known.emplace(r.Id, r.Version);
    std::vector<const LocalPackage*> vanished;
    for (const auto& old : before)
      if (known.emplace(old.Id, old.Version).second) vanished.push_back(&old);
    for (const LocalPackage* old : vanished) removed.push_back(*old);
  }
  auto [tools, terr] = c.steps.syncTools({}, removed);
  if (terr) return Errorf("packages removed, but metadata was not updated: %w", terr);
  auto [sdks, serr] = c.steps.syncSDKs(fresh, kZeSDKRootId);
  if (serr) return Errorf("packages removed, but sdks metadata was not updated: %w", serr);
  bool apacks = false;
  for (const auto& r : removed)
    apacks = apacks || r.PackageType == "apack" || r.PackageType == "tools";
  if (apacks && c.apack) {
    std::vector<std::pair<std::string, std::string>> gone;
    for (const auto& r : removed) gone.emplace_back(r.Id, r.Version);
    auto [reg, aerr] = c.apack->DropFromApackRegistry(gone, *tools);
    if (aerr) return Errorf("packages removed, apack registry was not updated: %w", aerr);
  }
  return Error();
}

// The preuninstall hooks of the archive packages to be removed; their failures in `notes`.
void runPreuninstallHooks(Core& c, const partitioningResult& part,
                          const std::vector<LocalPackage>& before, std::string& notes) {
  auto it = part.engineToRef.find("archive");
  if (it == part.engineToRef.end()) return;
  auto [located, lerr] = doLocate(c, it->second, &before);
  if (lerr) {
    notes += Sprintf("%v\n", lerr);
    return;
  }
  const localIndex idx = indexOf(located);
  std::vector<LocalPackage> hookPkgs;
  for (const auto& ref : it->second) {
    auto [pkg, ferr] = findLocalPkgForRef(idx, ref);
    if (ferr) {
      Log("onePackagePerRef: skipping ref %s: %v", ref, ferr);
      continue;
    }
    hookPkgs.push_back(*pkg);
  }
  // A hook a cancel kept from its end removes nothing: the run stops before the engines.
  for (const auto& h : executeHooks(c, hookPkgs, "preuninstall"))
    if (!h.Cancelled && (!h.Success || h.error))
      notes += Sprintf("preuninstall hook failed for %s: %v\n", h.PackageId, h.error);
}

// Each engine removes its refs. A package whose removal set files aside (its folder stays
// around other packages') leaves the tool's record as soon as its engine removed it,
// tools.json first: what was set aside waits for that, so a kill in between finds both
// records naming the package, or neither. Those records are in `dropped`.
std::vector<LocalPackage> removeByEngines(Core& c, uninstallParams& p,
                                          const partitioningResult& part,
                                          const std::vector<LocalPackage>& before,
                                          std::vector<LocalPackage>& dropped, std::string& notes) {
  std::vector<LocalPackage> removed;
  auto onUninstalled = [&c, &dropped](const LocalPackage& g) -> Error {
    if (auto [tools, te] = c.steps.syncTools({}, {g}); te)
      kelt_libs::logger::LogError("removing %s from tools.json: %v", g.IdVersion(), te);
    Error e = c.util->UpdateLocals([&g](std::vector<LocalPackage>& db) {
      dropRecords(db, {g});
      return Error();
    });
    if (!e) dropped.push_back(g);
    return e;
  };
  // The records as the shortcuts leave them, made from `before` for the first engine.
  std::optional<std::vector<LocalPackage>> current;
  for (const auto& [type, refs] : part.engineToRef) {
    // A cancel stops the run before the next engine removes anything.
    if (c.isCancelled()) break;
    auto [engines, gerr] = c.engineManager->GetEngines(type, std::nullopt);
    if (gerr || engines.empty() || !engines.front().API) {
      notes += Sprintf("%v\n", gerr ? gerr : Errorf("no engine for installer type %q", type));
      continue;
    }
    std::vector<LocalPackage>& locals = current ? *current : current.emplace(before);
    if (Error e = removeAndUpdateShortcuts(c, refs, locals)) notes += e.Message();
    EngineParams ep;
    ep.Refs = refs;
    ep.LocalPkgs = locals;
    ep.IncludeDeps = false;
    ep.Force = p.force;
    ep.EngineOps = p.engineOptions;
    ep.OnUninstalled = onUninstalled;
    auto [gone, uerr] = engines.front().API->UninstallPackages(ep);
    if (uerr)
      notes += Sprintf("issues uninstalling from %s engine: %v\n", engines.front().Name, uerr);
    for (const auto& g : gone) {
      if (!g.Path.empty()) ForgetPresentWithin(g.Path);
      report(c, "Uninstalled " + (g.Reference.empty() ? g.Id + "/" + g.Version : g.Reference));
      removed.push_back(g);
    }
  }
  return removed;
}

// What the engines removed and did not report as they went leaves the tool's record now,
// also where its folder stays (a kept folder of another package inside it, or a folder
// another version took): a record is otherwise dropped only once its folder is gone, and
// would stay for good.
void dropRemovedRecords(Core& c, const std::vector<LocalPackage>& removed,
                        const std::vector<LocalPackage>& dropped, std::string& notes) {
  std::vector<LocalPackage> left;
  for (const auto& g : removed)
    if (std::none_of(dropped.begin(), dropped.end(), [&g](const LocalPackage& d) {
          return d.Id == g.Id && d.Version == g.Version && d.InstallerType == g.InstallerType;
        }))
      left.push_back(g);
  if (left.empty()) return;
  Error e = c.util->UpdateLocals([&left](std::vector<LocalPackage>& db) {
    dropRecords(db, left);
    return Error();
  });
  if (e) notes += Sprintf("packages removed, but the local database was not updated: %v\n", e);
}

// The answer of an uninstall: what was removed, and the notes of what was not.
std::pair<std::string, Error> uninstallAnswer(Core& c, const uninstallParams& p,
                                              const std::vector<LocalPackage>& removed,
                                              std::string notes) {
  if (c.isCancelled()) {
    // What was removed is recorded above; the run still failed, and says so.
    while (!notes.empty() && notes.back() == '\n') notes.pop_back();
    Error err = notes.empty() ? ErrCancelled() : Error::Join(Error::New(notes), ErrCancelled());
    if (p.isJSON) return {jsonOnePerLine(removed), err};
    return {removed.empty() ? "Nothing uninstalled" : "Uninstallation cancelled", err};
  }
  if (p.isJSON) {
    std::string out = jsonOnePerLine(removed);
    if (notes.empty()) return {out, Error()};
    return {out, Error::New(notes)};
  }
  if (notes.empty())
    return {removed.empty() ? "Nothing uninstalled" : "Uninstallation complete", Error()};
  // The text carries the notes for the reader; the error makes the command fail as well.
  return {"Uninstallation encountered issues uninstalling some packages: " + notes,
          Error::New(notes)};
}

std::pair<std::string, Error> doUninstall(Core& c, uninstallParams& p,
                                          const partitioningResult& part,
                                          const std::vector<LocalPackage>& before) {
  report(c, "Uninstalling packages...");
  std::string notes;
  runPreuninstallHooks(c, part, before, notes);
  std::vector<LocalPackage> dropped;
  std::vector<LocalPackage> removed = removeByEngines(c, p, part, before, dropped, notes);
  dropRemovedRecords(c, removed, dropped, notes);
  if (Error e = uninstallUpdateFiles(c, removed, before, notes)) return {"", e};
  return uninstallAnswer(c, p, removed, std::move(notes));
}

}  // namespace

std::pair<std::string, Error> uninstallRefs(Core& c, uninstallParams& p) {
  if (p.includeDeps)
    return {"", Errorf("unsupported uninstallation request - cannot uninstall dependency tree at "
                       "this time for %+v",
                       p.refs)};
  if (!p.uninstallAll && !p.force)
    return {"", Errorf("unsupported installation request - we can only forcibly remove "
                       "dependencies without sanity checking for %v. Please use the --force",
                       p.refs)};
  // The records as they are before anything goes, shared with what the operation keeps of them.
  std::shared_ptr<const std::vector<LocalPackage>> read;
  if (!p.localPkgs) {
    auto [shared, err] = c.util->ReadLocalsShared();
    if (err) return {"", Errorf("cannot perform uninstall as locals could not be read: %w", err)};
    read = std::move(shared);
  }
  const std::vector<LocalPackage>& locals = p.localPkgs ? *p.localPkgs : *read;
  const std::string engines_dir = path::Join(c.util->KeltDir(), "engines");
  const localIndex idx = indexOf(locals);
  partitioningResult part = p.uninstallAll ? prepareUninstallAllPartitions(locals, engines_dir)
                                           : partitionRefsToEngine(p.refs, idx, engines_dir);
  for (const auto& w : part.warnings) {
    Log(w);
    report(c, w);
  }
  if (!part.issues.empty() && !p.isUpdate) {
    std::string text = "The following package(s) cannot be uninstalled by the user:\n";
    for (const auto& i : part.issues) text += i.Message() + "\n";
    text += "Abort.";
    return {"", Error::New(text)};
  }
  return doUninstall(c, p, part, locals);
}

std::pair<std::string, Error> Core::uninstall(const Args& args) {
  auto [o, oerr] = UninstallOptions::FromArgs(args);
  if (oerr) return {"", oerr};
  const bool all = o.all.Get();
  auto [engineOptions, eerr] = createEngineOptions(o.checkUpdates);
  if (eerr) return {"", eerr};

  if (!o.skipRunningCheck.Get()) {
    auto [running, rerr] = Running(args);
    if (rerr) Log("Warning: encountered error(s) while looking for running processes: %v", rerr);
    if (!running.empty())
      return {"", Errorf("cannot uninstall package(s) as they are currently in use:\n%s",
                         kelt_core::metadata::FormatRunningPackagesForDisplay(running))};
  }

  Defer operation = beginOperation();
  auto [release, lerr] = steps.lockCore();
  // A safety net once the lock is released (or was never had); a failure is on the progress
  // already.
  if (lerr) {
    (void)lockCleanUp();
    return {"", lerr};
  }
  Defer unlock([this, &release = release] {
    if (release) release();
    (void)lockCleanUp();
  });

  uninstallParams p;
  if (!all) p.refs = o.refs.Get();
  p.isJSON = o.json.Get();
  p.includeDeps = o.includeDeps.Get();
  p.force = o.force.Get() || all;
  p.engineOptions = engineOptions;
  p.uninstallAll = all;
  return uninstallRefs(*this, p);
}

std::pair<std::string, Error> Core::RunPreUninstall(const Args& args) {
  return runHookForPackage(*this, args, "preuninstall");
}

}  // namespace kelt::kelt_core::commands
