#include "vask/v_go/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/format.h"
#include "base/fs.h"
#include "base/path.h"

namespace kelt::vask::v_go {

namespace {

class Deleter {
 public:
  explicit Deleter(dev_t dev) : dev_(dev) {}

  // Deletes the entry `name` of the open folder `parent` (shown as `shown`).
  void Entry(int parent, const std::string& name, const std::string& shown) {
    struct stat st;
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) Left(shown, PathError("lstat", shown, errno));
      return;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT)
        Left(shown, PathError("unlinkat", shown, errno));
      return;
    }
    if (st.st_dev != dev_) {
      Left(shown, Errorf("%s: on another file system, not entered", shown));
      return;
    }
    // Its owner may always enter and empty it.
    if ((st.st_mode & 0700) != 0700) (void)::fchmodat(parent, name.c_str(), st.st_mode | 0700, 0);
    int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      Left(shown, PathError("open", shown, errno));
      return;
    }
    const size_t before = left_.count;
    Children(fd, shown);
    ::close(fd);
    if (left_.count > before) {
      ++left_.count;  // the folder stays with what it holds
      return;
    }
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      Left(shown, PathError("unlinkat", shown, errno));
  }

  void Children(int fd, const std::string& shown) {
    int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) {
      Left(shown, PathError("open", shown, errno));
      return;
    }
    DIR* d = ::fdopendir(dup);
    if (!d) {
      Left(shown, PathError("open", shown, errno));
      ::close(dup);
      return;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(d);
    for (const std::string& n : names) Entry(fd, n, shown + "/" + n);
  }

  Leftover Take() { return std::move(left_); }

 private:
  void Left(const std::string& shown, Error why) {
    if (left_.count++ == 0) {
      left_.first = shown;
      left_.reason = std::move(why);
    }
  }

  dev_t dev_;
  Leftover left_;
};

}  // namespace

Leftover DeleteTree(const std::string& root) {
  const std::string clean = path::Clean(root);
  struct stat st;
  if (::lstat(clean.c_str(), &st) != 0) {
    Leftover l;
    if (errno != ENOENT) l = {1, clean, PathError("lstat", clean, errno)};
    return l;
  }
  const std::string parent = path::Dir(clean);
  int pfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (pfd < 0) return {1, clean, PathError("open", parent, errno)};
  Deleter d(st.st_dev);
  d.Entry(pfd, path::Base(clean), clean);
  ::close(pfd);
  return d.Take();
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
