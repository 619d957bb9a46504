// Where the lookups of this folder send their log lines. The messages arrive fully
// formatted; whoever owns the process-wide logger points these at it (tests swap them).
#pragma once

#include <functional>
#include <string>

namespace kelt::kelt_core::metadata {

using LogLineFn = std::function<void(const std::string& message)>;

// Both are no-ops until they are set. Set them once, before lookups run on other tasks.
extern LogLineFn LogErrorFn;
extern LogLineFn LogInfoFn;

void LogError(const std::string& message);
void LogInfo(const std::string& message);

}  // namespace kelt::kelt_core::metadata
