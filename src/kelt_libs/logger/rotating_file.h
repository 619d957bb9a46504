// The log file sink: appends lines and rotates the file when a write would take it past its
// size limit, keeping a bounded number of recent backups beside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelt::kelt_libs::logger {

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct RotationPolicy {
  int64_t max_size = 5 * 1024 * 1024;                        // bytes per file
  int max_backups = 10;                                      // rotated files kept
  std::chrono::hours max_age = std::chrono::hours(24 * 30);  // older backups are removed
};

// "2024-05-01 09:30:00.123" (local time) for log lines; with `utc`, "2024-05-01T09-30-00.123"
// for backup names, which must not contain ":" and must sort and read back the same anywhere.
std::string FormatTimestamp(std::chrono::system_clock::time_point t, bool utc);

// Backups are named "<stem>-<UTC time>.<ext>" beside the file, e.g.
// "kelt-2024-05-01T09-30-00.123.log"; their age is read from that time.
class RotatingFile {
 public:
  RotatingFile(std::string path, Clock now, RotationPolicy policy = {});
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;
  ~RotatingFile() { Close(); }

  // Appends `data`, opening the file on first use and rotating first when the file is not
  // empty and `data` would take it over the size limit.
  Error Write(std::string_view data);
  Error Sync();
  void Close();
  // The file's size, opening it on first use (0 when it cannot be opened).
  int64_t Size();
  int64_t MaxSize() const { return policy_.max_size; }

  const std::string& path() const { return path_; }
  // The backup name for a rotation at `t`.
  std::string BackupName(std::chrono::system_clock::time_point t) const;

 private:
  Error Open();
  Error Rotate();
  void Prune();

  std::string path_;
  std::string dir_, stem_, ext_;
  Clock now_;
  RotationPolicy policy_;
  int fd_ = -1;
  int64_t size_ = 0;
};

}  // namespace kelt::kelt_libs::logger
