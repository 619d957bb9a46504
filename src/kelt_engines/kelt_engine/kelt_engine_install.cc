// InstallPackages: archives from the manifest (the remote sites as fallback) into the archive
// cache; composite packages last, once their members are in.
#include <algorithm>
#include <chrono>
#include <optional>

#include "base/format.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/url.h"
#include "kelt_core/metadata/color.h"
#include "kelt_core/metadata/recipe.h"
#include "kelt_core/metadata/version.h"
#include "kelt_engines/kelt_engine/kelt_engine.h"
#include "kelt_libs/logger/logger.h"
#include "vask/v_api/folders.h"

namespace kelt::kelt_engines::kelt_engine {

using kelt_core::metadata::Archive;
using kelt_core::metadata::IdVersionOf;
using kelt_core::metadata::LocalSubPackage;
using kelt_core::metadata::SearchManifestClosestPackage;
using kelt_libs::logger::Log;
using kelt_libs::logger::LogError;
using vask::v_go::PendingReplacements;

namespace {

const Archive* HostArchive(const Package& pkg) {
  for (const auto& a : pkg.Archives)
    if (a.FitsThisPlatform()) return &a;
  return nullptr;
}

Archive* HostArchive(Package& pkg) {
  for (auto& a : pkg.Archives)
    if (a.FitsThisPlatform()) return &a;
  return nullptr;
}

// Has members, and no archive of its own (none, or only "*").
bool IsCompositeForm(const Package& pkg) {
  if (pkg.Dependencies.empty()) return false;
  return pkg.Archives.empty() || (pkg.Archives.size() == 1 && pkg.Archives[0].URL == "*");
}

bool HasIdVersion(const std::vector<Package>& list, const std::string& id,
                  const std::string& version, bool anyVersion) {
  return std::any_of(list.begin(), list.end(), [&](const Package& p) {
    return p.Id == id && (anyVersion || p.Version == version);
  });
}

// The installed member that meets a member's version (a tilde range by the graph's rule).
LocalPackage* FindRecord(std::vector<LocalPackage>& result, const std::string& id,
                         const std::string& version) {
  for (auto& r : result)
    if (r.Id == id && kelt_core::metadata::VersionMeets(r.Version, r.InstallerType, version))
      return &r;
  return nullptr;
}

// Lists the members of composite `c` that are in `result` as its sub-packages and marks them
// (independent packages stay apart).
void linkSubPackages(const Package& c, std::vector<LocalPackage>& result,
                     const std::vector<Package>& independent) {
  auto owner = std::find_if(result.begin(), result.end(), [&](const LocalPackage& r) {
    return r.Id == c.Id && r.Version == c.Version;
  });
  if (owner == result.end()) return;
  for (const auto& m : c.Dependencies) {
    LocalPackage* r = FindRecord(result, m.Id, m.Version);
    if (r == nullptr) continue;
    if (HasIdVersion(independent, m.Id, r->Version, m.Version.empty())) continue;
    owner->Subpackages.push_back(LocalSubPackage{r->Id, r->Version, r->Path});
    r->SubPackage = true;
  }
}

// A forced install of a copy that is installed side by side reinstalls that copy where it is:
// the single-version layout of a forced install is for copies not installed yet.
bool ReinstallsSideBySide(const VaskPackage& v, const Package& pkg, const VaskLocalInfo& info) {
  const Archive* a = HostArchive(pkg);
  if (!v.ForceClean || a == nullptr || a->ForceClean) return false;
  return std::any_of(info.Packages.begin(), info.Packages.end(), [&](const auto& r) {
    return r.Id == v.Id && r.Version == v.Version && !r.ForceClean;
  });
}

}  // namespace

std::pair<std::shared_ptr<VaskPackage>, Error> toVaskPkg(const std::vector<Package>& independent,
                                                         bool forced, const Package& pkg) {
  auto v = std::make_shared<VaskPackage>();
  v->Os = "linux";
  v->Arch = "amd64";
  v->Id = pkg.Id;
  v->Name = pkg.Label;
  v->Version = pkg.Version;
  v->CompatibleVersion = pkg.CompatibleVersion;
  v->Tags = pkg.Tags;
  if (IsCompositeForm(pkg)) {
    v->Url = v->Os = v->Arch = "*";
  } else {
    const Archive* a = HostArchive(pkg);
    if (a == nullptr) {
      return {nullptr,
              Errorf("package %s has no archive for %s-%s", pkg.IdVersion(), "linux", "amd64")};
    }
    v->Url = a->URL;
    v->Dir = a->Dir;
    v->Content = a->Content;
    v->Build = a->Build;
    v->ReadmeUrl = a->ReadmeUrl;
    v->Hash = a->Signature;
    v->SaveContent = pkg.SaveContent;
    v->ForceClean = forced || a->ForceClean;
  }
  v->IndependentPackage = HasIdVersion(independent, pkg.Id, pkg.Version, false);
  return {v, Error()};
}

Error KeltEngine::preparePkgUrl(Package& pkg, const RestrictedURLResolver& resolver) {
  if (IsCompositeForm(pkg)) return Error();
  Archive* a = HostArchive(pkg);
  if (a == nullptr) return Errorf("package %s has no archive for this platform", pkg.IdVersion());
  if (pkg.RestrictedType == kelt_core::metadata::kHiddenRestricted) {
    if (!resolver)
      return Errorf("package %s is restricted and needs a signed-in session", pkg.IdVersion());
    auto [resolved, err] = resolver(a->URL);
    if (err) return err;
    a->URL = resolved;
    return Error();
  }
  if (a->URL != "*" && a->URL.rfind("http", 0) != 0) {
    auto [full, err] = makeUrlFromBase(a->URL, *util_, {pkg.SourceUrl});
    if (err) return err;
    a->URL = full;
  }
  return system_->VerifyUrl(a->URL, [this] { return cancelled(); });
}

Error KeltEngine::doInstall(std::vector<LocalPackage>& result, const VaskPackage* vPkg,
                            const Ref& ref, bool forced, const std::string& cache,
                            VaskLocalInfo& localInfo,
                            const Package& manifestPkg, vask::v_go::PendingReplacements* pending) {
  const std::string label = ref.Id + "/" + ref.Version;
  Log("ArchiveEngine doInstall: %s", label);
  const auto start = std::chrono::steady_clock::now();
  // Signed download URLs carry their credentials in the query: never shown.
  if (vPkg != nullptr) {
    kelt_core::metadata::color::WriteStdout(
        Sprintf("Installing package %s, url: %s\n", vPkg->Id, url::RedactText(vPkg->Url)));
  }
  VaskPackage inPlace;
  if (forced && vPkg != nullptr && ReinstallsSideBySide(*vPkg, manifestPkg, localInfo)) {
    inPlace = *vPkg;
    inPlace.ForceClean = false;
    vPkg = &inPlace;
  }
  SiteList sites = remoteSites();
  auto [rec, err] = vask_->InstallPackage(cache, ref.Id, ref.Version, forced, {}, sites.get(),
                                          &localInfo, vPkg, pending);
  if (err) {
    LogError("ArchiveEngine doInstall %s: error: %v", label, err);
    return err;
  }
  if (rec) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    Log("ArchiveEngine doInstallfor %s: took ms: %d", label, static_cast<int64_t>(ms));
    LocalPackage lp = localFromRecord(*rec);
    lp.CompatibleVersion = rec->CompatibleVersion;
    lp.Description = manifestPkg.Description;
    lp.SubPackage = manifestPkg.SubPackage;
    lp.KeltPropertyMap = manifestPkg.KeltPropertyMap;
    lp.Hidden = manifestPkg.Hidden;
    lp.SaveContent = manifestPkg.SaveContent;
    lp.DownloadFile = rec->DownloadFile;
    result.push_back(std::move(lp));
  }
  std::shared_ptr<ProgressInfo> info;
  {
    std::lock_guard<std::mutex> lock(mu_);
    info = progressInfo_;
  }
  if (info) info->UpdateProgress(ref.Id, ref.Version);
  return Error();
}

