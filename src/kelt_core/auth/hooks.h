// The replaceable function values of the sign-in: what it takes from the rest of the tool
// (configuration, tool folder, file lock), and the clock and sleeps the time rules depend on.
// Tests swap them; they are set before use, not while
// sign-in operations run.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "kelt_core/auth/time.h"

namespace kelt::kelt_core::auth {

// A configuration value (GetConfigVal of the tool utilities).
extern std::function<std::pair<std::string, Error>(const std::string& key)> getConfigValFn;
// The tool folder (KeltDir of the tool utilities).
extern std::function<std::string()> keltDirFn;
// Takes the cross-process lock on `lock_path`; the result releases it.
extern std::function<std::pair<std::function<void()>, Error>(const std::string& lock_path)>
    fileMutexLockFn;
// The current time.
extern std::function<TimePoint()> nowFn;
// Waits between polls of the device grant.
extern std::function<void(std::chrono::milliseconds)> sleepFn;

}  // namespace kelt::kelt_core::auth
