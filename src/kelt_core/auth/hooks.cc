/*
 * Supplies the shared utilities object and the default clock and sleep. Concurrent first calls of
 * Utils are held by call_once until one object is made, and callers then share it.
 */
#include "kelt_core/auth/hooks.h"

#include <mutex>
#include <thread>

namespace kelt::kelt_core::auth {

std::shared_ptr<kelt_libs::util::UtilAPI> Utils() {
  static std::once_flag once;
  static std::shared_ptr<kelt_libs::util::UtilAPI> utils;
  std::call_once(once, [] { utils = std::make_shared<kelt_libs::util::Util>(); });
  return utils;
}

std::function<TimePoint()> nowFn = [] { return std::chrono::system_clock::now(); };

std::function<void(std::chrono::milliseconds)> sleepFn = [](std::chrono::milliseconds d) {
  std::this_thread::sleep_for(d);
};

}  // namespace kelt::kelt_core::auth
