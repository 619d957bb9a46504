#include "kelt_core/auth/hooks.h"

#include <thread>

#include "base/filelock.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/path.h"

namespace kelt::kelt_core::auth {

// TEMPORARY until the tool utilities land.
std::function<std::pair<std::string, Error>(const std::string& key)> getConfigValFn =
    [](const std::string& key) -> std::pair<std::string, Error> {
  return {"", Errorf("param not found: %s", key)};
};

std::function<std::string()> keltDirFn = [] {
  auto [home, err] = fs::HomeDir();
  return path::Join(home, ".varnel", "kelt");
};

std::function<std::pair<std::function<void()>, Error>(const std::string& lock_path)>
    fileMutexLockFn = [](const std::string& lock_path) -> std::pair<std::function<void()>, Error> {
  auto [lock, err] = LockFile(lock_path);
  if (err) return {nullptr, err};
  auto held = std::make_shared<FileLock>(std::move(lock));
  return {[held] { held->Unlock(); }, Error()};
};

std::function<TimePoint()> nowFn = [] { return std::chrono::system_clock::now(); };

std::function<void(std::chrono::milliseconds)> sleepFn = [](std::chrono::milliseconds d) {
  std::this_thread::sleep_for(d);
};

}  // namespace kelt::kelt_core::auth
