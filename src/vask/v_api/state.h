// The package-site library's process-wide state that every part of it polls or writes to:
// the cancel flag and the output sink.
#pragma once

#include <atomic>
#include <functional>
#include <string>

namespace kelt::vask::v_api {

// One process-wide flag: downloads, unpacking and installs stop at their checkpoints while
// it is raised. Nothing in the library clears it.
std::atomic<bool>& CancelToken();
inline bool GetCancelToken() { return CancelToken().load(); }

using LineConsumer = std::function<void(const std::string&)>;
// Installs the line consumer (an empty function removes it).
void SetLineConsumer(LineConsumer consumer);
// Passes `text` to the line consumer unchanged; without one writes it to standard output,
// adding a newline unless it already ends in "\n" or "\r".
void DoPrint(const std::string& text);

}  // namespace kelt::vask::v_api
