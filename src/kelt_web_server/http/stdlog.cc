#include "kelt_web_server/http/stdlog.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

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
}

}  // namespace kelt::kelt_web_server::http
