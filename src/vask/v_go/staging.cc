#include "vask/v_go/staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "base/format.h"
#include "base/fs.h"
#include "base/path.h"
#include "vask/v_go/remove_tree.h"
#include "vask/v_go/rename.h"
#include "vask/v_go/unpack.h"
#include "vask/v_go/unpack_paths.h"

namespace kelt::vask::v_go {

namespace {

// A fresh folder is made under this name and renamed to kStagingPrefix once it is locked, so
// that no cleaner ever sees an unlocked folder that is still in use.
constexpr char kFreshPrefix[] = ".kelt-unpacking-";
constexpr char kLockEnding[] = ".lock";

// The lock file of the staging folder `folder` (its path, of kStagingPrefix).
std::string LockFileOf(const std::string& folder) { return folder + kLockEnding; }

bool EndsWith(const std::string& s, const char* end) {
  const size_t n = std::strlen(end);
  return s.size() >= n && s.compare(s.size() - n, n, end) == 0;
}

// The mark of a kept staging folder: an empty file inside it named after the folder's own
// random suffix, so that no archive entry can take its name by chance or on purpose. Empty,
// so that it can be made on a full disk too.
std::string KeptMark(const std::string& folder) {
  return ".kelt-kept-" + folder.substr(std::min(folder.size(), sizeof kStagingPrefix - 1));
}

}  // namespace

std::string randomSuffix() {
  unsigned char b[8];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {  // no entropy source: fall back to something unique enough per process
      unsigned long long v = static_cast<unsigned long long>(::getpid()) ^
                             reinterpret_cast<uintptr_t>(&got) ^ static_cast<unsigned>(clock());
      for (size_t i = got; i < sizeof b; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
      break;
    }
    got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) out += {kHex[c >> 4], kHex[c & 15]};
  return out;
}

namespace {

// The process umask, read without changing it (umask(2) would race with other threads).
mode_t CurrentUmask() {
  static const mode_t mask = [] {
    mode_t m = 022;
    if (FILE* f = std::fopen("/proc/self/status", "re")) {
      char line[256];
      while (std::fgets(line, sizeof line, f)) {
        unsigned v;
        if (std::sscanf(line, "Umask: %o", &v) == 1) {
          m = static_cast<mode_t>(v);
          break;
        }
      }
      std::fclose(f);
    }
    return m;
  }();
  return mask;
}

std::vector<std::string> Names(int dirfd) {
  std::vector<std::string> out;
  (void)ReadFolderNames(dirfd, out);
  return out;
}

}  // namespace

namespace {

// What a staging folder's lock says of its owner.
enum class Holder { kLive, kGone, kUnknown };

// The lock file of the folder `name` in `dfd`, locked: the owner is gone. Without a lock file
// (a folder of an earlier version), the folder's own lock tells, where the file system has it.
Holder Owner(int dfd, const std::string& name, int folder, Fd& held) {
  const bool fresh = name.rfind(kFreshPrefix, 0) == 0;
  const std::string suffix =
      name.substr(fresh ? sizeof kFreshPrefix - 1 : sizeof kStagingPrefix - 1);
  const std::string lock = std::string(kStagingPrefix) + suffix + kLockEnding;
  held.reset(::openat(dfd, lock.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!held.valid() && errno != ENOENT) return Holder::kUnknown;
  const int fd = held.valid() ? held.get() : folder;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Holder::kGone;
  if (errno == EWOULDBLOCK) return Holder::kLive;
  // A folder without a lock file whose own lock the file system refuses (an NFS client locks
  // no folder): no process holds it, since none can stage there without the lock.
  return held.valid() ? Holder::kUnknown : Holder::kGone;
}

}  // namespace

// Removes the staging folders in `dir` that nobody holds any longer, and the lock files left
// without a folder.
Leftover RemoveStale(const std::string& dir) {
  Leftover all;
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd.valid()) return all;
  std::vector<std::string> locks;
  for (const std::string& name : Names(dfd.get())) {
    // A fresh folder is locked by its maker from just after it is made until it takes its
    // staging name; one whose maker was killed before that holds nothing.
    const bool fresh = name.rfind(kFreshPrefix, 0) == 0;
    if (!fresh && name.rfind(kStagingPrefix, 0) != 0) continue;
    if (!fresh && EndsWith(name, kLockEnding)) {
      locks.push_back(name);
      continue;
    }
    Fd fd(::openat(dfd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) continue;
    Fd lock;
    struct stat held, now;
    if (Owner(dfd.get(), name, fd.get(), lock) == Holder::kGone && ::fstat(fd.get(), &held) == 0 &&
        ::fstatat(dfd.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_ino == now.st_ino && held.st_dev == now.st_dev) {
      // A kept folder is its owner's to recover; any other is deleted while this process holds
      // its lock, so no other collector races with it.
      if (fresh) {
        (void)::unlinkat(dfd.get(), name.c_str(), AT_REMOVEDIR);  // only an empty one goes
        continue;
      }
      struct stat mark;
      if (::fstatat(fd.get(), KeptMark(name).c_str(), &mark, AT_SYMLINK_NOFOLLOW) == 0) continue;
      Leftover left = DeleteTree(path::Join(dir, name));
      if (left && !all) all = std::move(left);
    }
  }
  // A lock file whose folder is gone and whose owner too: it goes while held, and an owner
  // that locks it after sees it removed (no names left) and takes another.
  for (const std::string& name : locks) {
    const std::string folder = name.substr(0, name.size() - (sizeof kLockEnding - 1));
    const std::string freshName = kFreshPrefix + folder.substr(sizeof kStagingPrefix - 1);
    Fd fd(::openat(dfd.get(), name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!fd.valid() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (::fstatat(dfd.get(), folder.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ||
        ::fstatat(dfd.get(), freshName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      continue;  // its folder stays (kept, or not all deleted)
    (void)::unlinkat(dfd.get(), name.c_str(), 0);
  }
  return all;
}

void RemoveStaleDownloads(const std::string& dir) {
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd.valid()) return;
  const std::string prefix = std::string(kStagingPrefix) + "new-";
  for (const std::string& name : Names(dfd.get())) {
    struct stat st;
    if (name.rfind(prefix, 0) == 0 &&
        ::fstatat(dfd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      (void)::unlinkat(dfd.get(), name.c_str(), 0);
  }
}

namespace {

Error Refused(const std::string& who, const std::string& dest, const std::string& rel,
              const char* what) {
  return Errorf("%s %s: %s", who, path::Join(dest, rel), what);
}

// The walk over the staged tree.
class Walker {
 public:
  Walker(const std::string& who, const std::string& dest, const std::string& root, bool is_cache,
         std::vector<std::string> owned)
      : who_(who), dest_(dest), root_(root), is_cache_(is_cache), owned_(std::move(owned)) {}

  // `inside`: the folder is the owned entry or below it (or nothing is owned).
  Error Folder(int dirfd, const std::string& real, const std::string& rel, int depth, bool inside) {
    if (depth > 4096) return Refused(who_, dest_, rel, "illegal file path");
    for (const std::string& name : Names(dirfd)) {
      const std::string child = rel.empty() ? name : rel + "/" + name;
      if (depth == 0 && is_cache_ && isReservedCacheName(name))
        return Refused(who_, dest_, child, "illegal file path");
      struct stat st;
      if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return PathError("lstat", path::Join(dest_, child), errno);
      // Outside the owned entry only the folders on the way to it.
      const size_t d = static_cast<size_t>(depth);
      const bool owned = inside || (name == owned_[d] && d + 1 == owned_.size());
      if (!inside && (name != owned_[d] || (!owned && !S_ISDIR(st.st_mode))))
        return Refused(who_, dest_, child, "illegal file path");
      // The package's own folder is a folder, never a link to one.
      if (!inside && owned && S_ISLNK(st.st_mode))
        return Refused(who_, dest_, child, "illegal file type");
      ++entries_;
      if (S_ISREG(st.st_mode)) {
        // Every file is counted by its inode: a cache may still give one name of a linked
        // file the count of one, and the names the tree holds must be counted all the same.
        auto [it, fresh] = files_.try_emplace(st.st_ino);
        LinkCount& n = it->second;
        ++n.seen;
        if (st.st_nlink > n.has) n.has = st.st_nlink;
        if (st.st_nlink > 1 && n.shown.empty()) n.shown = child;
        (void)fresh;
      }
      if (S_ISLNK(st.st_mode)) {
        char buf[PATH_MAX];
        ssize_t n = ::readlinkat(dirfd, name.c_str(), buf, sizeof buf);
        if (n < 0 || static_cast<size_t>(n) >= sizeof buf)
          return Refused(who_, dest_, child, "illegal file path");
        const std::string target(buf, static_cast<size_t>(n));
        if (!linkTargetWithin(root_, real, target))
          return Refused(who_, dest_, child, LinkRefusal(target).c_str());
      } else if (S_ISREG(st.st_mode)) {
        if ((st.st_mode & 07000) && ::fchmodat(dirfd, name.c_str(), st.st_mode & 0777, 0) != 0)
          return PathError("chmod", path::Join(dest_, child), errno);
      } else if (S_ISDIR(st.st_mode)) {
        // Permission bits only, and always enough for the owner to fill and remove it.
        mode_t want = (st.st_mode & 0777) | 0700;
        if ((st.st_mode & 07777) != want && ::fchmodat(dirfd, name.c_str(), want, 0) != 0)
          return PathError("chmod", path::Join(dest_, child), errno);
        Fd sub(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub.valid()) return PathError("open", path::Join(dest_, child), errno);
        if (Error e = Folder(sub.get(), real + "/" + name, child, depth + 1, owned)) return e;
      } else {
        return Refused(who_, dest_, child, "illegal file type");
      }
    }
    return Error();
  }

  // A file with more names than the tree holds is linked to something outside it. The count
  // that says so is asked of the file system itself before a refusal (a FUSE or NFS client
  // may hold it stale from before the links were made).
  Error HardLinks() const {
    for (const auto& [ino, n] : files_) {
      if (n.seen >= n.has) continue;
      struct statx fresh;
      const std::string at = path::Join(root_, n.shown);
      if (::statx(AT_FDCWD, at.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC, STATX_NLINK,
                  &fresh) != 0)
        return PathError("lstat", path::Join(dest_, n.shown), errno);
      if (n.seen < fresh.stx_nlink) return Refused(who_, dest_, n.shown, "illegal file path");
    }
    return Error();
  }

  uint64_t Entries() const { return entries_; }

 private:
  // One file of the tree (all on one file system): the names it says it has, the names the
  // walk found, and one of them.
  struct LinkCount {
    nlink_t has = 0, seen = 0;
    std::string shown;
  };
  const std::string& who_;
  const std::string& dest_;
  const std::string& root_;
  bool is_cache_;
  std::vector<std::string> owned_;  // the owned path, element by element
  std::unordered_map<ino_t, LinkCount> files_;
  uint64_t entries_ = 0;
};

// Moves the entry `name` of `src` to the same name in `dst`: folders are merged, other
// entries replaced.
Error Move(int src, int dst, const std::string& name, const std::string& shown) {
  struct stat d, s;
  if (::fstatat(dst, name.c_str(), &d, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return PathError("lstat", shown, errno);
    if (::renameat(src, name.c_str(), dst, name.c_str()) != 0)
      return PathError("rename", shown, errno);
    return Error();
  }
  if (::fstatat(src, name.c_str(), &s, AT_SYMLINK_NOFOLLOW) != 0)
    return PathError("lstat", shown, errno);
  if (S_ISDIR(d.st_mode) && S_ISDIR(s.st_mode)) {
    Fd from(::openat(src, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!from.valid()) return PathError("open", shown, errno);
    Fd to(::openat(dst, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!to.valid()) return PathError("open", shown, errno);
    for (const std::string& n : Names(from.get())) {
      if (Error e = Move(from.get(), to.get(), n, shown + "/" + n)) return e;
    }
    return Error();
  }
  if (S_ISDIR(d.st_mode)) {
    // A folder is replaced by a file only when it is empty, as tar would do it.
    if (::unlinkat(dst, name.c_str(), AT_REMOVEDIR) != 0) return PathError("remove", shown, errno);
  } else if (S_ISDIR(s.st_mode)) {
    if (::unlinkat(dst, name.c_str(), 0) != 0) return PathError("remove", shown, errno);
  }
  if (::renameat(src, name.c_str(), dst, name.c_str()) != 0)
    return PathError("rename", shown, errno);
  return Error();
}

}  // namespace

bool isReservedCacheName(const std::string& name) {
  return name == "local.json" || name == "local.lock" || name == "apack-link.json" ||
         name.rfind("local.json.tmp", 0) == 0 || name.rfind("local.json.intent", 0) == 0 ||
         name.rfind(".kelt-unpack", 0) == 0;
}

std::pair<Staging, Error> Staging::Create(const std::string& dest, const std::string& cacheFolder) {
  std::string base = dest;
  struct stat st;
  // A package's folder in the archive cache is never a link: a replacement through it would
  // replace what it points to.
  if (::lstat(dest.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    const std::string cache = realPathOr(cacheFolder);
    if (!cacheFolder.empty() && realPathOr(dest) != cache &&
        path::IsWithin(cache, realPathOr(path::Dir(path::Clean(dest)))))
      return {Staging(), Errorf("%s is a symbolic link, which no package's folder may be; "
                                "nothing is unpacked through it",
                                dest)};
  }
  if (::stat(dest.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return {Staging(), PathError("mkdir", dest, ENOTDIR)};
    // A folder its owner made read-only is replaced from beside it.
    if (::access(dest.c_str(), W_OK) != 0 && errno == EACCES) base = path::Dir(path::Clean(dest));
  } else if (errno == ENOENT) {
    base = path::Dir(path::Clean(dest));
    if (Error e = fs::MkdirAll(base, 0755)) return {Staging(), e};
  } else {
    return {Staging(), PathError("stat", dest, errno)};
  }
  (void)RemoveStale(base);

  for (int attempt = 0;; ++attempt) {
    const std::string suffix = randomSuffix();
    const std::string fresh = path::Join(base, kFreshPrefix + suffix);
    const std::string locked = path::Join(base, kStagingPrefix + suffix);
    Staging s;
    // The lock comes first: no collector ever finds the folder without a held lock file.
    s.lockFile_ = LockFileOf(locked);
    s.lock_.reset(
        ::open(s.lockFile_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!s.lock_.valid()) {
      const int err = errno;
      s.lockFile_.clear();
      if (err == EEXIST && attempt < 8) continue;
      return {Staging(), PathError("create", LockFileOf(locked), err)};
    }
    if (::flock(s.lock_.get(), LOCK_EX) != 0) {
      const int err = errno;
      return {Staging(), LockError(s.lockFile_, err)};
    }
    // A collector that took the lock file for an orphan between its making and its lock has
    // removed it: another name.
    struct stat ls;
    if (::fstat(s.lock_.get(), &ls) != 0 || ls.st_nlink == 0) {
      s.lockFile_.clear();
      if (attempt < 8) continue;
      return {Staging(), Errorf("cannot lock a staging folder in %s", base)};
    }
    if (::mkdir(fresh.c_str(), 0700) != 0) {
      if (errno == EEXIST && attempt < 8) continue;
      return {Staging(), PathError("mkdir", fresh, errno)};
    }
    s.fd_.reset(::open(fresh.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!s.fd_.valid()) {
      int err = errno;
      ::rmdir(fresh.c_str());
      if (err == ENOENT && attempt < 8) continue;
      return {Staging(), PathError("open", fresh, err)};
    }
    // The folder's own lock too, where the file system gives it, for collectors of earlier
    // versions that know no lock file.
    (void)::flock(s.fd_.get(), LOCK_EX | LOCK_NB);
    if (Error e = MoveToFresh(fresh, locked)) {
      ::rmdir(fresh.c_str());
      if ((e.Is(ErrExist()) || e.Is(ErrNotExist())) && attempt < 8) continue;
      return {Staging(), e};
    }
    s.root_ = realPathOr(locked);
    return {std::move(s), Error()};
  }
}

Staging::Staging(Staging&& other) noexcept
    : root_(std::exchange(other.root_, {})),
      fd_(std::move(other.fd_)),
      lockFile_(std::exchange(other.lockFile_, {})),
      lock_(std::move(other.lock_)) {}

Staging& Staging::operator=(Staging&& other) noexcept {
  if (this != &other) {
    Release();
    root_ = std::exchange(other.root_, {});
    fd_ = std::move(other.fd_);
    lockFile_ = std::exchange(other.lockFile_, {});
    lock_ = std::move(other.lock_);
  }
  return *this;
}

Staging::~Staging() { Release(); }

Leftover Staging::Remove() {
  // Removed while still locked, so no cleaner races with it; the lock file goes after it.
  Leftover left;
  if (!root_.empty()) left = DeleteTree(root_);
  root_.clear();
  fd_.reset();
  DropLock();
  return left;
}

void Staging::DropLock() {
  if (!lockFile_.empty()) (void)::unlink(lockFile_.c_str());
  lockFile_.clear();
  lock_.reset();
}

void Staging::Release() { (void)Remove(); }

Error Staging::Keep() {
  Error err;
  if (fd_.valid()) err = MarkKept();
  root_.clear();
  fd_.reset();
  DropLock();
  return err;
}

Error Staging::Check(const std::string& who, const std::string& dest, bool is_cache,
                     const std::string& owned, uint64_t* entries) {
  std::vector<std::string> parts;
  for (size_t at = 0; at < owned.size();) {
    size_t end = std::min(owned.find('/', at), owned.size());
    if (end > at) parts.push_back(owned.substr(at, end - at));
    at = end + 1;
  }
  const bool whole = parts.empty();
  Walker w(who, dest, root_, is_cache, std::move(parts));
  if (Error e = w.Folder(fd_.get(), root_, "", 0, whole)) return e;
  if (entries) *entries = w.Entries();
  return w.HardLinks();
}

Error Staging::MarkKept() {
  if (!fd_.valid()) return Error::New("no staging folder to mark");
  const std::string mark = KeptMark(path::Base(root_));
  Fd m(::openat(fd_.get(), mark.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!m.valid()) return PathError("create", path::Join(root_, mark), errno);
  return Error();
}

Error Staging::Unmark() {
  if (!fd_.valid()) return Error::New("no staging folder to unmark");
  const std::string mark = KeptMark(path::Base(root_));
  if (::unlinkat(fd_.get(), mark.c_str(), 0) != 0 && errno != ENOENT)
    return PathError("remove", path::Join(root_, mark), errno);
  return Error();
}

Leftover RemoveKept(const std::string& folder) {
  const std::string name = path::Base(folder);
  if (name.rfind(kStagingPrefix, 0) != 0)
    return {1, folder, Errorf("%s: no staging folder", folder)};
  Leftover left = DeleteTree(folder);
  if (!left) {
    // Its lock file, once nobody holds it.
    const std::string lock = LockFileOf(folder);
    Fd fd(::open(lock.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (fd.valid() && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) (void)::unlink(lock.c_str());
  }
  return left;
}

namespace {

// Makes the missing folders on the way to `rel` below `root`.
Error MakeParents(const std::string& root, const std::string& rel) {
  for (size_t at = rel.find('/'); at != std::string::npos; at = rel.find('/', at + 1)) {
    const std::string dir = path::Join(root, rel.substr(0, at));
    struct stat st;
    if (::lstat(dir.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Errorf("%s is no folder", dir);
      continue;
    }
    if (errno != ENOENT) return PathError("lstat", dir, errno);
    if (::mkdir(dir.c_str(), 0755) != 0) return PathError("mkdir", dir, errno);
  }
  return Error();
}

// Whether the folders on the way to `rel` below `root` are folders, none of them a link: a
// move never takes what a link leads to from outside.
Error NoLinkOnTheWay(const std::string& root, const std::string& rel) {
  for (size_t at = rel.find('/'); at != std::string::npos; at = rel.find('/', at + 1)) {
    const std::string dir = path::Join(root, rel.substr(0, at));
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return PathError("open", dir, errno);
  }
  return Error();
}

// Moves `rel` from below `from` to below `to`, where nothing is at that path yet.
Error MoveBelow(const std::string& from, const std::string& to, const std::string& rel) {
  const std::string src = path::Join(from, rel), dst = path::Join(to, rel);
  if (Error e = NoLinkOnTheWay(from, rel)) return e;
  if (Error e = MakeParents(to, rel)) return e;
  struct stat st;
  if (::lstat(dst.c_str(), &st) == 0) return Errorf("%s is in the way", dst);
  if (::rename(src.c_str(), dst.c_str()) != 0) return PathError("rename", src, errno);
  return Error();
}

// Moves each `carry` folder of the content at `place` into the new content at `into`.
Error CarryInto(const std::string& place, const std::string& into,
                const std::vector<std::string>& carry) {
  for (const std::string& rel : carry) {
    struct stat st;
    if (::lstat(path::Join(place, rel).c_str(), &st) != 0) continue;  // nothing to keep
    if (Error e = MoveBelow(place, into, rel))
      return Errorf("cannot keep %s in the new copy: %v", path::Join(place, rel), e);
    replacementStep("carried");
  }
  return Error();
}

}  // namespace

Error CarryBack(const std::string& place, const std::string& aside,
                const std::vector<std::string>& carry) {
  if (carry.empty()) return Error();
  std::vector<std::string> copies;
  if (Fd dir(::open(aside.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.valid())
    (void)ReadFolderNames(dir.get(), copies);
  for (const std::string& rel : carry) {
    struct stat st;
    if (::lstat(path::Join(place, rel).c_str(), &st) == 0) continue;
    for (const std::string& copy : copies) {
      const std::string from = path::Join(aside, copy);
      if (::lstat(path::Join(from, rel).c_str(), &st) != 0) continue;
      if (Error e = MoveBelow(from, place, rel))
        return Errorf("cannot put %s back: %v", path::Join(place, rel), e);
      break;
    }
  }
  return Error();
}

Error MarkCopy(const std::string& folder, const std::string& mark) {
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0) return PathError("lstat", folder, errno);
  if (!S_ISDIR(st.st_mode)) return Errorf("%s is no folder", folder);
  return WritableWhile(folder, [&] {
    const std::string file = path::Join(folder, mark);
    Fd m(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!m.valid()) return PathError("create", file, errno);
    if (::fsync(m.get()) != 0) return PathError("fsync", file, errno);
    if (Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.valid())
      (void)::fsync(dir.get());
    return Error();
  });
}

Error UnmarkCopy(const std::string& folder, const std::string& mark) {
  if (mark.empty()) return Error();
  const std::string file = path::Join(folder, mark);
  struct stat st;
  if (::lstat(file.c_str(), &st) != 0)
    return errno == ENOENT ? Error() : PathError("lstat", file, errno);
  return WritableWhile(folder, [&] {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return PathError("remove", file, errno);
    return Error();
  });
}

bool CopyMarked(const std::string& folder, const std::string& mark) {
  struct stat st;
  return !mark.empty() && ::lstat(path::Join(folder, mark).c_str(), &st) == 0;
}

std::pair<std::optional<SwapBegun>, Error> BeginSwap(const std::string& place) {
  SwapBegun begun;
  if (::lstat(place.c_str(), &begun.old) != 0)
    return {std::nullopt, PathError("lstat", place, errno)};
  auto [aside, err] = Staging::Create(path::Dir(place));
  if (err) return {std::nullopt, err};
  begun.aside = std::move(aside);
  return {std::move(begun), Error()};
}

Error SwapInto(const std::string& from, const std::string& place, SwapBegun begun,
               SwapWatch* watch) {
  const struct stat& old = begun.old;
  Staging& aside = begun.aside;
  const std::string mark = watch ? watch->mark : "";
  if (watch) {
    if (Error e = aside.MarkKept()) return e;
    if (!mark.empty())
      if (Error e = MarkCopy(place, mark))
        return Errorf("cannot mark %s before it is replaced: %v; it is left as it was", place, e);
  }
  // Where the swap is not made, the old copy loses its mark again.
  auto unmarked = [&](Error e) {
    if (Error u = UnmarkCopy(place, mark)) return Errorf("%v; %v", e, u);
    return e;
  };
  const std::string swapped = path::Join(aside.Root(), "swapped");
  if (::rename(from.c_str(), swapped.c_str()) != 0)
    return unmarked(PathError("rename", from, errno));
  // Only under an intent, which says what moved: a kill meanwhile is put right from it.
  const std::vector<std::string> none;
  const std::vector<std::string>& carry = watch ? watch->carry : none;
  if (Error e = CarryInto(place, swapped, carry)) {
    if (Error back = CarryBack(place, aside.Root(), carry)) {
      // What could not go back is another package's: its folder stays, never collected.
      (void)aside.Keep();
      return Errorf("%v; %v; it stays in %s", e, back, path::Dir(swapped));
    }
    return unmarked(Errorf("%v; %s is left as it was", e, place));
  }
  if (Error e = SwapPlaces(swapped, place, aside.Root())) {
    struct stat now;
    const bool oldAside = mark.empty() ? ::lstat(swapped.c_str(), &now) == 0 &&
                                             now.st_dev == old.st_dev && now.st_ino == old.st_ino
                                       : CopyMarked(swapped, mark);
    if (oldAside) {
      // The previous content could not be put back: it stays aside, never collected, and the
      // watcher's intent (or, without one, the owner) takes it from there.
      if (watch) {
        watch->aside = std::move(aside);
      } else {
        (void)aside.Keep();
      }
      return Errorf("cannot replace %s: %v", place, e);
    }
    if (Error back = CarryBack(place, aside.Root(), carry)) {
      (void)aside.Keep();
      return Errorf("cannot replace %s: %v; %v; it stays in %s", place, e, back, aside.Root());
    }
    (void)::rename(swapped.c_str(), from.c_str());
    return unmarked(Errorf("cannot replace %s: %v; it is left as it was", place, e));
  }
  replacementStep("swapped");
  if (watch) watch->aside = std::move(aside);
  return Error();
}

Error Staging::SwapWhole(const std::string& place, SwapBegun begun, SwapWatch* watch) {
  ::fchmod(fd_.get(), 0755 & ~CurrentUmask());
  if (Error e = SwapInto(root_, place, std::move(begun), watch)) {
    ::fchmod(fd_.get(), 0700);
    return e;
  }
  root_.clear();
  return Error();
}

Error SwapStaged(StagedSwap& staged, SwapBegun begun, SwapWatch* watch) {
  if (staged.whole) return staged.stage.SwapWhole(staged.place, std::move(begun), watch);
  // An entry of the folder changes places: the folder may be read-only, as its owner made it.
  return WritableWhile(staged.dest, [&] {
    return SwapInto(staged.from, staged.place, std::move(begun), watch);
  });
}

namespace {

// A swap with no intent to note it: both steps at once.
Error SwapUnwatched(const std::string& place, const std::function<Error(SwapBegun)>& swap) {
  auto [begun, err] = BeginSwap(place);
  if (err) return err;
  return swap(std::move(*begun));
}

}  // namespace

Error Staging::Commit(const std::string& dest, StageMode mode, const std::string& last,
                      std::optional<StagedSwap>* leave) {
  struct stat st;
  if (::stat(dest.c_str(), &st) != 0) {
    if (errno != ENOENT) return PathError("stat", dest, errno);
    // The whole tree becomes the destination at once.
    ::fchmod(fd_.get(), 0755 & ~CurrentUmask());
    if (::rename(root_.c_str(), dest.c_str()) == 0) {
      root_.clear();
      return Error();
    }
    if (errno != EEXIST && errno != ENOTEMPTY) return PathError("rename", dest, errno);
    // Someone made the destination meanwhile: fill it entry by entry.
  } else if (mode == StageMode::kReplace && last.empty()) {
    // The destination and the tree change places in one step.
    if (!leave) {
      const std::string place = realPathOr(dest);
      return SwapUnwatched(place, [&](SwapBegun b) { return SwapWhole(place, std::move(b), nullptr); });
    }
    const std::string from = root_;
    leave->emplace(StagedSwap{std::move(*this), from, realPathOr(dest), dest, true, {}});
    return Error();
  }
  Fd dfd(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd.valid()) return PathError("open", dest, errno);
  std::vector<std::string> names = Names(fd_.get());
  std::stable_partition(names.begin(), names.end(), [&](const auto& n) { return n != last; });
  const auto moves = [&] {
    for (const std::string& n : names) {
      struct stat there;
      Error err;
      if (mode == StageMode::kReplace && n == last &&
          ::fstatat(dfd.get(), n.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
        const std::string from = path::Join(root_, n);
        const std::string place = path::Join(realPathOr(dest), n);
        if (!leave) {
          err = SwapUnwatched(
              place, [&](SwapBegun b) { return SwapInto(from, place, std::move(b), nullptr); });
        } else {
          // `last` comes after every other entry: nothing of the tree is left to move.
          leave->emplace(StagedSwap{std::move(*this), from, place, dest, false, {}});
          return Error();
        }
      } else {
        err = Move(fd_.get(), dfd.get(), n, path::Join(dest, n));
      }
      if (err) return err;
    }
    return Error();
  };
  // What replaces a copy whole may enter the folder that holds it, read-only as its owner
  // made it.
  return mode == StageMode::kReplace ? WritableWhile(dest, moves) : moves();
}

}  // namespace kelt::vask::v_go
