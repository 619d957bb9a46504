#include "vask/v_go/uninstall.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <tuple>

#include "base/format.h"
#include "base/fs.h"
#include "base/path.h"
#include "vask/v_go/cache.h"
#include "vask/v_go/staging.h"
#include "vask/v_go/unpack_paths.h"

namespace kelt::vask::v_go {

namespace {

// Where `p` is on disk when its real parent folder lies inside the cache: that parent joined
// with its last element (a link there is taken itself, never what it points to). Empty when
// nothing is there.
std::pair<std::string, Error> ResolveInCache(const std::string& p, const std::string& cache) {
  const std::string clean = path::Clean(p);
  const std::string base = path::Base(clean);
  if (base == "." || base == ".." || base == "/" || !path::IsAbs(clean))
    return {"", Errorf("refusing to remove %s: outside the archive cache %s", p, cache)};
  const std::string parent = realPathOr(path::Dir(clean));
  struct stat st;
  if (::lstat(parent.c_str(), &st) != 0) return {"", Error()};  // nothing there to remove
  if (!path::IsWithin(realPathOr(cache), parent))
    return {"", Errorf("refusing to remove %s: outside the archive cache %s", p, cache)};
  const std::string target = path::Join(parent, base);
  if (::lstat(target.c_str(), &st) != 0) return {"", Error()};
  return {target, Error()};
}

// What a removal takes away goes first into a locked staging folder of the cache, by rename:
// a kill before the record is dropped leaves the package whole or wholly gone from where it
// was, never half-deleted there. The folder is deleted once the record is dropped; one left
// by a killed process is collected by the next unpack or removal in the cache.
class Aside {
 public:
  explicit Aside(const std::string& cache) : cache_(cache) {}

  // Moves the resolved `target` (shown as `p`) aside. A folder that may not be removed is
  // refused; `stuck` is set when something that is ours to remove could not be moved.
  Error Take(const std::string& target, const std::string& p, bool& stuck) {
    if (target.empty()) return Error();
    if (Error e = checkRemovable(target, cache_)) return e;
    if (!staging_) {
      auto [s, err] = Staging::Create(cache_);
      if (err) {
        stuck = true;
        return err;
      }
      staging_ = std::move(s);
    }
    const std::string to = path::Join(staging_->Root(), std::to_string(taken_.size()));
    if (std::rename(target.c_str(), to.c_str()) != 0) {
      stuck = true;
      return PathError("rename", p, errno);
    }
    taken_.push_back({target, to});
    return Error();
  }

  // Whether `target` went aside with something taken.
  bool Took(const std::string& target) const {
    return std::any_of(taken_.begin(), taken_.end(),
                       [&](const auto& t) { return path::IsWithin(t.first, target); });
  }

  // Puts back what was taken, newest first.
  void Restore() {
    for (auto it = taken_.rbegin(); it != taken_.rend(); ++it)
      (void)std::rename(it->second.c_str(), it->first.c_str());
    taken_.clear();
  }

  // Deletes what was taken (the staging folder removes itself with its content).
  void Drop() {
    staging_.reset();
    taken_.clear();
  }

