// The daemon's diagnostic log: lines "2006/01/02 15:04:05 message" on standard error, which
// the daemon points at its log file. Every line is written with one write(2), so lines of
// concurrent tasks never interleave. A line longer than 16 KiB is cut there.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"

namespace kelt::kelt_web_server::http {

// Longer lines are cut there.
inline constexpr size_t kMaxLogLine = 16 * 1024;

// `more` bytes of the message were left out of `message` already (see StdLog).
void StdLogLine(std::string_view message, size_t more = 0);

// The daemon's log file: only its owner may read it (it tells what the pages did), and it is
// kept under a size bound with one earlier file beside it.
inline constexpr off_t kLogFileLimit = 4 << 20;

// Opens `path` for appending, created anew (truncated), with mode 0600 also when the file
// exists. Returns the descriptor or an error.
std::pair<int, Error> CreateLogFile(const std::string& path);

// From now on, once a log line finds standard error (the log file at `path`, which standard
// output shares) at `limit` bytes or more, the file becomes `path` + ".1", replacing the
// earlier one, and standard output and error continue in a new file at `path`. An empty path
// stops this.
void RotateLogAt(const std::string& path, off_t limit = kLogFileLimit);

namespace detail {
// Appends `piece` to `line`, keeping no more than a bit over kMaxLogLine bytes and counting
// the rest in `more`: a whole catalogue answer (megabytes) is never copied just to be cut.
void AppendCapped(std::string& line, std::string_view piece, size_t& more);
}  // namespace detail

// Go's log.Printf.
template <class... A>
void StdLogf(std::string_view format, const A&... args) {
  StdLogLine(Sprintf(format, args...));
}

// Go's log.Println: the values' %v forms separated by blanks.
template <class... A>
void StdLog(const A&... args) {
  std::string line;
  size_t more = 0;
  bool first = true;
  auto add = [&](const auto& a) {
    if (!first) detail::AppendCapped(line, " ", more);
    first = false;
    using T = std::decay_t<decltype(a)>;
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      detail::AppendCapped(line, std::string_view(a), more);  // %v of a text is the text
    } else {
      detail::AppendCapped(line, VSprintf("%v", {MakeFmtArg(a)}), more);
    }
  };
  (add(args), ...);
  StdLogLine(line, more);
}

}  // namespace kelt::kelt_web_server::http
