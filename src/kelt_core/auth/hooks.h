// What the sign-in takes from the rest of the tool (the tool utilities: configuration, tool
// folder, file locks) and the replaceable clock and sleep that its time rules depend on, so
// tests never wait for real. The function values are set before use, not while sign-in
// operations run.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "kelt_core/auth/time.h"
#include "kelt_libs/util/util.h"

namespace kelt::kelt_core::auth {

// The tool utilities, made on first use.
std::shared_ptr<kelt_libs::util::UtilAPI> Utils();

// The current time.
extern std::function<TimePoint()> nowFn;
// Waits between polls of the device grant.
extern std::function<void(std::chrono::milliseconds)> sleepFn;

}  // namespace kelt::kelt_core::auth