 private:
  std::string cache_;
  std::optional<Staging> staging_;
  std::vector<std::pair<std::string, std::string>> taken_;  // from, to
};

// A plain removal of a file or an empty folder, for an archive "file" that is a folder.
Error RemovePlain(const std::string& target, const std::string& p) {
  if (std::remove(target.c_str()) != 0) return PathError("remove", p, errno);
  return Error();
}

// The record's own content inside a folder it shares: InstallPath/Content and the
// ContentArray entries, each strictly below its root.
void TakeOwnContent(const VaskLocalPackage& rec, const std::string& cache, Aside& aside,
                    std::vector<Error>& errs, bool& stuck) {
  auto take = [&](const std::string& p, const std::string& root) {
    if (stuck) return;
    if (!path::IsWithin(root, p) || path::Clean(p) == path::Clean(root)) {
      errs.push_back(Errorf("refusing to remove %s: outside %s", p, root));
      return;
    }
    auto [target, rerr] = ResolveInCache(p, cache);
    if (!rerr) rerr = aside.Take(target, p, stuck);
    if (rerr) errs.push_back(rerr);
  };
  if (!rec.Content.empty()) take(path::Join(rec.InstallPath, rec.Content), rec.InstallPath);
  for (const auto& entry : rec.ContentArray) {
    take(path::IsAbs(entry) ? entry : path::Join(rec.InstallPath, entry), cache);
  }
}

Error JoinSemicolon(const std::vector<Error>& errs) {
  std::string format;
  std::vector<FmtArg> args;
  for (const auto& e : errs) {
    if (!format.empty()) format += "; ";
    format += "%w";
    args.push_back(MakeFmtArg(e));
  }
  return VErrorf(format, args);
}

}  // namespace

std::pair<std::optional<VaskLocalPackage>, Error> removePackageWithLocalInfo(
    const std::string& id, const std::string& version, VaskLocalInfo& localInfo,
    const std::vector<std::string>& tags) {
  auto found = findLocalPackageInInfo(id, version, localInfo, tags);
  if (!found) return {std::nullopt, Errorf("package %v could not be found", id)};
  const VaskLocalPackage rec = *found;
  const std::string cache = path::Clean(GetDownloadCacheDirectory());

  bool shared = false;
  for (const auto& p : localInfo.Packages) {
    if (p.Id != rec.Id && p.InstallPath == rec.InstallPath) shared = true;
  }

  const std::string install = path::Clean(rec.InstallPath);
  std::string folder = install;
  if (path::IsWithin(cache, install) && install != cache) {
    // The cache's direct child: a side-by-side copy goes with its version folder.
    std::string rel = install.substr(cache == "/" ? 1 : cache.size() + 1);
    folder = path::Join(cache, rel.substr(0, rel.find('/')));
    if (holdsOtherInstall(folder, localInfo, rec.Id, rec.Version)) folder = install;
  }
  if (!shared && !rec.InstallPath.empty() &&
      holdsOtherInstall(folder, localInfo, rec.Id, rec.Version))
    shared = true;

  // The archive is found before the folder moves (it may lie below it) and taken after it:
  // until the package's files are out of the way, everything of it stays. An archive that
  // another copy's record names stays for that copy.
  Error archiveErr;
  std::string archive;
  const bool archiveUsed =
      std::any_of(localInfo.Packages.begin(), localInfo.Packages.end(), [&](const auto& p) {
        return (p.Id != rec.Id || p.Version != rec.Version) && !p.DownloadFile.empty() &&
               path::Clean(p.DownloadFile) == path::Clean(rec.DownloadFile);
      });
  if (!rec.DownloadFile.empty() && !archiveUsed)
    std::tie(archive, archiveErr) = ResolveInCache(rec.DownloadFile, cache);

  Aside aside(cache);
  std::vector<Error> folderErrs;
  bool stuck = false;
  if (shared) {
    TakeOwnContent(rec, cache, aside, folderErrs, stuck);
  } else if (install != cache && !rec.InstallPath.empty()) {
    // A record installed straight into the cache keeps the cache: only its archive goes.
    auto [target, rerr] = ResolveInCache(folder, cache);
    if (!rerr) rerr = aside.Take(target, folder, stuck);
    if (rerr) folderErrs.push_back(rerr);
  }
  std::vector<Error> errs;
  if (archiveErr) errs.push_back(archiveErr);
  if (stuck) {
    // Files of the package that are ours to remove are still in place: it stays installed
    // and recorded, whole.
    aside.Restore();
    errs.insert(errs.end(), folderErrs.begin(), folderErrs.end());
    return {std::nullopt, JoinSemicolon(errs)};
  }
  if (!archive.empty() && !aside.Took(archive)) {
    struct stat st;
    bool ignored = false;
    Error e;
    if (::lstat(archive.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      e = RemovePlain(archive, rec.DownloadFile);
    } else {
      e = aside.Take(archive, rec.DownloadFile, ignored);
    }
    if (e) errs.push_back(e);
  }
  errs.insert(errs.end(), folderErrs.begin(), folderErrs.end());

  // Under the lock, from the file as it is by then; only then are the files deleted. A record
  // that could not be dropped keeps the files it names.
  auto [written, werr] = UpdateLocalInfo(
      [&](VaskLocalInfo& info) { info.RemoveVersionedPackage(rec.Id, rec.Version); });
  if (werr) {
    aside.Restore();
    errs.push_back(werr);
    return {std::nullopt, JoinSemicolon(errs)};
  }
  localInfo.RemoveVersionedPackage(rec.Id, rec.Version);
  aside.Drop();
  if (!errs.empty()) return {std::nullopt, JoinSemicolon(errs)};
  return {rec, Error()};
}

std::pair<std::optional<VaskLocalPackage>, Error> RemoveVersionedPackage(
    const std::string& id, const std::string& version, const std::vector<std::string>& tags) {
  auto [info, err] = ReadLocalInfo();
  if (err) return {std::nullopt, Errorf("cannot remove package %s %s: %v", id, version, err)};
  return removePackageWithLocalInfo(id, version, info, tags);
}

std::pair<std::optional<VaskLocalPackage>, Error> UninstallPackage(const std::string& pkgId,
                                                                   const std::string& version,
                                                                   bool includeDeps, bool force) {
  if (includeDeps || !force) {
    return {std::nullopt,
            Errorf("non-forced package removal or total dependency uninstallation are currently "
                   "not supported. Cannot uninstall %s %s under these conditions",
                   pkgId, version)};
  }
  auto [rec, err] = RemoveVersionedPackage(pkgId, version, {});
  if (err) return {std::nullopt, Errorf("could not uninstall %s %s: %v", pkgId, version, err)};
  return {rec, Error()};
}

}  // namespace kelt::vask::v_go
