// The process-wide asynchronous logger.
//
//   Log("install %s finished", id);   // filled printf-style (Go verbs) from the arguments
//   Log(text);                        // no arguments: written as it is, "%" included
//   LogError("cannot read %s: %v", path, err);
//
// A format with arguments must be a string literal, so outside text can only ever be an
// argument. Callers never block: entries go to a queue of 10000 that one writer thread
// turns into lines "2024-05-01 09:30:00.123  INFO  message" of a rotating file in
// ~/.varnel/logs/kelt. An entry that does not fit is reported on standard error instead.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/format.h"
#include "kelt_libs/logger/rotating_file.h"

namespace kelt::kelt_libs::logger {

inline constexpr size_t kMaxWriteSize = 4194304;  // largest single entry (4 MiB)
inline constexpr size_t kQueueCapacity = 10000;
// How long a log call waits for room in a full queue while the writer runs, before the
// entry goes to standard error instead.
inline constexpr std::chrono::milliseconds kFullQueueWait{250};
// The writer's largest write of several queued lines.
inline constexpr size_t kMaxBatchWrite = 1 << 20;

enum class Level : int8_t { kInfo = 0, kError = 2 };

struct LoggerOptions {
  Clock now;  // time of lines, backup names and ages; the system clock when empty
  RotationPolicy rotation;
  // Close syncs the file to disk. A short-lived program may leave that to the system: the
  // lines are written before Close returns either way, and a sync can take far longer than
  // the program's own work on a busy disk.
  bool sync_on_close = true;
  // The writer waits for StartWriter (or a full queue) instead of the first entry: a run that
  // ends at once writes its few lines in Close and never starts a thread.
  bool hold_writer = false;
};

class AsyncLogger {
 public:
  // Use NewAsyncLogger.
  AsyncLogger(std::string log_file_path, LoggerOptions options);
  AsyncLogger(const AsyncLogger&) = delete;
  AsyncLogger& operator=(const AsyncLogger&) = delete;
  ~AsyncLogger() { Close(); }

  const std::string& LogFilePath() const { return log_file_path_; }

  // Queues `msg`, cut into entries of at most kMaxWriteSize bytes. Only a full queue makes
  // it wait, at most kFullQueueWait, for the writer to take it.
  void Enqueue(std::string_view msg, Level level);

  void SetLoggingEnabled(bool enabled);
  bool LoggingEnabled() const;

  // Ends the hold of hold_writer: the writer starts now when entries wait, else with the next.
  void StartWriter();

  // Waits until every entry queued so far is written, then syncs the file; the logger stays
  // open. Does nothing once closed.
  void Sync();

  // Stops the writer, writes what is still queued, syncs and closes the file. Only the first
  // call does anything; entries queued afterwards are never written.
  void Close();

 private:
  struct Entry {
    std::string msg;
    Level level;
  };
  void EnqueueOne(std::string msg, Level level);
  // Starts the writer, or wakes it; mu_ held.
  void WakeWriter();
  void Worker();
  void WriteBatch(std::deque<Entry>& batch);

  std::string log_file_path_;
  Clock now_;
  bool sync_on_close_;
  RotatingFile file_;

  std::mutex mu_;  // guards queue_, stop_ and busy_
  std::condition_variable cv_;
  std::condition_variable idle_cv_;  // busy_ cleared
  std::condition_variable room_cv_;  // the writer took the queue
  std::deque<Entry> queue_;
  bool stop_ = false;
  bool busy_ = false;  // the file is being written or synced
  bool held_;          // the writer waits for StartWriter

  mutable std::shared_mutex enabled_mu_;
  bool logging_enabled_ = true;

  std::once_flag close_once_;
  std::thread worker_;
};

// A logger writing `file_name` in ~/.varnel/logs/kelt (folder created with mode 0755; in the
// working folder when that fails); its writer thread starts with the first entry (unless held).
std::shared_ptr<AsyncLogger> NewAsyncLogger(const std::string& file_name,
                                            LoggerOptions options = {});

// Installs the process-wide logger. The one it replaces keeps running and is closed by the
// next FlushLog, so nothing already queued to it is lost.
void SetGlobalLogger(std::shared_ptr<AsyncLogger> logger);
// The process-wide logger; the first call without one installed creates the fallback logger
// for "kelt_default.log".
std::shared_ptr<AsyncLogger> GetLogger();
void SetLoggingEnabled(bool enabled);
// Closes the process-wide logger and every logger it replaced; the logger stays installed.
void FlushLog();
// Writes out and syncs what the process-wide logger has queued, leaving it open.
void SyncLog();
// StartWriter of the process-wide logger, if one is installed.
void StartLogWriter();

// A compile-time format text.
class FormatLiteral {
 public:
  template <size_t N>
  consteval FormatLiteral(const char (&s)[N]) : s_(s, N - 1) {}  // NOLINT: implicit by design
  std::string_view view() const { return s_; }

 private:
  std::string_view s_;
};

// Queues `msg` on the process-wide logger (none installed after SetGlobalLogger(nullptr):
// dropped).
void Emit(std::string_view msg, Level level);

inline void Log(std::string_view message) { Emit(message, Level::kInfo); }
inline void LogError(std::string_view message) { Emit(message, Level::kError); }

template <class A, class... R>
void Log(FormatLiteral format, const A& arg, const R&... rest) {
  Emit(Sprintf(format.view(), arg, rest...), Level::kInfo);
}
template <class A, class... R>
void LogError(FormatLiteral format, const A& arg, const R&... rest) {
  Emit(Sprintf(format.view(), arg, rest...), Level::kError);
}

// A configuration the user wrote that is not used as written: once per text per process,
// logged as an error and handed to the warning sink, which the command line sets to print it.
void Warn(const std::string& text);
using WarningSink = std::function<void(const std::string& text)>;
// Replaces the warning sink (none: warnings are only logged); gives the one it replaces.
WarningSink SetWarningSink(WarningSink sink);

namespace internal {
// Closes and forgets every process-wide logger, as at process start (tests only).
void ResetGlobalLoggerForTest();
// The line written for `msg` at `t` (trailing line feeds already removed by the caller).
std::string FormatLine(std::chrono::system_clock::time_point t, Level level, std::string_view msg);
// Appends that line with the time stamp already formatted.
void AppendLine(std::string& out, std::string_view stamp, Level level, std::string_view msg);
}  // namespace internal

}  // namespace kelt::kelt_libs::logger
