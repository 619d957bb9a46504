// The daemon's diagnostic log: lines "2006/01/02 15:04:05 message" on standard error, which
// the daemon points at its log file. Every line is written with one write(2), so lines of
// concurrent tasks never interleave. A line longer than 16 KiB is cut there.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"

namespace kelt::kelt_web_server::http {

void StdLogLine(std::string_view message);

// Go's log.Printf.
template <class... A>
void StdLogf(std::string_view format, const A&... args) {
  StdLogLine(Sprintf(format, args...));
}

// Go's log.Println: the values' %v forms separated by blanks.
template <class... A>
void StdLog(const A&... args) {
  std::vector<FmtArg> list = {MakeFmtArg(args)...};
  std::string line;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) line += ' ';
    line += VSprintf("%v", {list[i]});
  }
  StdLogLine(line);
}

}  // namespace kelt::kelt_web_server::http
