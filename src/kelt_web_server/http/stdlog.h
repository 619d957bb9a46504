// The daemon's diagnostic log: lines "2006/01/02 15:04:05 message" on standard error, which
// the daemon points at its log file. Every line is written with one write(2), so lines of
// concurrent tasks never interleave. A line longer than 16 KiB is cut there.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/format.h"

namespace kelt::kelt_web_server::http {

// Longer lines are cut there.
inline constexpr size_t kMaxLogLine = 16 * 1024;

// `more` bytes of the message were left out of `message` already (see StdLog).
void StdLogLine(std::string_view message, size_t more = 0);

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