namespace {

// The package's record above the library is written, or it is not: the old copies its
// install replaced go, or come back with their cache records (the package is then not
// installed, and says so).
void settleRecorded(const Error& recorded, std::vector<LocalPackage>& result, size_t before,
                    PendingReplacements& pending, const std::string& label, std::string& issues) {
  if (recorded && pending.empty()) return;  // nothing to take back: the run's end records it again
  const Error failed = kelt_libs::util::SettleByRecord(recorded, pending);
  if (!failed) return;
  result.resize(before);
  issues += Sprintf("keltEngine error install pkg %s: its record could not be written: %v\n", label,
                    failed);
}

}  // namespace

std::string checkForTheNewerVersion(const std::vector<LocalPackage>& result,
                                    const Package& member) {
  const Archive* a = HostArchive(member);
  if (a == nullptr || !a->ForceClean) return "";
  auto it = std::find_if(result.begin(), result.end(),
                         [&](const LocalPackage& r) { return r.Id == member.Id; });
  if (it == result.end()) return "";
  auto [mv, merr] = kelt_core::metadata::PkgSemVer(member.Version, member.InstallerType);
  if (merr) {
    LogError("keltEngine error: cannot parse subPkgVersion %s: %v", member.Version, merr);
    return "";
  }
  auto [iv, ierr] = kelt_core::metadata::PkgSemVer(it->Version, it->InstallerType);
  if (ierr) {
    LogError("keltEngine error: cannot parse installedPkgVersion %s: %v", it->Version, ierr);
    return "";
  }
  return semver::Compare(iv, mv) > 0 ? it->Version : "";
}

