// Update: the newest catalogue version that declares itself compatible with the installed
// one, listed, or installed with the old version removed once the new one is in place; an old
// version that an interrupted update left beside its new one goes with the next update.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/atomic_file.h"
#include "base/defer.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/path.h"
#include "kelt_core/commands/internal/catalogue.h"
#include "kelt_core/commands/internal/core.h"
#include "kelt_core/commands/internal/install_run.h"
#include "kelt_core/commands/internal/registries.h"
#include "kelt_core/commands/internal/run_params.h"
#include "kelt_core/commands/internal/running.h"
#include "kelt_core/metadata/version.h"
#include "kelt_libs/logger/logger.h"

namespace kelt::kelt_core::commands {

namespace {

using kelt_core::metadata::CopyStructViaReflect;
using kelt_core::metadata::PkgSemVer;
using kelt_core::metadata::SearchManifestClosestPackage;
using kelt_libs::logger::Log;

void report(Core& c, const std::string& text) {
  if (c.progressInfo()) c.progressInfo()->ReportProgess(text);
}

// An installed record whose version cannot be compared is left out of the update, and said.
void warnUnranked(Core& c, const LocalPackage& p, const Error& err) {
  const std::string w =
      Sprintf("Warning: %s is left out of the update: its version cannot be read: %v",
              kelt_core::metadata::IdVersionOf(p.Id, p.Version), err);
  Log(w);
  report(c, w);
}

// The latest installed version of each id (locals come sorted by id); "system" packages
// and records whose version cannot be read are passed over.
std::vector<LocalPackage> pickLatestVersion(Core& c, const std::vector<LocalPackage>& locals) {
  std::vector<LocalPackage> out;
  std::map<std::string, size_t> at;  // id -> position in out
  std::map<std::string, semver::Version> best;
  for (const auto& p : locals) {
    if (p.PackageType == "system") continue;
    auto [v, err] = PkgSemVer(p.Version, p.InstallerType);
    if (err) {
      warnUnranked(c, p, err);
      continue;
    }
    auto it = at.find(p.Id);
    if (it == at.end()) {
      at[p.Id] = out.size();
      out.push_back(p);
      best[p.Id] = v;
    } else if (semver::Compare(v, best[p.Id]) >= 0) {
      out[it->second] = p;
      best[p.Id] = v;
    }
  }
  return out;
}

std::shared_ptr<LocalPackage> updateRecordOf(const Package& pkg) {
  auto u = std::make_shared<LocalPackage>();
  u->Id = pkg.Id;
  u->InstallerType = pkg.InstallerType;
  u->Label = pkg.Label;
  u->Description = pkg.Description;
  u->Version = pkg.Version;
  u->PackageType = pkg.PackageType;
  u->CompatibleVersion = pkg.CompatibleVersion;
  u->SubPackage = pkg.SubPackage;
  u->SaveContent = pkg.SaveContent;
  return u;
}

std::pair<std::vector<UpdatePkg>, Error> prepareUpdateablePkgs(
    Core& c, const std::vector<Package>& manifest, const std::vector<LocalPackage>& selected) {
  std::vector<UpdatePkg> out;
  for (const auto& rec : selected) {
    auto [candidates, serr] = kelt_core::metadata::SearchManifestPackages(manifest, rec.Id);
    if (serr) continue;
    auto [installed, ierr] = PkgSemVer(rec.Version, rec.InstallerType);
    if (ierr) {
      warnUnranked(c, rec, ierr);
      continue;
    }
    semver::Version best = installed;
    const Package* pick = nullptr;
    for (const auto& cand : candidates) {
      auto [v, verr] = PkgSemVer(cand.Version, rec.InstallerType);
      if (verr)
        return {{}, Errorf("pkg %s: error converting version %s: %v", cand.Id, cand.Version, verr)};
      if (semver::Compare(v, best) > 0 && cand.IsCompatibleVersion(installed)) {
        best = v;
        pick = &cand;
      }
    }
    if (pick) out.push_back({std::make_shared<LocalPackage>(rec), updateRecordOf(*pick)});
  }
  return {out, Error()};
}

// `catalogue`, when given, receives the catalogue read for the list.
std::pair<std::vector<UpdatePkg>, Error> listUpdatable(Core& c, const std::vector<std::string>& ids,
                                                       const std::string& path,
                                                       std::vector<Package>* catalogue = nullptr) {
  // The catalogue is read beside the local list; the future is joined on every way out.
  auto manifest_task =
      std::async(std::launch::async, [&c] { return readManifest(c, std::nullopt, ""); });
  auto [locals, lerr] = c.util->ReadLocals();
  auto [manifest, merr] = manifest_task.get();
  if (lerr) return {{}, Errorf("update cmd: error reading local packages info: %w", lerr)};
  if (merr) return {{}, Errorf("update cmd: error reading manifest: %w", merr)};
  if (catalogue) *catalogue = manifest;

  bool filled = false;
  for (auto& rec : locals) {
    if (!rec.CompatibleVersion.empty()) continue;
    auto [found, ferr] = SearchManifestClosestPackage(manifest, rec.Id, rec.Version, true);
    if (ferr) continue;
    rec.CompatibleVersion = found.CompatibleVersion.empty() ? "ANY" : found.CompatibleVersion;
    filled = true;
  }
  if (filled) {
    if (Error e = c.util->SaveLocals(locals))
      return {{}, Errorf("updated cmd: error saving locals: %v", e)};
  }

  std::vector<LocalPackage> selected;
  if (!path.empty()) {
    if (c.system->OSIsNotExist(path)) return {{}, Errorf("path %s does not exist", path)};
    for (const auto& rec : locals) {
      if (rec.Path == path) {
        selected.push_back(rec);
        break;
      }
    }
    if (selected.empty()) return {{}, Errorf("no pacakges found at %s path", path)};
  } else {
    const std::vector<LocalPackage> latest = pickLatestVersion(c, locals);
    if (ids.empty()) {
      selected = latest;
    } else {
      for (const auto& id : ids)
        for (const auto& rec : latest)
          if (rec.Id == id) selected.push_back(rec);
    }
  }
  return prepareUpdateablePkgs(c, manifest, selected);
}

// Pairs whose installed package is a sub-package of another planned package go with it.
std::vector<UpdatePkg> filterUpdateablePkgs(const std::vector<UpdatePkg>& plan) {
  std::set<std::string> subs;
  for (const auto& u : plan)
    if (u.OriginalPkg)
      for (const auto& s : u.OriginalPkg->Subpackages) subs.insert(s.Id + "/" + s.Version);
  if (subs.empty()) return plan;
  std::vector<UpdatePkg> out;
  for (const auto& u : plan) {
    const auto& o = u.OriginalPkg;
    if (o && o->Subpackages.empty() && subs.count(o->Id + "/" + o->Version)) continue;
    out.push_back(u);
  }
  return out;
}

pkgsByEngineMap pkgsToEngines(const std::vector<UpdatePkg>& plan) {
  pkgsByEngineMap out;
  for (const auto& u : plan) {
    if (!u.UpdatedPkg) continue;
    RecipePackage r;
    r.Id = u.UpdatedPkg->Id;
    r.Version = u.UpdatedPkg->Version;
    r.InstallerType = u.UpdatedPkg->InstallerType;
    r.PackageType = u.UpdatedPkg->PackageType;
    r.Reference = u.UpdatedPkg->Reference;
    out[r.InstallerType].push_back(std::move(r));
  }
  return out;
}

// The Core's cancel mark, read in one place.
bool cancelled(const Core& c) { return c.isCancelled(); }

bool sameVersion(const std::string& a, const std::string& b, const std::string& installerType) {
  if (a == b) return true;
  auto [va, ea] = PkgSemVer(a, installerType);
  auto [vb, eb] = PkgSemVer(b, installerType);
  return !ea && !eb && semver::Equal(va, vb);
}

// Whether one folder is the other or lies inside it: removing either would take the other.
bool overlaps(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  return path::IsWithin(a, b) || path::IsWithin(b, a);
}

const LocalPackage* findExact(const std::vector<LocalPackage>& pkgs, const LocalPackage& rec) {
  for (const auto& p : pkgs)
    if (p.Id == rec.Id && p.Version == rec.Version && p.InstallerType == rec.InstallerType)
      return &p;
  return nullptr;
}

std::string idVersion(const LocalPackage& p) { return p.Id + "/" + p.Version; }

// One planned update after the install: its old record and the new record the install
// reported for its id, when it reported one.
struct afterInstall {
  std::shared_ptr<LocalPackage> original, planned;
  std::optional<LocalPackage> got;
};

// Removes the old versions whose new version is installed and recorded. Every other old
// version stays as it is, and each of them gets a line in the notes saying why. With
// `keepOld` nothing is removed; only the records of old versions whose folder the new
// version took are forgotten, as nothing of them is left to keep.
void removeReplaced(Core& c, const std::vector<afterInstall>& results,
                    const std::shared_ptr<EngineOptions>& engineOptions, bool keepOld,
                    std::string& notes) {
  auto [locals, lerr] = c.util->ReadLocals();
  if (lerr) {
    notes += Sprintf(
        "the installed packages could not be read after the install, so every old version stays "
        "installed: %v\n",
        lerr);
    return;
  }
  const bool stopped = cancelled(c);
  std::vector<std::pair<LocalPackage, std::string>> removing;  // old record, new label
  std::vector<LocalPackage> replaced;
  for (const auto& r : results) {
    const LocalPackage& o = *r.original;
    if (o.PackageType.empty() || o.PackageType == "sdk") continue;  // these always stay
    const std::string newLabel = idVersion(*r.planned);
    if (!r.got || r.got->Id != r.planned->Id ||
        !sameVersion(r.got->Version, r.planned->Version, r.planned->InstallerType)) {
      // Without a record the update's pairing has already named the package.
      if (r.got && !keepOld)
        notes += Sprintf("%s was not installed; %s stays installed\n", newLabel, idVersion(o));
      continue;
    }
    const LocalPackage* now = nullptr;
    for (const auto& l : locals)
      if (l.Id == r.got->Id && sameVersion(l.Version, r.got->Version, l.InstallerType)) now = &l;
    if (now == nullptr) {
      if (keepOld) continue;
      notes += Sprintf("%s was installed but is not recorded; %s stays installed\n", newLabel,
                       idVersion(o));
      continue;
    }
    const LocalPackage* old = findExact(locals, o);
    // A single-version package: the install replaced the old record itself.
    if (old == nullptr) continue;
    if (overlaps(old->Path, now->Path)) {
      // The new version took the old one's folder: only the old record is left to forget.
      replaced.push_back(*old);
      continue;
    }
    if (keepOld) continue;
    if (stopped) {
      notes +=
          Sprintf("%s is installed; %s stays installed beside it as the update was cancelled\n",
                  newLabel, idVersion(o));
      continue;
    }
    removing.push_back({*old, newLabel});
  }

  if (!replaced.empty()) {
    Error e = c.util->UpdateLocals([&replaced](std::vector<LocalPackage>& pkgs) {
      std::erase_if(pkgs, [&replaced](const LocalPackage& p) {
        return std::any_of(replaced.begin(), replaced.end(), [&p](const LocalPackage& r) {
          return p.Id == r.Id && p.Version == r.Version && p.InstallerType == r.InstallerType &&
                 p.Path == r.Path;
        });
      });
      return Error();
    });
    if (e) notes += Sprintf("the records of replaced versions could not be dropped: %v\n", e);
  }
  if (removing.empty()) return;

  // A single-version record replaces every registry entry of its id, so the install may have
  // taken an old version out of the tools and apack registries although it is still here;
  // its preuninstall hook is found through them.
  std::vector<LocalPackage> olds;
  for (const auto& r : removing) olds.push_back(r.first);
  auto [tools, terr] = c.steps.syncTools(olds, {});
  if (!terr && c.apack) terr = c.apack->CreateApackRegistry(*tools).second;
  if (terr) Log("update: the registries could not list the old versions again: %v", terr);

  uninstallParams up;
  for (const auto& old : olds) up.refs.push_back(idVersion(old));
  up.force = true;
  up.isUpdate = true;
  up.engineOptions = engineOptions;
  auto [text, uerr] = c.steps.doUninstall(up);
  if (uerr) notes += uerr.Message() + "\n";
  auto [after, aerr] = c.util->ReadLocals();
  if (aerr) {
    notes +=
        Sprintf("the installed packages could not be read after removing old versions: %v\n", aerr);
    return;
  }
  for (const auto& [old, newLabel] : removing)
    if (findExact(after, old))
      notes += Sprintf("%s could not be removed and stays installed beside %s\n", idVersion(old),
                       newLabel);
}

// An old version that an update is replacing. The update notes it before the new version is
// installed; while both versions are recorded the note stays, so that a removal an
// interrupted run did not get to is finished by the next update of the package. Versions
// installed side by side on purpose never have one.
struct leftover {
  std::string Id, InstallerType, Version, Path, NewVersion;
};
KELT_JSON_RECORD(leftover, kelt::json::Field("id", &Self::Id),
                 kelt::json::Field("installerType", &Self::InstallerType),
                 kelt::json::Field("version", &Self::Version),
                 kelt::json::Field("path", &Self::Path),
                 kelt::json::Field("newVersion", &Self::NewVersion))

// In the tool folder; read and written only under the core lock.
constexpr char kLeftoversFile[] = "update_leftovers.json";
constexpr char kLeftoversCopyFile[] = "update_leftovers.json.copy";

std::vector<leftover> readLeftovers(Core& c) {
  const std::string file = path::Join(c.util->KeltDir(), kLeftoversFile);
  if (!fs::PathExists(file)) return {};
  std::vector<leftover> out;
  auto [data, rerr] = fs::ReadFile(file);
  Error err = rerr ? rerr : json::Unmarshal(data, out);
  if (err) {
    Log("update: %s could not be read: %v", file, err);
    return {};
  }
  return out;
}

void writeLeftovers(Core& c, const std::vector<leftover>& entries) {
  const std::string dir = c.util->KeltDir();
  const std::string file = path::Join(dir, kLeftoversFile);
  Error err;
  if (entries.empty()) {
    if (std::remove(file.c_str()) != 0 && errno != ENOENT) err = PathError("remove", file, errno);
  } else {
    err = WriteFileAtomic(file, path::Join(dir, kLeftoversCopyFile),
                          json::MarshalIndent(entries, "", " "));
  }
  if (err) Log("update: %s could not be written: %v", file, err);
}

const LocalPackage* recordedOld(const std::vector<LocalPackage>& locals, const leftover& l) {
  for (const auto& p : locals)
    if (p.Id == l.Id && p.InstallerType == l.InstallerType && p.Version == l.Version &&
        p.Path == l.Path)
      return &p;
  return nullptr;
}

const LocalPackage* recordedNew(const std::vector<LocalPackage>& locals, const leftover& l) {
  for (const auto& p : locals)
    if (p.Id == l.Id && p.InstallerType == l.InstallerType &&
        sameVersion(p.Version, l.NewVersion, l.InstallerType) && p.Path != l.Path)
      return &p;
  return nullptr;
}

// Drops the notes whose old or new version is no longer recorded.
void pruneLeftovers(Core& c) {
  std::vector<leftover> entries = readLeftovers(c);
  if (entries.empty()) return;
  auto [locals, err] = c.util->ReadLocals();
  if (err) return;
  const size_t before = entries.size();
  std::erase_if(entries, [&](const leftover& l) {
    return !recordedOld(locals, l) || !recordedNew(locals, l);
  });
  if (entries.size() != before) writeLeftovers(c, entries);
}

// Notes the old versions that this update is to remove, before anything is installed.
void noteLeftovers(Core& c, const std::vector<UpdatePkg>& plan) {
  std::vector<leftover> entries = readLeftovers(c);
  for (const auto& u : plan) {
    if (!u.OriginalPkg || !u.UpdatedPkg) continue;
    const LocalPackage& o = *u.OriginalPkg;
    if (o.PackageType.empty() || o.PackageType == "sdk") continue;  // these always stay
    leftover l{o.Id, o.InstallerType, o.Version, o.Path, u.UpdatedPkg->Version};
    std::erase_if(entries, [&](const leftover& e) {
      return e.Id == l.Id && e.InstallerType == l.InstallerType && e.Version == l.Version &&
             e.Path == l.Path;
    });
    entries.push_back(std::move(l));
  }
  writeLeftovers(c, entries);
}

// Finishes what interrupted updates of the selected packages left: each old version that is
// still recorded beside its new version is removed now, and the pair is reported as updated.
void finishLeftovers(Core& c, const std::vector<std::string>& ids, const std::string& path,
                     const std::shared_ptr<EngineOptions>& engineOptions,
                     std::vector<UpdatePkg>& out, std::string& notes) {
  const std::vector<leftover> entries = readLeftovers(c);
  if (entries.empty()) return;
  auto [locals, lerr] = c.util->ReadLocals();
  if (lerr) return;  // the listing reports it
  std::vector<afterInstall> results;
  for (const auto& l : entries) {
    const LocalPackage* old = recordedOld(locals, l);
    const LocalPackage* now = recordedNew(locals, l);
    if (!old || !now) continue;
    const bool selected = path.empty()
                              ? ids.empty() || std::find(ids.begin(), ids.end(), l.Id) != ids.end()
                              : path == old->Path || path == now->Path;
    if (!selected) continue;
    report(c, Sprintf("Removing %s, left installed beside %s by an interrupted update",
                      idVersion(*old), idVersion(*now)));
    results.push_back(
        {std::make_shared<LocalPackage>(*old), std::make_shared<LocalPackage>(*now), *now});
  }
  if (results.empty()) return;
  removeReplaced(c, results, engineOptions, false, notes);
  auto [after, aerr] = c.util->ReadLocals();
  if (aerr) return;  // removeReplaced has said so
  for (const auto& r : results) {
    if (findExact(after, *r.original)) continue;
    auto [copy, cerr] = CopyStructViaReflect(*r.got);
    out.push_back({r.original, cerr ? nullptr : std::make_shared<LocalPackage>(copy)});
  }
}

// The new versions are installed beside the old ones first; an old version goes only once
// its new version is installed and recorded, so a failed or cancelled install leaves it
// installed.
std::pair<std::vector<UpdatePkg>, Error> doUpdate(
    Core& c, const std::vector<std::string>& ids, const std::string& path, bool noCleanup,
    const std::shared_ptr<EngineOptions>& engineOptions) {
  // Every way out forgets the notes of old versions that are gone or stay on their own.
  Defer prune([&c] { pruneLeftovers(c); });
  std::vector<UpdatePkg> out;
  std::string notes;
  if (!noCleanup) finishLeftovers(c, ids, path, engineOptions, out, notes);
  auto done = [&]() -> std::pair<std::vector<UpdatePkg>, Error> {
    if (notes.empty()) return {out, Error()};
    // Notes written because a cancel stopped the update still answer as a cancel.
    if (cancelled(c)) return {out, Error::Wrap(notes, ErrCancelled())};
    return {out, Error::New(notes)};
  };

  // The package at `path` was an old version just removed: its update is the one finished.
  if (!path.empty() && std::any_of(out.begin(), out.end(), [&path](const UpdatePkg& u) {
        return u.OriginalPkg && u.OriginalPkg->Path == path;
      }))
    return done();

  std::vector<Package> catalogue;
  auto [listed, lerr] = listUpdatable(c, ids, path, &catalogue);
  if (lerr) {
    if (out.empty() && notes.empty()) return {{}, lerr};
    return {out, Error::New(notes + lerr.Message())};
  }
  if (listed.empty()) return done();

  const std::vector<UpdatePkg> plan = filterUpdateablePkgs(listed);
  installParams ip;
  ip.pkgsByEngine = pkgsToEngines(plan);
  const auto engines = engineNamesOf(ip.pkgsByEngine);
  ip.manifest = std::move(catalogue);
  ip.remoteFilesByEngine = remoteFilesByEngine(c, engines);
  ip.restrictedRemoteFilesByEngine = restrictedRemoteFilesByEngine(c, engines);
  ip.noLock = true;
  ip.isJSON = true;
  auto [deps, derr] = c.steps.splitIntoDependentRefs(ip);
  if (derr) {
    Error e = Errorf("could not compute dependencies: %v", derr);
    if (out.empty() && notes.empty()) return {{}, e};
    return {out, Error::New(notes + e.Message())};
  }

  if (!noCleanup) noteLeftovers(c, plan);
  ip.enginesDepsMap = deps;
  ip.resolveRestrictedURL = makeRestrictedURLResolver();
  auto [text, ierr] = c.steps.doInstall(ip);
  if (ierr) {
    notes += ierr.Message();
    if (notes.back() != '\n') notes += '\n';
  }
  std::vector<LocalPackage> installed;
  bool blank = text.find_first_not_of(" \t\r\n") == std::string::npos;
  if (!blank) {
    if (Error je = json::Unmarshal(text, installed)) {
      // What was installed is unknown: nothing is removed.
      return {out,
              Error::New(notes + Sprintf("update cmd: error during update, JSON parsing: %v", je) +
                         "\nno old version was removed")};
    }
  }

  const bool stopped = cancelled(c);
  std::vector<afterInstall> results;
  for (const auto& u : plan) {
    const std::string id = u.OriginalPkg ? u.OriginalPkg->Id : u.UpdatedPkg->Id;
    afterInstall r{u.OriginalPkg, u.UpdatedPkg, std::nullopt};
    for (auto it = installed.begin(); it != installed.end(); ++it) {
      if (it->Id != id) continue;
      auto [copy, cerr] = CopyStructViaReflect(*it);
      out.push_back({u.OriginalPkg, cerr ? nullptr : std::make_shared<LocalPackage>(copy)});
      r.got = *it;
      installed.erase(it);
      break;
    }
    if (!r.got) {
      notes += Sprintf("%s was not installed%s", u.UpdatedPkg ? idVersion(*u.UpdatedPkg) : id,
                       stopped ? " as the update was cancelled" : "");
      notes += u.OriginalPkg ? Sprintf("; %s stays installed\n", idVersion(*u.OriginalPkg)) : "\n";
    }
    if (r.original && r.planned) results.push_back(std::move(r));
  }
  for (const auto& extra : installed)
    out.push_back({nullptr, std::make_shared<LocalPackage>(extra)});

  removeReplaced(c, results, engineOptions, noCleanup, notes);
  return done();
}

}  // namespace

std::pair<std::vector<UpdatePkg>, Error> Core::update(const Args& args) {
  auto [o, oerr] = UpdateOptions::FromArgs(args);
  if (oerr) return {{}, oerr};
  const std::vector<std::string> ids = o.ids.Get();
  const bool list = o.list.Get(), all = o.all.Get(), noCleanup = o.noCleanup.Get();
  const std::string path = o.path.Get();
  if (!ids.empty() && !path.empty())
    return {{}, Error::New("wrong arguments: both id(s) and path cannot be used together")};
  std::vector<std::string> unique;
  std::set<std::string> seen;
  for (const auto& id : ids)
    if (seen.insert(id).second) unique.push_back(id);

  Defer operation = beginOperation();
  auto [release, lerr] = steps.lockCore();
  // A safety net once the lock is released (or was never had); a failure is on the progress
  // already.
  if (lerr) {
    (void)lockCleanUp();
    return {{}, lerr};
  }
  Defer unlock([this, &release = release] {
    if (release) release();
    (void)lockCleanUp();
  });

  // checkUpdates and skipRunningCheck are taken from here on, with their wrong types.
  auto [engineOptions, eerr] = createEngineOptions(o.checkUpdates);
  if (eerr) return {{}, eerr};
  if (list) return listUpdatable(*this, unique, path);

  if (o.skipRunningCheck.wrongType) return {{}, o.skipRunningCheck.wrongType};
  if (!o.skipRunningCheck.Get()) {
    auto [running, rerr] = Running(args);
    if (rerr) Log("Warning: encountered error(s) while looking for running processes: %v", rerr);
    if (!running.empty())
      return {{},
              Errorf("cannot update package(s) as they are currently in use:\n%s",
                     kelt_core::metadata::FormatRunningPackagesForDisplay(running))};
  }
  if (all) return doUpdate(*this, {}, "", noCleanup, engineOptions);
  if (!unique.empty() || !path.empty())
    return doUpdate(*this, unique, path, noCleanup, engineOptions);
  return {{}, Error()};
}

}  // namespace kelt::kelt_core::commands
