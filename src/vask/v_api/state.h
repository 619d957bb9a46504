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
// adding a newline unless it already ends in "\n" or "\r".
void DoPrint(const std::string& text);

}  // namespace kelt::vask::v_api
