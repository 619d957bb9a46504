// The local package database: local.json in the tool folder, a JSON array of LocalPackage
// read and written only under the cross-process lock local.lock, and written whole to
// local.json.copy, flushed and renamed over the original.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "kelt_core/metadata/package.h"

namespace kelt::kelt_libs::util {

inline constexpr const char* kLocalDbFile = "local.json";
inline constexpr const char* kLocalDbCopyFile = "local.json.copy";
inline constexpr const char* kLocalDbLockFile = "local.lock";

// Releases a lock taken by FileMutexLock (and closes its file); calling it again does nothing.
using UnlockFunc = std::function<void()>;

using FileMutexLockFunc = std::function<std::pair<UnlockFunc, Error>(const std::string& path)>;
// How ReadLocals and SaveLocals take local.lock: FileMutexLock of Util unless tests replace it.
extern FileMutexLockFunc fileMutexLockFunc;

// The change of one locked read-change-write of the database (UpdateLocals); an error
// leaves the file as it was.
using UpdateLocalsFunc = std::function<Error(std::vector<kelt_core::metadata::LocalPackage>&)>;

// The pause of FileMutexLock after a failed attempt (attempt n waits n x 100 ms); tests
// replace it.
extern std::function<void(std::chrono::milliseconds)> fileMutexRetrySleep;

inline constexpr int kFileMutexAttempts = 5;

// The long-path prefix that ConvertToFromUnc adds or removes.
inline constexpr const char* kUncPrefix = "\\\\?\\";

}  // namespace kelt::kelt_libs::util
