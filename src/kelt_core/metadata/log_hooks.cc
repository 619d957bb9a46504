/*
 * Sends error and info lines through two swappable hooks.
 */
#include "kelt_core/metadata/log_hooks.h"

#include "kelt_libs/logger/logger.h"

namespace kelt::kelt_core::metadata {

LogLineFn LogErrorFn = [](const std::string& message) { kelt_libs::logger::LogError(message); };
LogLineFn LogInfoFn = [](const std::string& message) { kelt_libs::logger::Log(message); };

void LogError(const std::string& message) {
  // Calling an empty std::function throws, so this test is what lets an emptied hook drop its
  // lines.
  if (LogErrorFn) LogErrorFn(message);
}

void LogInfo(const std::string& message) {
  if (LogInfoFn) LogInfoFn(message);
}

}  // namespace kelt::kelt_core::metadata
