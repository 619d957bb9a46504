#include "kelt_libs/logger/logger.h"

#include <unistd.h>

#include <set>
#include <system_error>
#include <vector>

#include "base/fs.h"
#include "base/path.h"

namespace kelt::kelt_libs::logger {

namespace internal {

void AppendLine(std::string& out, std::string_view stamp, Level level, std::string_view msg) {
  out.append(stamp);
  out.append(level == Level::kError ? "  ERROR  " : "  INFO  ");
  out.append(msg);
  out.push_back('\n');
}

std::string FormatLine(std::chrono::system_clock::time_point t, Level level, std::string_view msg) {
  std::string line;
  line.reserve(msg.size() + 40);
  AppendLine(line, FormatTimestamp(t, false), level, msg);
  return line;
}

}  // namespace internal

AsyncLogger::AsyncLogger(std::string log_file_path, LoggerOptions options)
    : log_file_path_(std::move(log_file_path)),
      now_(options.now ? std::move(options.now)
                       : Clock([] { return std::chrono::system_clock::now(); })),
      sync_on_close_(options.sync_on_close),
      file_(log_file_path_, now_, options.rotation),
      held_(options.hold_writer) {}

void AsyncLogger::WakeWriter() {
  if (worker_.joinable()) {
    cv_.notify_one();
    return;
  }
  // Without a writer (none could be made) the entries wait for Close.
  try {
    worker_ = std::thread([this] { Worker(); });
  } catch (const std::system_error&) {
  }
}

void AsyncLogger::StartWriter() {
  std::lock_guard lk(mu_);
  held_ = false;
  if (!stop_ && !queue_.empty()) WakeWriter();
}

void AsyncLogger::EnqueueOne(std::string msg, Level level) {
  {
    std::unique_lock lk(mu_);
    // A full queue while the writer runs means it has not been scheduled yet (a burst on a
    // busy machine): give it a moment to take the queue, never longer than kFullQueueWait.
    if (queue_.size() >= kQueueCapacity && !stop_) {
      // Held or not: a full queue must drain, and a writer once started takes every line.
      held_ = false;
      WakeWriter();
      room_cv_.wait_for(lk, kFullQueueWait,
                        [this] { return stop_ || queue_.size() < kQueueCapacity; });
    }
    if (queue_.size() < kQueueCapacity) {
      queue_.push_back(Entry{std::move(msg), level});
      // The writer starts with the first entry, so a logger nobody uses costs no thread.
      if (!stop_ && !held_) WakeWriter();
      return;
    }
  }
  // Standard error is the only place left to say it; one write keeps the line whole.
  std::string line = "ERROR (queue full): " + msg + "\n";
  fs::WriteAll(STDERR_FILENO, line);
}

void AsyncLogger::Enqueue(std::string_view msg, Level level) {
  while (msg.size() > kMaxWriteSize) {
    size_t cut = kMaxWriteSize;
    size_t lf = msg.rfind('\n', kMaxWriteSize - 1);
    if (lf != std::string_view::npos && lf > 0) cut = lf + 1;
    EnqueueOne(std::string(msg.substr(0, cut)), level);
    msg.remove_prefix(cut);
  }
  EnqueueOne(std::string(msg), level);
}

void AsyncLogger::SetLoggingEnabled(bool enabled) {
  std::unique_lock lk(enabled_mu_);
  logging_enabled_ = enabled;
}

bool AsyncLogger::LoggingEnabled() const {
  std::shared_lock lk(enabled_mu_);
  return logging_enabled_;
}

// Everything queued goes out in as few writes as the rotation allows, with one time stamp
// (the lines were taken together): a writer that wrote line by line fell behind a burst
// from one thread, and the queue overflowed to standard error.
void AsyncLogger::WriteBatch(std::deque<Entry>& batch) {
  if (batch.empty()) return;
  if (!LoggingEnabled()) {
    batch.clear();
    return;
  }
  const std::string stamp = FormatTimestamp(now_(), false);
  const int64_t limit = file_.MaxSize();
  // The file's size as the writes below will leave it, so that the file is rotated before
  // exactly the line that would have taken it over the limit written on its own.
  int64_t size = file_.Size();
  std::string buf;
  // A failing sink must never reach the caller; the next write tries again.
  auto flush = [&] {
    if (!buf.empty()) (void)file_.Write(buf);
    buf.clear();
  };
  for (Entry& e : batch) {
    std::string_view msg = e.msg;
    while (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
    const int64_t len =
        static_cast<int64_t>(stamp.size() + (e.level == Level::kError ? 9 : 8) + msg.size() + 1);
    if (size > 0 && size + len > limit) {
      flush();
      size = 0;
    }
    internal::AppendLine(buf, stamp, e.level, msg);
    size += len;
    if (buf.size() >= kMaxBatchWrite) flush();
  }
  flush();
  batch.clear();
}

void AsyncLogger::Worker() {
  std::deque<Entry> batch;
  for (;;) {
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return stop_ || (!queue_.empty() && !busy_); });
      if (stop_) return;  // Close writes the rest
      batch.swap(queue_);
      busy_ = true;
    }
    room_cv_.notify_all();
    WriteBatch(batch);
    {
      std::lock_guard lk(mu_);
      busy_ = false;
    }
    idle_cv_.notify_all();
  }
}