bool KeltEngine::doInstallCompositePkgs(std::vector<pkgCombo>& composites,
                                        std::vector<LocalPackage>& result, bool forced,
                                        const std::string& cache, VaskLocalInfo& localInfo,
                                        std::string& issues,
                                        const EngineParams& params) {
  const std::vector<Package>& manifest = params.Manifest;
  std::optional<std::vector<Package>> independent;
  for (auto& combo : composites) {
    if (!combo.keltPkg) continue;
    const Package& c = *combo.keltPkg;
    const std::string label = IdVersionOf(c.Id, c.Version);
    bool allInstalled = true;
    bool singleVersion = true;
    for (const auto& m : c.Dependencies) {
      const std::string mlabel = IdVersionOf(m.Id, m.Version);
      if (LocalPackage* r = FindRecord(result, m.Id, m.Version)) {
        if (r->SubPackage && !r->Overwrite) singleVersion = false;
        continue;
      }
      auto [mp, err] = SearchManifestClosestPackage(manifest, m.Id, m.Version, false);
      const std::string missed =
          Sprintf("keltEngine doInstallCompositePkgs %s subpackage is missed: %s\n", label, mlabel);
      if (err) {
        issues += missed;
        allInstalled = false;
        break;
      }
      // Members of other engines and nested composites are installed on their own.
      if (!mp.Dependencies.empty() || mp.InstallerType != c.InstallerType) continue;
      std::string newer = checkForTheNewerVersion(result, mp);
      issues += missed;
      allInstalled = false;
      if (newer.empty()) break;
      issues += Sprintf(
          "Only single installation of %s is allowed and newer version: %s is already installed\n",
          mp.Id, newer);
    }
    if (allInstalled) {
      if (singleVersion && combo.vPkg) combo.vPkg->ForceClean = true;
      const size_t before = result.size();
      PendingReplacements pending;
      if (Error e = doInstall(result, combo.vPkg.get(), Ref{c.Id, c.Version}, forced, cache,
                              localInfo, c, params.OnInstalled ? &pending : nullptr)) {
        // Stopped by the cancel: no failure of the package; the call ends cancelled.
        if (IsCancelled(e) && cancelled()) return true;
        issues += Sprintf("keltEngine error install pkg %s: %v\n", label, e);
      } else if (params.OnInstalled && result.size() > before) {
        // Reported with its members linked, as the end of the call will have them, so that
        // removing the composite takes them along even when the run dies before its end.
        if (!independent) independent = independentPackages();
        std::vector<LocalPackage> linked = result;
        linkSubPackages(c, linked, *independent);
        for (size_t i = 0; i < before; ++i)
          if (linked[i].SubPackage != result[i].SubPackage) (void)params.OnInstalled(linked[i]);
        settleRecorded(params.OnInstalled(linked.back()), result, before, pending, label, issues);
      }
    } else {
      issues += Sprintf("keltEngine error composite package %s was not installed\n", label);
    }
  }
  return false;
}

void KeltEngine::installPostProcessing(const std::vector<pkgCombo>& composites,
                                       std::vector<LocalPackage>& result) {
  const std::vector<Package> independent = independentPackages();
  for (const auto& combo : composites)
    if (combo.keltPkg) linkSubPackages(*combo.keltPkg, result, independent);
}

KeltEngine::ResolvedRef KeltEngine::resolveRef(const std::string& id, const std::string& version,
                                               bool forced, const EngineParams& params) {
  using Then = ResolvedRef::Then;
  ResolvedRef out;
  if (version.empty()) return out;
  const std::string label = IdVersionOf(id, version);
  Package& pkg = out.pkg;
  auto failed = [&](Error e) {
    out.then = Then::kFailed;
    out.err = std::move(e);
    return out;
  };
  auto [found, ferr] = SearchManifestClosestPackage(params.Manifest, id, version, false);
  bool ready = !ferr;
  // Why a package the catalogue holds could not be installed from it: named when the sites
  // do not offer it either, so that "not found" is not all the user hears.
  Error uerr;
  if (ready) {
    pkg = found;
    uerr = preparePkgUrl(pkg, params.ResolveRestrictedURL);
    // A cancel stopped the check of its address: no sign that the package is elsewhere.
    if (uerr && cancelled()) {
      out.then = Then::kStopped;
      return out;
    }
    ready = !uerr;
  }
  if (ready) {
    auto [v, verr] = toVaskPkg(independentPackages(), forced, pkg);
    if (verr) return failed(verr);
    out.vPkg = v;
    if (!pkg.Dependencies.empty()) out.then = Then::kComposite;
    return out;
  }
  auto notFound = [&](const std::string& text) {
    return uerr ? Errorf(text + ": %w", label, uerr) : Errorf(text, label);
  };
  if (!remoteSites()) {
    if (Error e = retrieveRemoteInfo())
      return failed(Errorf("keltEngine: error getting remote info: %w", e));
  }
  SiteList sites = remoteSites();
  if (!sites) return failed(notFound("keltEngine: package %s not found"));
  RemoteFind f = searchRemote(pkg, id, version, *sites);
  if (f.group) {
    // A group offered only by the sites waits for its members like any composite.
    if (pkg.Label.empty()) pkg.Label = f.group->Name;
    Archive any;
    any.OS = any.Arch = any.URL = "*";
    any.ForceClean = f.group->ForceClean;
    pkg.Archives = {any};
    auto [cv, verr] = toVaskPkg(independentPackages(), forced, pkg);
    if (verr) return failed(verr);
    out.vPkg = cv;
    out.then = Then::kComposite;
    return out;
  }
  if (!f.pkg) return failed(notFound("keltEngine: package %s is not found"));
  out.vPkg = std::make_shared<VaskPackage>(*f.pkg);
  return out;
}

