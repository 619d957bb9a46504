// Where the lookups of this folder send their log lines: the process-wide logger, through
// replaceable function values that tests swap. Messages arrive fully formatted and are
// written as they are.
#pragma once

#include <functional>
#include <string>

namespace kelt::kelt_core::metadata {

using LogLineFn = std::function<void(const std::string& message)>;

// Swap them before lookups run on other tasks; an empty function drops the lines.
extern LogLineFn LogErrorFn;
extern LogLineFn LogInfoFn;

void LogError(const std::string& message);
void LogInfo(const std::string& message);

}  // namespace kelt::kelt_core::metadata
