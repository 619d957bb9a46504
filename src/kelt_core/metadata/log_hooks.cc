#include "kelt_core/metadata/log_hooks.h"

namespace kelt::kelt_core::metadata {

LogLineFn LogErrorFn;
LogLineFn LogInfoFn;

void LogError(const std::string& message) {
  if (LogErrorFn) LogErrorFn(message);
}

void LogInfo(const std::string& message) {
  if (LogInfoFn) LogInfoFn(message);
}

}  // namespace kelt::kelt_core::metadata