void AsyncLogger::Sync() {
  std::unique_lock lk(mu_);
  idle_cv_.wait(lk, [this] {
    return stop_ || (queue_.empty() && !busy_) || (!worker_.joinable() && !busy_);
  });
  if (stop_) return;
  busy_ = true;
  // No writer (held, or none could be made): what waits for it is written here.
  std::deque<Entry> batch;
  if (!worker_.joinable()) batch.swap(queue_);
  lk.unlock();
  WriteBatch(batch);
  (void)file_.Sync();
  lk.lock();
  busy_ = false;
  idle_cv_.notify_all();
  cv_.notify_all();
}

void AsyncLogger::Close() {
  std::call_once(close_once_, [this] {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    room_cv_.notify_all();
    // Waiting for the writer (rather than racing it) keeps the lines in queue order and
    // lets the file be closed without a pause.
    if (worker_.joinable()) worker_.join();
    {
      // A Sync may still be on the file.
      std::unique_lock lk(mu_);
      idle_cv_.wait(lk, [this] { return !busy_; });
    }
    for (;;) {
      std::deque<Entry> batch;
      {
        std::lock_guard lk(mu_);
        if (queue_.empty()) break;
        batch.swap(queue_);
      }
      WriteBatch(batch);
    }
    if (sync_on_close_) (void)file_.Sync();
    file_.Close();
  });
}

std::shared_ptr<AsyncLogger> NewAsyncLogger(const std::string& file_name, LoggerOptions options) {
  auto [home, err] = fs::HomeDir();
  if (err) home = ".";
  std::string dir = path::Join(home, ".varnel", "logs", "kelt");
  std::string file = fs::MkdirAll(dir, 0755) ? file_name : path::Join(dir, file_name);
  return std::make_shared<AsyncLogger>(std::move(file), std::move(options));
}

namespace {

// Never destroyed: loggers may still be used by tasks that outlive static destruction.
struct Global {
  std::shared_mutex mu;
  std::shared_ptr<AsyncLogger> current;
  std::vector<std::shared_ptr<AsyncLogger>> replaced;
  bool fallback_made = false;
};

Global& G() {
  static Global* g = new Global;
  return *g;
}

}  // namespace

void SetGlobalLogger(std::shared_ptr<AsyncLogger> logger) {
  Global& g = G();
  std::unique_lock lk(g.mu);
  if (g.current && g.current != logger) g.replaced.push_back(std::move(g.current));
  g.current = std::move(logger);
}

std::shared_ptr<AsyncLogger> GetLogger() {
  Global& g = G();
  {
    std::shared_lock lk(g.mu);
    if (g.current || g.fallback_made) return g.current;
  }
  std::unique_lock lk(g.mu);
  if (!g.current && !g.fallback_made) {
    g.fallback_made = true;
    g.current = NewAsyncLogger("kelt_default.log");
  }
  return g.current;
}

void Emit(std::string_view msg, Level level) {
  if (auto l = GetLogger()) l->Enqueue(msg, level);
}

namespace {

// The installed logger, without making the fallback one.
std::shared_ptr<AsyncLogger> Installed() {
  Global& g = G();
  std::shared_lock lk(g.mu);
  return g.current;
}

}  // namespace

namespace {

struct Warnings {
  std::mutex mu;
  WarningSink sink;
  std::set<std::string> said;
};

Warnings& WarningState() {
  static Warnings* w = new Warnings();  // never destroyed: warnings may come at exit
  return *w;
}

}  // namespace

void Warn(const std::string& text) {
  Warnings& w = WarningState();
  WarningSink sink;
  {
    std::lock_guard lock(w.mu);
    // A file read by every operation of a run is said once.
    if (!w.said.insert(text).second) return;
    sink = w.sink;
  }
  Emit("warning: " + text, Level::kError);
  if (sink) sink(text);
}

WarningSink SetWarningSink(WarningSink sink) {
  Warnings& w = WarningState();
  std::lock_guard lock(w.mu);
  return std::exchange(w.sink, std::move(sink));
}

void SyncLog() {
  if (auto current = Installed()) current->Sync();
}

void StartLogWriter() {
  if (auto current = Installed()) current->StartWriter();
}

void SetLoggingEnabled(bool enabled) {
  if (auto l = GetLogger()) l->SetLoggingEnabled(enabled);
}

void FlushLog() {
  Global& g = G();
  std::shared_ptr<AsyncLogger> current;
  std::vector<std::shared_ptr<AsyncLogger>> replaced;
  {
    std::unique_lock lk(g.mu);
    current = g.current;
    replaced.swap(g.replaced);
  }
  for (auto& l : replaced) l->Close();
  if (current) current->Close();
}

namespace internal {

void ResetGlobalLoggerForTest() {
  FlushLog();
  Global& g = G();
  std::unique_lock lk(g.mu);
  g.current.reset();
  g.fallback_made = false;
}

}  // namespace internal

}  // namespace kelt::kelt_libs::logger
