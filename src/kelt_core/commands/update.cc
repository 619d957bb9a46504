// Update: the newest catalogue version that declares itself compatible with the installed
// one, listed, or installed after the old version is removed.
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "kelt_core/commands/core_internal.h"
#include "kelt_core/metadata/version.h"
#include "kelt_libs/logger/logger.h"

namespace kelt::kelt_core::commands {

namespace {

using kelt_core::metadata::CopyStructViaReflect;
using kelt_core::metadata::PkgSemVer;
using kelt_core::metadata::SearchManifestClosestPackage;
using kelt_libs::logger::Log;

void report(Core& c, const std::string& text) {
  if (c.progressInfo) c.progressInfo->ReportProgess(text);
}

// The latest installed version of each id (locals come sorted by id); "system" packages
// are passed over.
std::pair<std::vector<LocalPackage>, Error> pickLatestVersion(
    const std::vector<LocalPackage>& locals) {
  std::vector<LocalPackage> out;
  std::map<std::string, size_t> at;  // id -> position in out
  std::map<std::string, semver::Version> best;
  for (const auto& p : locals) {
    if (p.PackageType == "system") continue;
    auto [v, err] = PkgSemVer(p.Version, p.InstallerType);
    if (err)
      return {{}, Errorf("error getting version for %s, version: %s; %w", p.Id, p.Version, err)};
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
  return {out, Error()};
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
    const std::vector<Package>& manifest, const std::vector<LocalPackage>& selected) {
  std::vector<UpdatePkg> out;
  for (const auto& rec : selected) {
    auto [candidates, serr] = kelt_core::metadata::SearchManifestPackages(manifest, rec.Id);
    if (serr) continue;
    auto [installed, ierr] = PkgSemVer(rec.Version, rec.InstallerType);
    if (ierr)
      return {{}, Errorf("pkg %s: error converting version %s: %v", rec.Id, rec.Version, ierr)};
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

std::pair<std::vector<UpdatePkg>, Error> listUpdatable(Core& c, const std::vector<std::string>& ids,
                                                       const std::string& path) {
  // The catalogue is read beside the local list; the future is joined on every way out.
  auto manifest_task =
      std::async(std::launch::async, [&c] { return readManifest(c, std::nullopt, ""); });
  auto [locals, lerr] = c.util->ReadLocals();
  auto [manifest, merr] = manifest_task.get();
  if (lerr) return {{}, Errorf("update cmd: error reading local packages info: %w", lerr)};
  if (merr) return {{}, Errorf("update cmd: error reading manifest: %w", merr)};
  c.manifest = manifest;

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
    auto [latest, perr] = pickLatestVersion(locals);
    if (perr) return {{}, perr};
    if (ids.empty()) {
      selected = latest;
    } else {
      for (const auto& id : ids)
        for (const auto& rec : latest)
          if (rec.Id == id) selected.push_back(rec);
    }
  }
  return prepareUpdateablePkgs(manifest, selected);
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

std::pair<std::vector<UpdatePkg>, Error> doUpdate(
    Core& c, const std::vector<std::string>& ids, const std::string& path, bool noCleanup,
    const std::shared_ptr<EngineOptions>& engineOptions) {
  auto [listed, lerr] = listUpdatable(c, ids, path);
  if (lerr) return {{}, lerr};
  if (listed.empty()) return {{}, Error()};

  const std::vector<UpdatePkg> plan = filterUpdateablePkgs(listed);
  installParams ip;
  ip.pkgsByEngine = pkgsToEngines(plan);
  report(c, "Building dependencies...");
  const auto engines = engineNamesOf(ip.pkgsByEngine);
  ip.manifest = c.manifest;
  ip.remoteFilesByEngine = remoteFilesByEngine(c, engines);
  ip.restrictedRemoteFilesByEngine = restrictedRemoteFilesByEngine(c, engines);
  ip.noLock = true;
  ip.isJSON = true;
  auto [deps, derr] =
      c.splitIntoDependentRefsFn ? c.splitIntoDependentRefsFn(ip) : splitIntoDependentRefs(c, ip);
  if (derr) return {{}, Errorf("could not compute dependencies: %v", derr)};

  std::string notes;
  if (!noCleanup) {
    uninstallParams up;
    for (const auto& u : plan) {
      const auto& o = u.OriginalPkg;
      if (o && !o->PackageType.empty() && o->PackageType != "sdk")
        up.refs.push_back(o->Id + "/" + o->Version);
    }
    up.force = true;
    up.isUpdate = true;
    up.engineOptions = engineOptions;
    if (!up.refs.empty()) {
      auto [text, uerr] = c.doUninstallFn ? c.doUninstallFn(up) : uninstallRefs(c, up);
      if (uerr) notes += uerr.Message() + "\n";
    }
  }

  ip.enginesDepsMap = deps;
  ip.resolveRestrictedURL = makeRestrictedURLResolver();
  auto [text, ierr] = c.doInstallFn ? c.doInstallFn(ip) : doInstall(c, ip);
  if (ierr) notes += ierr.Message();
  std::vector<LocalPackage> installed;
  bool blank = text.find_first_not_of(" \t\r\n") == std::string::npos;
  if (!blank) {
    if (Error je = json::Unmarshal(text, installed)) {
      // The removal already happened: the install's own error and the notes must survive.
      return {{},
              Error::New(notes + (notes.empty() || notes.back() == '\n' ? "" : "\n") +
                         Sprintf("update cmd: error during update, JSON parsing: %v", je))};
    }
  }

  std::vector<UpdatePkg> out;
  for (const auto& u : plan) {
    const std::string id = u.OriginalPkg ? u.OriginalPkg->Id : u.UpdatedPkg->Id;
    bool found = false;
    for (auto it = installed.begin(); it != installed.end(); ++it) {
      if (it->Id != id) continue;
      auto [copy, cerr] = CopyStructViaReflect(*it);
      out.push_back({u.OriginalPkg, cerr ? nullptr : std::make_shared<LocalPackage>(copy)});
      installed.erase(it);
      found = true;
      break;
    }
    if (!found) notes += Sprintf("no updates found for %s\n", id);
  }
  for (const auto& extra : installed)
    out.push_back({nullptr, std::make_shared<LocalPackage>(extra)});
  if (notes.empty()) return {out, Error()};
  return {out, Error::New(notes)};
}

}  // namespace

std::pair<std::vector<UpdatePkg>, Error> Core::Update(const Args& args) {
  std::vector<std::string> ids;
  bool list = false, all = false, noCleanup = false;
  std::string path;
  if (Error e = readOption(args, "ids", ids)) return {{}, e};
  if (Error e = readOption(args, "list", list)) return {{}, e};
  if (Error e = readOption(args, "all", all)) return {{}, e};
  if (Error e = readOption(args, "path", path)) return {{}, e};
  if (Error e = readOption(args, "noCleanup", noCleanup)) return {{}, e};
  if (!ids.empty() && !path.empty())
    return {{}, Error::New("wrong arguments: both id(s) and path cannot be used together")};
  std::vector<std::string> unique;
  std::set<std::string> seen;
  for (const auto& id : ids)
    if (seen.insert(id).second) unique.push_back(id);

  resetCancel();
  auto [release, lerr] = lockCoreFn();
  if (lerr) {
    lockCleanUp();
    return {{}, lerr};
  }
  Defer unlock([this, &release] {
    if (release) release();
    lockCleanUp();
  });

  auto [engineOptions, oerr] = createEngineOptions(args);
  if (oerr) return {{}, oerr};
  if (list) return listUpdatable(*this, unique, path);

  bool skipRunningCheck = false;
  if (Error e = readOption(args, "skipRunningCheck", skipRunningCheck)) return {{}, e};
  if (!skipRunningCheck) {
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
