#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/path.h"

namespace kelt::fs {

bool PathExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

Error MkdirAll(const std::string& p, mode_t mode) {
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return PathError("mkdir", p, ENOTDIR);
  }
  std::string parent = path::Dir(p);
  if (parent != p && parent != "." && parent != "/") {
    if (Error e = MkdirAll(parent, mode)) return e;
  }
  if (::mkdir(p.c_str(), mode) != 0) {
    int err = errno;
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
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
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
  if (::close(fd) != 0) return PathError("close", p, errno);
  return Error();
}
}  // namespace

Error WriteFile(const std::string& p, std::string_view data, mode_t mode) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return PathError("open", p, errno);
  return WriteAndClose(fd, p, data);
}

Error WriteNewFile(const std::string& p, std::string_view data, mode_t mode) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return PathError("open", p, errno);
  return WriteAndClose(fd, p, data);
}

std::pair<std::string, Error> HomeDir() {
  const char* h = std::getenv("HOME");
  if (!h || !*h) return {"", Error::New("$HOME is not defined")};
  return {h, Error()};
}

}  // namespace kelt::fs
