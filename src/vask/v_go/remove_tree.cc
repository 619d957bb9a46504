#include "vask/v_go/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/fd.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/record_memo.h"
#include "vask/v_go/mounts.h"

namespace kelt::vask::v_go {

namespace {

// A folder as it was seen: which one it is, and the mount it is reached through.
struct Node {
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
  MountId mnt;  // unknown without statx: then only the device is compared
};

// The entry `name` of `dirfd` (the folder itself when empty), never through a link.
int Look(int dirfd, const std::string& name, Node& n) {
  struct statx sx;
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (name.empty() ? AT_EMPTY_PATH : 0);
  if (::statx(dirfd, name.c_str(), flags, STATX_TYPE | STATX_MODE | STATX_INO | kStatxMountId,
              &sx) == 0) {
    n = {makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino, sx.stx_mode, MountIdOf(sx)};
    return 0;
  }
  if (errno != ENOSYS) return errno;
  struct stat st;
  if (::fstatat(dirfd, name.c_str(), &st, flags) != 0) return errno;
  n = {st.st_dev, st.st_ino, st.st_mode, MountId()};
  return 0;
}

bool Same(const Node& a, const Node& b) { return a.dev == b.dev && a.ino == b.ino; }

// Deletes a tree holding one descriptor for the folder it works in (and one for the root's
// parent), whatever its depth: a folder is entered from its parent, which is closed then,
// and the parent is reopened through ".." on the way back, checked to be the same folder. A
// folder moved away meanwhile ends the walk there; what stays is collected another time.
class Deleter {
 public:
  explicit Deleter(const Node& root) : root_(root) {}

  // Deletes the entry `base` of the open folder `parent` (shown as `shown`).
  void Run(int parent, const std::string& base, const std::string& shown) {
    parent_ = parent;
    Visit(base, shown);
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      if (top.next < top.names.size()) {
        const std::string name = top.names[top.next++];
        Visit(name, top.shown + "/" + name);
        continue;
      }
      Frame done = std::move(stack_.back());
      stack_.pop_back();
      if (!Up()) {
        // The way back is lost: this folder and those above it stay.
        Left(done.shown, Errorf("%s: moved while it was deleted, left", done.shown));
        left_.count += stack_.size();
        stack_.clear();
        break;
      }
      // The folder stays with what it holds; it is no entry that failed of its own.
      if (left_.count > done.before) continue;
      if (::unlinkat(Dir(), done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        Left(done.shown, PathError("unlinkat", done.shown, errno));
    }
    cur_.reset();
  }

  Leftover Take() { return std::move(left_); }

 private:
  struct Frame {
    std::string name, shown;
    Node node;
    std::vector<std::string> names;
    size_t next = 0;
    size_t before = 0;  // the count of what was left before the folder was entered
  };

  int Dir() const { return stack_.empty() ? parent_ : cur_.get(); }

  // Deletes the entry `name` of the current folder, or enters it when it is a folder.
  void Visit(const std::string& name, const std::string& shown) {
    Node n;
    if (int err = Look(Dir(), name, n)) {
      if (err != ENOENT) Left(shown, PathError("lstat", shown, err));
      return;
    }
    if (!S_ISDIR(n.mode)) {
      if (::unlinkat(Dir(), name.c_str(), 0) != 0 && errno != ENOENT)
        Left(shown, PathError("unlinkat", shown, errno));
      return;
    }
    if (Error why = Foreign(n, shown)) {
      Left(shown, why);
      return;
    }
    // Its owner may always enter and empty it.
    if ((n.mode & 0700) != 0700)
      (void)::fchmodat(Dir(), name.c_str(), (n.mode & 07777) | 0700, AT_SYMLINK_NOFOLLOW);
    Fd fd(::openat(Dir(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
      Left(shown, PathError("open", shown, errno));
      return;
    }
    Node opened;
    Error why;
    if (Look(fd.get(), "", opened) != 0 || !Same(opened, n)) {
      why = Errorf("%s: replaced while it was deleted, not entered", shown);
    } else {
      why = Foreign(opened, shown);
    }
    if (why) {
      Left(shown, why);
      return;
    }
    Frame f{name, shown, opened, {}, 0, left_.count};
    if (!ReadFolderNames(fd.get(), f.names)) Left(shown, PathError("open", shown, errno));
    cur_ = std::move(fd);
    stack_.push_back(std::move(f));
  }

  // Back from the folder just left to its parent, the frame now on top (or the root's parent).
  bool Up() {
    if (stack_.empty()) {
      cur_.reset();
      return true;
    }
    Fd up(::openat(cur_.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    cur_.reset();
    if (!up.valid()) return false;
    Node n;
    if (Look(up.get(), "", n) != 0 || !Same(n, stack_.back().node)) return false;
    cur_ = std::move(up);
    return true;
  }

  // Why the folder `n` is not entered: it lies on another file system or another mount (a
  // bind mount of a folder of the same file system included).
  Error Foreign(const Node& n, const std::string& shown) const {
    if (n.dev != root_.dev) return Errorf("%s: on another file system, not entered", shown);
    // Every folder entered is on the root's mount, so the root's stands for the parent's.
    if (OnOtherMount(n.mnt, root_.mnt)) return Errorf("%s: a mount point, not entered", shown);
    return Error();
  }

  void Left(const std::string& shown, Error why) {
    if (left_.count++ == 0) {
      left_.first = shown;
      left_.reason = std::move(why);
    }
  }

  Node root_;
  int parent_ = -1;
  Fd cur_;  // the open folder of the frame on top
  std::vector<Frame> stack_;
  Leftover left_;
};

}  // namespace

Leftover DeleteTree(const std::string& root) {
  const std::string clean = path::Clean(root);
  ForgetPresentWithin(clean);
  Node n;
  if (int err = Look(AT_FDCWD, clean, n)) {
    Leftover l;
    if (err != ENOENT) l = {1, clean, PathError("lstat", clean, err)};
    return l;
  }
  const std::string parent = path::Dir(clean);
  Fd pfd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!pfd.valid()) return {1, clean, PathError("open", parent, errno)};
  Deleter d(n);
  d.Run(pfd.get(), path::Base(clean), clean);
  return d.Take();
}

bool ReadFolderNames(int fd, std::vector<std::string>& names) {
  Fd dup(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!dup.valid()) return false;
  DIR* d = ::fdopendir(dup.get());
  if (!d) return false;
  // The stream owns it now: closedir closes it.
  (void)dup.release();
  ::rewinddir(d);  // the descriptor's offset is shared with `fd`, which may have been read
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  return true;
}

std::string LeftoverWarning(const Leftover& left, const std::string& where) {
  return Sprintf(
      "Warning: %d entries could not be deleted from %s (first %s: %v); the next kelt operation "
      "tries again",
      left.count, where, left.first, left.reason);
}

void WarnOnStandardError(const std::string& line) {
  (void)fs::WriteAll(STDERR_FILENO, line + "\n");
}

}  // namespace kelt::vask::v_go
