/*
 * Wraps POSIX descriptors, filesystem calls and the HTTP, INI and zip helpers so that failed calls
 * come back as Error values. OSCreate and OSOpen share one open helper and hand out a File, which
 * owns its descriptor until Close or until its last owner lets go. A negative fd_ marks a closed
 * File, and the I/O methods test it before they touch the descriptor. The path operations keep
 * nothing between calls.
 */
#include "kelt_libs/util/system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/format.h"
#include "base/fs.h"
#include "base/http.h"
#include "base/http_proxy.h"

namespace kelt::kelt_libs::util {

// A close error is lost here; a caller that needs it must call Close itself.
File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

std::pair<size_t, Error> File::Read(char* buf, size_t n) {
  if (fd_ < 0) return {0, Errorf("read %s: file already closed", name_)};
  ssize_t got;
  // Only an interruption by a signal is retried. A short count goes back as it is, so callers loop
  // until they get 0.
  do {
    got = ::read(fd_, buf, n);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return {0, PathError("read", name_, errno)};
  return {static_cast<size_t>(got), Error()};
}

std::pair<size_t, Error> File::Write(std::string_view data) {
  if (fd_ < 0) return {0, Errorf("write %s: file already closed", name_)};
  size_t done = 0;
  if (int err = fs::WriteAll(fd_, data, &done)) return {done, PathError("write", name_, err)};
  return {done, Error()};
}

Error File::Sync() {
  if (fd_ < 0) return Errorf("sync %s: file already closed", name_);
  if (::fsync(fd_) != 0) return PathError("sync", name_, errno);
  return Error();
}

Error File::Close() {
  if (fd_ < 0) return Errorf("close %s: file already closed", name_);
  int fd = fd_;
  // Cleared before the close, so that neither a second Close nor the destructor closes a number
  // the process may have reused for another file.
  fd_ = -1;
  // EINTR counts as closed: Linux has already freed the descriptor by then.
  if (::close(fd) != 0 && errno != EINTR) return PathError("close", name_, errno);
  return Error();
}

namespace {

std::pair<FilePtr, Error> OpenFile(const std::string& path, int flags) {
  int fd;
  do {
    // O_CLOEXEC keeps the descriptor out of programs executed later; 0666 matters only with
    // O_CREAT.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {nullptr, PathError("open", path, errno)};
  return {std::make_shared<File>(fd, path), Error()};
}

}  // namespace

std::pair<size_t, Error> System::FileWrite(File& f, std::string_view data) { return f.Write(data); }

std::pair<size_t, Error> System::FileWriteString(File& f, const std::string& text) {
  return f.Write(text);
}

std::pair<std::string, Error> System::IOReadAll(Reader& r) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    auto [n, err] = r.Read(buf, sizeof buf);
    // What was read before the failure goes back along with the error.
    if (err) return {out, err};
    if (n == 0) return {out, Error()};
    out.append(buf, n);
  }
}

std::pair<ini::File, Error> System::IniLoad(const std::string& path) {
  return ini::File::Load(path);
}

std::pair<FilePtr, Error> System::OSCreate(const std::string& path) {
  return OpenFile(path, O_RDWR | O_CREAT | O_TRUNC);
}

std::pair<std::string, Error> System::OSCwd() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  if (ec) return {"", Errorf("getwd: %s", ErrnoText(ec.value()))};
  return {p.string(), Error()};
}

bool System::OSIsNotExist(const std::string& path) {
  struct stat st;
  // stat follows links, so a dangling symlink counts as missing, while EACCES or ENOTDIR gives
  // false.
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

Error System::OSMkdirAll(const std::string& path, mode_t mode) { return fs::MkdirAll(path, mode); }

std::pair<FilePtr, Error> System::OSOpen(const std::string& path) {
  return OpenFile(path, O_RDONLY);
}

std::pair<std::string, Error> System::OSReadFile(const std::string& path) {
  return fs::ReadFile(path);
}

Error System::OSRemove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return Error();
  // Kept because rmdir overwrites errno. For a non-empty folder both calls fail, and rmdir's
  // ENOTEMPTY is what the caller sees.
  int unlink_err = errno;
  if (::rmdir(path.c_str()) == 0) return Error();
  // rmdir of a file says ENOTDIR; then the unlink's error is the real one.
  int err = errno == ENOTDIR ? unlink_err : errno;
  return PathError("remove", path, err);
}

Error System::OSRemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec && ec.value() != ENOENT) return PathError("unlinkat", path, ec.value());
  return Error();
}

Error System::OSRename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return PathError("rename", from + " " + to, errno);
  return Error();
}

Error System::VerifyUrl(const std::string& url, const std::function<bool()>& cancelled) {
  if (url == "*") return Error();
  http::Request req;
  req.method = "HEAD";
  req.url = url;
  auto [proxy, perr] = http::ProxyFromEnvironment(url);
  if (perr) return perr;
  req.proxy = proxy;
  // A check that waits on a slow server must still end when the operation is cancelled.
  req.cancelled = cancelled;
  auto [resp, err] = http::Do(req);
  // The status in resp is not looked at; only an error from Do counts.
  return err;
}

std::pair<std::shared_ptr<Writer>, Error> System::ZipWriterCreate(ZipWriter& zw,
                                                                  const std::string& name) {
  return zw.Create(name);
}

}  // namespace kelt::kelt_libs::util
