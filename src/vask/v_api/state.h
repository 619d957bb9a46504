// The package-site library's one process-wide value: the default line sink, where the lines
// of work that names no line consumer of its own go.
#pragma once

#include <functional>
#include <string>

namespace kelt::vask::v_api {

using LineConsumer = std::function<void(const std::string&)>;
// Installs the default line sink (an empty function removes it). Lines of an operation that
// gives its own consumer (DownloadOptions::lines) never reach it.
void SetLineConsumer(LineConsumer consumer);
// Passes `text` to the default sink unchanged; without one writes it to standard output,
// adding a newline unless it already ends in "\n" or "\r". On a terminal a line that ends in
// "\r" is a live line, redrawn in place; elsewhere it is written as a line of its own.
void DoPrint(const std::string& text);

// The lines of one piece of work that runs beside others (a download). Without a default
// sink, on a terminal, the live line of each running LiveLine keeps a row of its own below
// everything else printed, and any other line of its work takes the row's place; once the
// work ends its row, if still shown, stays as a printed line. With a sink, Print is DoPrint.
class LiveLine {
 public:
  LiveLine() = default;
  ~LiveLine();
  LiveLine(const LiveLine&) = delete;
  LiveLine& operator=(const LiveLine&) = delete;

  void Print(const std::string& text) const;
};

}  // namespace kelt::vask::v_api
