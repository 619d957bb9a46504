#include "vask/v_go/uninstall.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <tuple>

#include "base/format.h"
#include "base/fs.h"
#include "base/path.h"
#include "vask/v_go/cache.h"
#include "vask/v_go/local_io.h"
#include "vask/v_go/mounts.h"
#include "vask/v_go/remove_tree.h"
#include "vask/v_go/staging.h"
#include "vask/v_go/swap_intent.h"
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

// Sets the mode of the folder `p`, which must still be the one `st` describes (never
// through a link).
Error SetMode(const std::string& p, const struct stat& st, mode_t mode) {
  int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return PathError("open", p, errno);
  struct stat now;
  Error e;
  if (::fstat(fd, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
    e = Errorf("%s: replaced meanwhile", p);
  } else if (::fchmod(fd, mode) != 0) {
    e = PathError("chmod", p, errno);
  }
  ::close(fd);
  return e;
}

// A package folder that cannot be renamed aside is never deleted where it is: what a kill
// would leave of it there could pass for an installed copy.
Error NotMovable(const std::string& p, const std::string& why) {
  return Errorf("cannot remove %s: %s, so it cannot be moved aside; it is left whole", p, why);
}

// What a removal takes away goes first into a locked staging folder of the cache, by rename:
// a kill before the record is dropped leaves the package whole or wholly gone from where it
// was, never half-deleted there. The folder is deleted once the record is dropped; one left
// by a killed process, or whose content could not all be deleted, is collected later (by the
// next unpack or removal in the cache, and by the next operation that takes the core lock).
class Aside {
 public:
  explicit Aside(const std::string& cache) : cache_(cache) {}

  // Moves the resolved `target` (shown as `p`) aside. A folder that may not be removed is
  // refused; `stuck` is set when something that is ours to remove could not be moved.
  Error Take(const std::string& target, const std::string& p, bool& stuck) {
    if (target.empty()) return Error();
    if (Error e = checkRemovable(target, cache_)) return e;
    struct stat st;
    const bool folder = ::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (folder) {
      const std::string real = realPathOr(target);
      if (std::string m = MountWithin(real); !m.empty()) {
        stuck = true;
        return NotMovable(p, m == real ? "it is a mount point" : "it holds the mount point " + m);
      }
    }
    if (!staging_) {
      auto [s, err] = Staging::Create(cache_);
      if (err) {
        stuck = true;
        return err;
      }
      staging_ = std::move(s);
    }
    const std::string to = path::Join(staging_->Root(), std::to_string(taken_.size()));
    int err = std::rename(target.c_str(), to.c_str()) == 0 ? 0 : errno;
    std::optional<mode_t> lifted;
    if ((err == EACCES || err == EPERM) && folder && st.st_uid == ::geteuid() &&
        !(st.st_mode & S_IWUSR)) {
      // A folder moves to another parent only when it is writable itself (its ".." changes):
      // one its owner made read-only is made writable for the move and gets its mode back
      // should it stay or be put back.
      const mode_t mode = st.st_mode & 07777;
      if (!SetMode(target, st, mode | S_IWUSR)) {
        err = std::rename(target.c_str(), to.c_str()) == 0 ? 0 : errno;
        if (err == 0) {
          lifted = mode;
        } else {
          (void)SetMode(target, st, mode);
        }
      }
    }
    if (err != 0) {
      stuck = true;
      if (err == EXDEV || err == EBUSY)
        return NotMovable(p, "it is a mount point or lies on another file system (" +
                                 PathError("rename", p, err).Message() + ")");
      return PathError("rename", p, err);
    }
    taken_.push_back({target, to, lifted});
    return Error();
  }

  // Whether `target` went aside with something taken.
  bool Took(const std::string& target) const {
    return std::any_of(taken_.begin(), taken_.end(),
                       [&](const Taken& t) { return path::IsWithin(t.from, target); });
  }

  // Puts back what was taken, newest first. What cannot be put back is never deleted: the
  // staging folder is then kept under a name no collection takes, and the error says where.
  Error Restore() {
    Error failed;
    for (auto it = taken_.rbegin(); it != taken_.rend(); ++it) {
      if (std::rename(it->to.c_str(), it->from.c_str()) != 0) {
        if (!failed) failed = PathError("rename", it->from, errno);
        continue;
      }
      struct stat st;
      if (it->mode && ::lstat(it->from.c_str(), &st) == 0) (void)SetMode(it->from, st, *it->mode);
    }
    taken_.clear();
    if (failed && staging_) {
      // Given up undeleted and marked first: should the rename below fail too, no collection
      // takes it under its staging name either.
      const std::string root = staging_->Root();
      const Error marked = staging_->Keep();
      staging_.reset();
      const std::string kept = path::Join(cache_, ".kelt-unpacked-kept-" + randomSuffix());
      if (std::rename(root.c_str(), kept.c_str()) == 0)
        return Errorf("%v: what was set aside is kept in %s", failed, kept);
      if (marked)
        return Errorf("%v: what was set aside is in %s (%v; move it away before kelt runs again)",
                      failed, root, marked);
      return Errorf("%v: what was set aside is kept in %s", failed, root);
    }
    staging_.reset();
    return failed;
  }

  // Deletes what was taken (`what` names it in the warning about anything that stays).
  void Drop(const std::string& what) {
    if (staging_) {
      if (Leftover left = staging_->Remove()) WarnOnStandardError(LeftoverWarning(left, what));
    }
    staging_.reset();
    taken_.clear();
  }

 private:
  std::string cache_;
  std::optional<Staging> staging_;
  struct Taken {
    std::string from, to;
    std::optional<mode_t> mode;  // the folder's own, when it was made writable to move
  };
  std::vector<Taken> taken_;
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

// Everything in `target` (the resolved `plan.folder`) but the other records' folders inside,
// in one step: a fresh folder that holds only those (each moved into it with one rename,
// under the removal's intent) changes places with it. A kill leaves the package whole, or the
// intent for the next reader to undo or finish; nothing is taken out entry by entry. `kept`
// gets the folders that stayed.
Error ClearAroundKept(const std::string& target, const RemovalPlan& plan, SwapIntent& intent,
                      std::vector<std::string>& kept) {
  if (std::string m = MountWithin(target); !m.empty())
    return NotMovable(plan.folder,
                      m == target ? "it is a mount point" : "it holds the mount point " + m);
  struct stat st;
  if (::lstat(target.c_str(), &st) != 0) return PathError("lstat", plan.folder, errno);
  if (!S_ISDIR(st.st_mode)) return Errorf("cannot remove %s: it is no folder", plan.folder);
  std::vector<std::string> carry;
  for (const auto& [folder, owner] : plan.kept) {
    if (!path::IsWithin(plan.folder, folder) || path::Clean(folder) == plan.folder) continue;
    const std::string rel = path::Clean(folder).substr(plan.folder.size() + 1);
    struct stat ks;
    if (::lstat(path::Join(target, rel).c_str(), &ks) != 0) continue;  // nothing to keep
    carry.push_back(rel);
    kept.push_back(folder);
  }
  auto [fresh, err] = Staging::Create(path::Dir(target));
  if (err) return err;
  // The folder that takes its place keeps its owner's access to it.
  const std::string around = path::Join(fresh.Root(), "kept");
  if (::mkdir(around.c_str(), 0700) != 0) return PathError("mkdir", around, errno);
  if (::chmod(around.c_str(), (st.st_mode & 0777) | S_IRWXU) != 0)
    return PathError("chmod", around, errno);
  if (Error e = intent.SwapIn(around, target, std::move(carry))) {
    kept.clear();
    return e;
  }
  return Error();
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

RemovalPlan PlanRemoval(const VaskLocalPackage& rec, const VaskLocalInfo& info,
                        const std::string& cacheFolder) {
  using Goes = RemovalPlan::Goes;
  RemovalPlan plan;
  plan.archive =
      !rec.DownloadFile.empty() &&
      std::none_of(info.Packages.begin(), info.Packages.end(), [&](const VaskLocalPackage& p) {
        return (p.Id != rec.Id || p.Version != rec.Version) && !p.DownloadFile.empty() &&
               path::Clean(p.DownloadFile) == path::Clean(rec.DownloadFile);
      });
  if (rec.InstallPath.empty()) return plan;
  const std::string cache = path::Clean(cacheFolder);
  const std::string install = path::Clean(rec.InstallPath);
  const bool inCache = path::IsWithin(cache, install) && install != cache;
  const FolderOwners inside = OthersInside(install, info, rec.Id, rec.Version);
  if (inside.empty()) {
    // A record installed straight into the cache keeps the cache: only its archive goes.
    if (install == cache) return plan;
    plan.goes = Goes::kFolder;
    plan.folder = install;
    if (inCache) {
      // The cache's direct child: a side-by-side copy goes with its version folder, unless
      // that folder holds another record's too.
      const std::string rel = install.substr(cache == "/" ? 1 : cache.size() + 1);
      const std::string top = path::Join(cache, rel.substr(0, rel.find('/')));
      if (OthersInside(top, info, rec.Id, rec.Version).empty()) plan.folder = top;
    }
    return plan;
  }
  const bool sharesFolder = std::any_of(inside.begin(), inside.end(),
                                        [&](const auto& other) { return other.first == install; });
  if (!sharesFolder && inCache && rec.Content.empty() && rec.ContentArray.empty()) {
    // Its folder holds other packages' folders: all of it goes but those.
    plan.goes = Goes::kAllButKept;
    plan.folder = install;
    plan.kept = inside;
    return plan;
  }
  plan.goes = Goes::kOwnContent;
  plan.folder = install;
  return plan;
}

std::pair<std::optional<VaskLocalPackage>, Error> removePackageWithLocalInfo(
    const std::string& cacheFolder, const std::string& id, const std::string& version,
    VaskLocalInfo& localInfo, const std::vector<std::string>& tags, PendingReplacements* pending) {
  auto found = findLocalPackageInInfo(id, version, localInfo, tags);
  if (!found) return {std::nullopt, Errorf("package %v could not be found", id)};
  const VaskLocalPackage rec = *found;
  const std::string cache = path::Clean(cacheFolder);
  const RemovalPlan plan = PlanRemoval(rec, localInfo, cache);

  // The archive is found before the folder moves (it may lie below it) and taken after it:
  // until the package's files are out of the way, everything of it stays.
  Error archiveErr;
  std::string archive;
  if (plan.archive) std::tie(archive, archiveErr) = ResolveInCache(rec.DownloadFile, cache);

  Aside aside(cache);
  std::vector<Error> folderErrs;
  bool stuck = false;
  std::vector<std::string> kept;
  std::unique_ptr<SwapIntent> around;  // the removal of the folder whole, or around others'
  std::string takenWhole;              // the folder that went aside under `around`
  switch (plan.goes) {
    case RemovalPlan::Goes::kFolder: {
      auto [target, rerr] = ResolveInCache(plan.folder, cache);
      struct stat st;
      if (!rerr && !target.empty() && ::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        // The folder goes aside whole under an intent, so that a kill before the records
        // drop it is put back, and one after is finished, by the next reader.
        // A folder that may not be removed is refused, and only that; one that is ours and
        // cannot move keeps the package whole.
        rerr = checkRemovable(target, cache);
        if (!rerr) {
          const std::string real = realPathOr(target);
          if (std::string m = MountWithin(real); !m.empty())
            rerr = NotMovable(plan.folder,
                              m == real ? "it is a mount point" : "it holds the mount point " + m);
          if (!rerr) {
            around = std::make_unique<SwapIntent>(cache, rec, pending != nullptr, true);
            rerr = around->TakeAway(target);
            if (rerr) around.reset();
            if (!rerr) takenWhole = target;
          }
          if (rerr) stuck = true;
        }
      } else if (!rerr) {
        rerr = aside.Take(target, plan.folder, stuck);
      }
      if (rerr) folderErrs.push_back(rerr);
      break;
    }
    case RemovalPlan::Goes::kOwnContent:
      TakeOwnContent(rec, cache, aside, folderErrs, stuck);
      break;
    case RemovalPlan::Goes::kAllButKept: {
      auto [target, rerr] = ResolveInCache(plan.folder, cache);
      if (!rerr && !target.empty()) {
        around = std::make_unique<SwapIntent>(cache, rec, pending != nullptr, true);
        rerr = ClearAroundKept(target, plan, *around, kept);
      }
      if (rerr) {
        folderErrs.push_back(rerr);
        stuck = true;
      }
      break;
    }
    case RemovalPlan::Goes::kArchiveOnly:
      break;
  }
  std::vector<Error> errs;
  if (archiveErr) errs.push_back(archiveErr);
  if (stuck) {
    // Files of the package that are ours to remove are still in place: it stays installed
    // and recorded, whole.
    if (around) {
      if (Error e = around->Undo()) errs.push_back(e);
      around.reset();
    }
    if (Error e = aside.Restore()) errs.push_back(e);
    errs.insert(errs.end(), folderErrs.begin(), folderErrs.end());
    return {std::nullopt, JoinSemicolon(errs)};
  }
  if (!archive.empty() && !aside.Took(archive) &&
      (takenWhole.empty() || !path::IsWithin(takenWhole, archive))) {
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
  auto drop = [&](VaskLocalInfo& info) { info.RemoveVersionedPackage(rec.Id, rec.Version); };
  auto [written, werr] = around ? around->Record(drop) : UpdateLocalInfo(cache, drop);
  if (werr) {
    errs.push_back(werr);
    if (around) {
      if (Error e = around->Undo()) errs.push_back(e);
    }
    if (Error e = aside.Restore()) errs.push_back(e);
    return {std::nullopt, JoinSemicolon(errs)};
  }
  localInfo.RemoveVersionedPackage(rec.Id, rec.Version);
  aside.Drop(rec.Id + " " + rec.Version);
  if (around) {
    // With `pending` the old files wait for the caller's record too.
    Settle(std::move(around), rec.Id + " " + rec.Version, {}, pending);
  }
  for (const std::string& k : kept) {
    std::string owner;
    for (const auto& [folder, who] : plan.kept)
      if (folder == k) owner = who;
    WarnOnStandardError(Sprintf("Kept %s, the folder of %s, inside the folder of %s %s", k, owner,
                                rec.Id, rec.Version));
  }
  if (!errs.empty()) return {std::nullopt, JoinSemicolon(errs)};
  return {rec, Error()};
}

Error RemoveUnrecordedCopy(const std::string& cacheFolder, const std::string& folder,
                           const std::string& archive) {
  const std::string cache = path::Clean(cacheFolder);
  std::string folderAt, archiveAt;
  if (!folder.empty()) {
    auto [at, err] = ResolveInCache(folder, cache);
    if (err) return Errorf("error removing folder %s: %w", folder, err);
    folderAt = at;
  }
  if (!archive.empty()) {
    auto [at, err] = ResolveInCache(archive, cache);
    if (err) return Errorf("error removing file %s: %w", archive, err);
    archiveAt = at;
  }
  Aside aside(cache);
  bool stuck = false;
  auto undo = [&](Error e) {
    if (Error r = aside.Restore()) return Error::Join(e, r);
    return e;
  };
  if (Error e = aside.Take(folderAt, folder, stuck))
    return undo(Errorf("error removing folder %s: %w", folder, e));
  if (!archiveAt.empty() && !aside.Took(archiveAt)) {
    struct stat st;
    Error e;
    if (::lstat(archiveAt.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      e = RemovePlain(archiveAt, archive);  // only an empty folder goes
    } else {
      e = aside.Take(archiveAt, archive, stuck);
    }
    if (e) return undo(Errorf("error removing file %s: %w", archive, e));
  }
  aside.Drop(folder.empty() ? archive : folder);
  return Error();
}

std::pair<std::optional<VaskLocalPackage>, Error> RemoveVersionedPackage(
    const std::string& cache, const std::string& id, const std::string& version,
    const std::vector<std::string>& tags, PendingReplacements* pending) {
  auto [info, err] = ReadLocalInfo(cache);
  if (err) return {std::nullopt, Errorf("cannot remove package %s %s: %v", id, version, err)};
  return removePackageWithLocalInfo(cache, id, version, info, tags, pending);
}

std::pair<std::optional<VaskLocalPackage>, Error> UninstallPackage(const std::string& cache,
                                                                   const std::string& pkgId,
                                                                   const std::string& version,
                                                                   bool includeDeps, bool force,
                                                                   PendingReplacements* pending) {
  if (includeDeps || !force) {
    return {std::nullopt,
            Errorf("non-forced package removal or total dependency uninstallation are currently "
                   "not supported. Cannot uninstall %s %s under these conditions",
                   pkgId, version)};
  }
  auto [rec, err] = RemoveVersionedPackage(cache, pkgId, version, {}, pending);
  if (err) return {std::nullopt, Errorf("could not uninstall %s %s: %v", pkgId, version, err)};
  return {rec, Error()};
}

}  // namespace kelt::vask::v_go
