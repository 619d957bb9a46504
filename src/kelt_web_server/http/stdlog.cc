#include "kelt_web_server/http/stdlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <mutex>

namespace kelt::kelt_web_server::http {

// Longer lines are cut: a whole catalogue answer in the log (megabytes per request) would cost
// more than the request itself.
constexpr size_t kMaxLine = kMaxLogLine;

namespace detail {
void AppendCapped(std::string& line, std::string_view piece, size_t& more) {
  const size_t room = line.size() < kMaxLine + 1 ? kMaxLine + 1 - line.size() : 0;
  const size_t take = std::min(room, piece.size());
  line.append(piece.substr(0, take));
  more += piece.size() - take;
}
}  // namespace detail

namespace {

// The log file that standard output and error point at, and its bound. The streams are the
// process's, and so is this.
std::mutex g_rotate_mu;
std::string g_rotate_path;
off_t g_rotate_limit = 0;

int OpenLog(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  // A file left by an earlier run may be readable by others.
  if (::fchmod(fd, 0600) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

void RotateIfFull() {
  std::lock_guard lk(g_rotate_mu);
  if (g_rotate_path.empty()) return;
  struct stat cur {
  }, named{};
  if (::fstat(STDERR_FILENO, &cur) != 0 || !S_ISREG(cur.st_mode) || cur.st_size < g_rotate_limit)
    return;
  if (::stat(g_rotate_path.c_str(), &named) != 0 || named.st_dev != cur.st_dev ||
      named.st_ino != cur.st_ino) {
    // The file is no longer at its path (a new start removed it): it is kept short in place.
    (void)::ftruncate(STDERR_FILENO, 0);
    return;
  }
  if (::rename(g_rotate_path.c_str(), (g_rotate_path + ".1").c_str()) != 0) {
    (void)::ftruncate(STDERR_FILENO, 0);
    return;
  }
  int fd = OpenLog(g_rotate_path);
  if (fd < 0) {
    (void)::ftruncate(STDERR_FILENO, 0);
    return;
  }
  ::dup2(fd, STDOUT_FILENO);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

}  // namespace

std::pair<int, Error> CreateLogFile(const std::string& path) {
  int fd = OpenLog(path);
  if (fd < 0) return {-1, PathError("open", path, errno)};
  return {fd, Error()};
}

void RotateLogAt(const std::string& path, off_t limit) {
  std::lock_guard lk(g_rotate_mu);
  g_rotate_path = path;
  g_rotate_limit = limit;
}

void StdLogLine(std::string_view message, size_t more) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  if (message.size() + more > kMaxLine) {
    line.append(message.substr(0, kMaxLine));
    line += " ... [" + std::to_string(message.size() + more - kMaxLine) + " more bytes]";
  } else {
    line.append(message);
  }
  if (line.empty() || line.back() != '\n') line += '\n';
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  RotateIfFull();
}

}  // namespace kelt::kelt_web_server::http
