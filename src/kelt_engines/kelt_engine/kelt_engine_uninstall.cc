// UninstallPackages: the library removes each package. Only a copy that the library has no
// record of is removed by the engine: the download file and the install folder that the local
// package database records, as long as that folder is a package folder of the archive cache,
// by the library's own road (moved aside, then deleted).
#include <algorithm>
#include <memory>

#include "base/format.h"
#include "base/path.h"
#include "kelt_core/metadata/strutil.h"
#include "kelt_engines/kelt_engine/kelt_engine.h"
#include "kelt_libs/logger/logger.h"

namespace kelt::kelt_engines::kelt_engine {

using kelt_libs::logger::LogError;
using vask::v_go::PendingReplacements;

std::pair<std::string, Error> KeltEngine::cacheFolder() {
  auto [folder, err] = kelt_libs::util::ArchiveCacheFolder(*util_);
  if (err) return {"", Errorf("keltEngine error: cannot detect cache folder: %w", err)};
  return {folder, Error()};
}

Error KeltEngine::tryAnotherUninstall(const LocalPackage& entry, const std::string& cache,
                                      const std::vector<LocalPackage>& installed,
                                      const VaskLocalInfo& info) {
  const bool hasFolder = !entry.Path.empty() && !system_->OSIsNotExist(entry.Path);
  const bool hasFile = !entry.DownloadFile.empty() && !system_->OSIsNotExist(entry.DownloadFile);
  if (hasFolder) {
    // The recorded folder comes from a file on disk: remove it only when it is a folder of
    // its own below the archive cache, never the cache itself or a folder holding other
    // packages. Nothing goes before these checks have passed.
    const std::string folder = path::Clean(entry.Path);
    const std::string root = path::Clean(cache);
    bool safe = path::IsAbs(folder) && folder != root && path::IsWithin(root, folder) &&
                !vask_->HoldsOtherInstall(folder, info, entry.Id, entry.Version);
    for (const auto& other : installed) {
      if (!safe) break;
      if (other.Id == entry.Id && other.Version == entry.Version &&
          other.InstallerType == entry.InstallerType)
        continue;
      if (!other.Path.empty() && path::IsWithin(folder, other.Path)) safe = false;
    }
    if (!safe) {
      return Errorf("error removing folder %s: %w", entry.Path,
                    Errorf("not a package folder of the archive cache %s", root));
    }
  }
  // The same road as the library's: aside first, then deleted.
  return vask_->RemoveUnrecordedCopy(cache, hasFolder ? path::Clean(entry.Path) : "",
                                     hasFile ? entry.DownloadFile : "");
}

namespace {

// Whether the library's record holds the copy a removal failed on: the reference's id and
// version (any version for a reference without one), or the entry's own copy or folder.
bool Recorded(const VaskLocalInfo& info, const LocalPackage& entry, const std::string& id,
              const std::string& version) {
  const std::string folder = entry.Path.empty() ? "" : path::Clean(entry.Path);
  for (const auto& p : info.Packages) {
    if (p.Id == id && (version.empty() || p.Version == version)) return true;
    if (p.Id == entry.Id && p.Version == entry.Version) return true;
    if (!folder.empty() && !p.InstallPath.empty() && path::Clean(p.InstallPath) == folder)
      return true;
  }
  return false;
}

// Whether the tool's record holds the archive package `id` at `version`.
bool holdsVersion(const std::vector<LocalPackage>& installed, const std::string& id,
                  const std::string& version) {
  return std::any_of(installed.begin(), installed.end(), [&](const LocalPackage& p) {
    return p.InstallerType == engines_api::kArchiveEngine && p.Id == id && p.Version == version;
  });
}

}  // namespace

std::optional<std::string> KeltEngine::cachedVersionAt(const std::string& cache,
                                                       const LocalPackage& entry) {
  if (entry.Path.empty()) return std::nullopt;
  auto [info, err] = vask_->ReadLocalInfo(cache);
  if (err) return std::nullopt;
  for (const auto& p : info.Packages)
    if (p.Id == entry.Id && !p.InstallPath.empty() &&
        path::Clean(p.InstallPath) == path::Clean(entry.Path))
      return p.Version;
  return std::nullopt;
}

void KeltEngine::uninstallRef(const std::string& id, const std::string& version,
                              const std::string& ref, const EngineParams& params,
                              const std::vector<LocalPackage>& installed, const std::string& cache,
                              std::vector<LocalPackage>& removed, std::string& issues) {
  // Another engine's package may carry the same id: only an archive record is ours.
  const LocalPackage* entry = nullptr;
  for (const auto& p : installed) {
    if (p.InstallerType == engines_api::kArchiveEngine && p.Id == id &&
        (version.empty() || p.Version == version)) {
      entry = &p;
      break;
    }
  }
  // The caller's record drops each package as it goes; what the removal set aside waits
  // for that (or comes back when it cannot be written).
  PendingReplacements pending;
  PendingReplacements* await = params.OnUninstalled ? &pending : nullptr;
  auto done = [&](const LocalPackage& lp) {
    // Only a removal that set files aside waits for the caller's record; any other is gone
    // already, and the caller drops its record with the rest at the end of its run.
    if (pending.empty()) {
      removed.push_back(lp);
      return;
    }
    if (Error e = kelt_libs::util::SettleByRecord(params.OnUninstalled(lp), pending)) {
      issues += Sprintf("failed to uninstall %s: its record could not be dropped: %v\n", ref, e);
      return;
    }
    removed.push_back(lp);
  };
  auto [rec, err] =
      vask_->UninstallPackage(cache, id, version, params.IncludeDeps, params.Force, await);
  if (err && entry != nullptr) {
    if (auto cached = cachedVersionAt(cache, *entry); cached && *cached != entry->Version) {
      if (holdsVersion(installed, id, *cached)) {
        // Another version took the folder (a shared `dir`, or one version at a time): the
        // copy there is that version's, and only this stale record goes.
        kelt_libs::logger::Log(
            "%s %s was replaced by %s %s at %s; its record is dropped and the folder stays", id,
            entry->Version, id, *cached, entry->Path);
        removed.push_back(*entry);
        return;
      }
      // The database's version text may differ from the library's record of the same copy
      // (edited by hand, or unreadable): the library still removes the copy in that folder,
      // and its record loses the entry.
      auto [again, aerr] =
          vask_->UninstallPackage(cache, id, *cached, params.IncludeDeps, params.Force, await);
      if (!aerr) {
        done(*entry);
        return;
      }
    }
  }
  if (!err) {
    if (rec) {
      LocalPackage lp = localFromRecord(*rec);
      if (entry != nullptr) lp.PackageType = entry->PackageType;
      done(lp);
    }
    return;
  }
  LogError("VASK uninstall error for %s: %s", ref, err);
  // A copy the library holds (or whose record cannot be read) is the library's to remove:
  // its failure is the removal's, and the package stays whole. Only a copy it has no record
  // of goes by the fallback.
  VaskLocalInfo info;
  bool fallback = entry != nullptr;
  if (fallback) {
    Error ierr;
    std::tie(info, ierr) = vask_->ReadLocalInfo(cache);
    fallback = !ierr && !Recorded(info, *entry, id, version);
  }
  if (!fallback) {
    issues += Sprintf("failed to uninstall %s: %v\n", ref, err);
  } else if (Error e = tryAnotherUninstall(*entry, cache, installed, info)) {
    issues += Sprintf("%v\n", e);
  } else {
    removed.push_back(*entry);
  }
}

std::pair<std::vector<LocalPackage>, Error> KeltEngine::UninstallPackages(
    const EngineParams& params) {
  // The library's uninstall and its record work on the configured cache.
  auto [cache, cerr] = cacheFolder();
  if (cerr) return {{}, cerr};

  // The caller's list, else the database as read: only looked at, never copied.
  std::shared_ptr<const std::vector<LocalPackage>> read;
  if (!params.LocalPkgs) {
    auto [shared, err] = util_->ReadLocalsShared();
    if (err) return {{}, Errorf("error reading local packages: %w", err)};
    read = std::move(shared);
  }
  const std::vector<LocalPackage>& installed = params.LocalPkgs ? *params.LocalPkgs : *read;

  std::vector<LocalPackage> removed;
  std::string issues;
  bool stopped = false;
  for (const auto& ref : params.Refs) {
    if (cancelled()) {
      stopped = true;
      break;
    }
    auto parts = kelt_core::metadata::strutil::Split(ref, '/');
    const std::string id(parts[0]);
    const std::string version = parts.size() > 1 ? std::string(parts[1]) : "";
    if (id.empty()) {
      // What was removed before stays reported.
      Error bad = Errorf("invalid ref: %s", ref);
      return {removed, Error::Wrap(issues + bad.Message(), bad)};
    }
    uninstallRef(id, version, ref, params, installed, cache, removed, issues);
  }
  if (stopped) {
    issues += ErrCancelled().Message();
    return {removed, Error::Wrap(issues, ErrCancelled())};
  }
  if (issues.empty()) return {removed, Error()};
  return {removed, Error::New(issues)};
}

}  // namespace kelt::kelt_engines::kelt_engine