std::pair<std::vector<LocalPackage>, Error> KeltEngine::InstallPackages(
    const EngineParams& params) {
  auto [cache, cerr] = cacheFolder();
  if (cerr) return {{}, cerr};
  if (Error e = vask_->EnsureDirectory(cache)) {
    return {{}, Errorf("keltEngine error: cannot detect create folder %s, error: %w", cache, e)};
  }
  const std::string link = path::Join(cache, vask::v_api::kApackLinkFile);
  if (system_->OSIsNotExist(link)) {
    (void)fs::WriteNewFile(link, vask::v_api::kApackLinkJson, 0666);  // best effort
  }
  auto [localInfo, lerr] = vask_->ReadLocalInfo(cache);
  if (lerr) return {{}, Errorf("Archive engine error reading local info: %w", lerr)};

  // The independent packages belong to this request only.
  struct ClearIndependent {
    KeltEngine* engine;
    ~ClearIndependent() { engine->clearIndependent(); }
  } clearAtExit{this};

  std::vector<LocalPackage> result;
  std::string issues;
  std::vector<pkgCombo> composites;
  // A call that ends early still reports what it installed and what failed before.
  auto endEarly = [&](const Error& e) -> std::pair<std::vector<LocalPackage>, Error> {
    return {result, Error::Wrap(issues + e.Message(), e)};
  };

  bool stopped = false;
  for (const auto& ref : params.Refs) {
    if (cancelled()) {
      stopped = true;
      break;
    }
    auto [r, rerr] = kelt_core::metadata::MakeRecipeFromRef(ref);
    if (rerr) return endEarly(rerr);
    const bool forced = params.Force || r.Force;
    const std::string label = IdVersionOf(r.Id, r.Version);
    ResolvedRef res = resolveRef(r.Id, r.Version, forced, params);
    using Then = ResolvedRef::Then;
    if (res.then == Then::kStopped) break;
    if (res.then == Then::kFailed) return endEarly(res.err);
    if (res.then == Then::kComposite) {
      composites.push_back({std::make_shared<Package>(res.pkg), res.vPkg});
      continue;
    }
    Package& pkg = res.pkg;
    std::shared_ptr<VaskPackage>& vPkg = res.vPkg;
    const size_t before = result.size();
    PendingReplacements pending;
    if (Error e = doInstall(result, vPkg.get(), Ref{r.Id, r.Version}, forced, cache, localInfo,
                            pkg, params.OnInstalled ? &pending : nullptr)) {
      // Stopped by the cancel: no failure of the package; the call ends cancelled below.
      if (IsCancelled(e) && cancelled()) {
        stopped = true;
        break;
      }
      issues += Sprintf("keltEngine error install pkg %s: %v\n", label, e);
    } else if (params.OnInstalled && result.size() > before) {
      settleRecorded(params.OnInstalled(result.back()), result, before, pending, label, issues);
    }
  }

  // The call ends cancelled only when the cancel stopped work: one that came after the last
  // package was recorded leaves a finished install.
  auto endCancelled = [&]() -> std::pair<std::vector<LocalPackage>, Error> {
    issues += ErrCancelled().Message();
    return {result, Error::Wrap(issues, ErrCancelled())};
  };
  if (stopped) return endCancelled();
  if (!composites.empty() &&
      doInstallCompositePkgs(composites, result, params.Force, cache, localInfo, issues, params))
    return endCancelled();
  installPostProcessing(composites, result);
  if (issues.empty()) return {result, Error()};
  return {result, Error::New(issues)};
}

}  // namespace kelt::kelt_engines::kelt_engine
