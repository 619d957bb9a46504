/*
 * Wraps POSIX file calls so that most failures come back as Error values built from the operation,
 * the path and the errno. WriteFile and WriteNewFile differ only in their open flags; both pass
 * the descriptor to WriteAndClose, which writes through WriteAll and then closes it. CreateFresh
 * stops after the open and leaves the descriptor to its caller. ReadFile takes what it can open,
 * while ReadRegularFile checks type and size on the path and again on the descriptor.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "base/format.h"
#include "base/path.h"

namespace kelt::fs {

bool PathExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  // ENOTDIR means a parent in the path is no folder, so nothing can stand below it. A permission
  // error gives true. stat follows links, so a dangling link counts as missing.
  return errno != ENOENT && errno != ENOTDIR;
}

// Recurses to the nearest existing parent and creates folders on the way back: with only "a"
// present, "a/b/c" makes "a/b" first, then "a/b/c", each with `mode`.
Error MkdirAll(const std::string& p, mode_t mode) {
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return PathError("mkdir", p, ENOTDIR);
  }
  std::string parent = path::Dir(p);
  // Ends the recursion at the top of a relative or absolute path, or where a path is its own
  // parent.
  if (parent != p && parent != "." && parent != "/") {
    if (Error e = MkdirAll(parent, mode)) return e;
  }
  if (::mkdir(p.c_str(), mode) != 0) {
    int err = errno;
    // Another process may create the folder between the stat and the mkdir; that counts as
    // success. The errno is saved first because this stat may overwrite it.
    if (err == EEXIST && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return PathError("mkdir", p, err);
  }
  return Error();
}

std::pair<std::string, Error> ReadFile(const std::string& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {"", PathError("open", p, errno)};
  std::string out;
  struct stat st;
  // The size is only a hint to avoid regrowth; the loop reads until read returns 0, whatever size
  // was reported.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) out.reserve(st.st_size);
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return {"", PathError("read", p, err)};
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  ::close(fd);
  return {std::move(out), Error()};
}

int WriteAll(int fd, std::string_view data, size_t* written) {
  size_t off = 0;
  int err = 0;
  // After a short write the rest is offered again: if 4 of 10 bytes went out, the next call gets 6
  // from offset 4. Empty data makes no call and returns 0.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    // Without progress the loop would never end, so this becomes an error.
    if (n == 0) {
      err = EIO;
      break;
    }
    off += static_cast<size_t>(n);
  }
  if (written) *written = off;
  return err;
}

namespace {
// Writes all of `data` to `fd` and closes it.
Error WriteAndClose(int fd, const std::string& p, std::string_view data) {
  if (int err = WriteAll(fd, data)) {
    ::close(fd);
    return PathError("write", p, err);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return PathError("close", p, errno);
  return Error();
}
}  // namespace

Error WriteFile(const std::string& p, std::string_view data, mode_t mode) {
  // O_TRUNC empties an existing file at the open, so a later write error leaves it partial.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return PathError("open", p, errno);
  return WriteAndClose(fd, p, data);
}

Error WriteNewFile(const std::string& p, std::string_view data, mode_t mode) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return PathError("open", p, errno);
  return WriteAndClose(fd, p, data);
}

std::pair<int, Error> CreateFresh(const std::string& p, mode_t mode) {
  // A few rounds: something may take the name again between the removal and the open; the
  // exclusive open then fails rather than writing through it.
  int err = 0, unlink_err = 0;
  for (int round = 0; round < 3; ++round) {
    unlink_err = ::unlink(p.c_str()) == 0 ? 0 : errno;
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return {fd, Error()};
    err = errno;
    // Only a name taken again or an interrupted open is worth another round.
    if (err != EEXIST && err != EINTR) break;
  }
  // What could not be removed (a folder, say) says more than "file exists".
  if (err == EEXIST && unlink_err != 0 && unlink_err != ENOENT)
    return {-1, PathError("remove", p, unlink_err)};
  return {-1, PathError("open", p, err)};
}

namespace {

const char* kindOf(mode_t m) {
  if (S_ISLNK(m)) return "a symbolic link";
  if (S_ISDIR(m)) return "a folder";
  if (S_ISFIFO(m)) return "a named pipe";
  if (S_ISCHR(m)) return "a character device";
  if (S_ISBLK(m)) return "a block device";
  if (S_ISSOCK(m)) return "a socket";
  return "a special file";
}

Error notRegular(const std::string& p, mode_t m) {
  return Errorf("%s is %s, not a regular file", p, kindOf(m));
}

// 16 << 20 reads "16 MiB"; 1000 reads "1000 bytes".
Error tooLarge(const std::string& p, size_t max_size) {
  std::string limit = max_size % (size_t{1} << 20) == 0 ? Sprintf("%d MiB", max_size >> 20)
                                                        : Sprintf("%d bytes", max_size);
  return Errorf("%s is larger than %s", p, limit);
}

}  // namespace

std::pair<std::string, Error> ReadRegularFile(const std::string& p, size_t max_size,
                                              bool follow_links) {
  // Looked at before the open too: opening a device may do something by itself.
  struct stat st;
  if ((follow_links ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st)) != 0)
    return {"", PathError("open", p, errno)};
  if (!S_ISREG(st.st_mode)) return {"", notRegular(p, st.st_mode)};
  // O_NONBLOCK: a pipe put in the file's place meanwhile does not make the open wait for a
  // writer; the check after the open refuses it.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW);
  int fd = ::open(p.c_str(), flags);
  if (fd < 0) {
    // The path became a link after the lstat; the mode is supplied by hand so the message matches
    // the earlier check.
    if (errno == ELOOP && !follow_links) return {"", notRegular(p, S_IFLNK)};
    return {"", PathError("open", p, errno)};
  }
  std::string out;
  Error err;
  // Asks about the opened file itself, which may differ from what the path named before.
  if (::fstat(fd, &st) != 0) {
    err = PathError("stat", p, errno);
  } else if (!S_ISREG(st.st_mode)) {
    err = notRegular(p, st.st_mode);
  } else if (static_cast<uint64_t>(st.st_size) > max_size) {
    err = tooLarge(p, max_size);
  } else {
    out.reserve(static_cast<size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Errors inside the loop break instead of returning, so the one close below runs; the
        // partial text is then dropped.
        err = PathError("read", p, errno);
        break;
      }
      if (n == 0) break;
      // The file may grow while it is read.
      if (out.size() + static_cast<size_t>(n) > max_size) {
        err = tooLarge(p, max_size);
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  if (err) return {"", err};
  return {std::move(out), Error()};
}

std::pair<std::string, Error> HomeDir() {
  const char* h = std::getenv("HOME");
  if (!h || !*h) return {"", Error::New("$HOME is not defined")};
  return {h, Error()};
}

}  // namespace kelt::fs
