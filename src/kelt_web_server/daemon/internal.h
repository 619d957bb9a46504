// What the daemon's parts share: the files of a start, a stop and a run, the lock file and
// its readers and writers, and the log of a start or a stop.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/format.h"
#include "kelt_web_server/daemon/daemon.h"

namespace kelt::kelt_web_server::daemon {

struct Files {
  std::string LockFile = "daemon.lock";
  std::string DaemonLogFile = "daemon.log";
  std::string StartLogFile = "start.log";
  std::string StopLogFile = "stop.log";
};

template <class T>
T Opt(const Args& args, const char* name, T def) {
  auto it = args.find(name);
  if (it == args.end()) return def;
  if (const T* p = std::any_cast<T>(&it->second)) return *p;
  return def;
}

// The program's first command-line argument as given.
std::string getExecPath();

// The log of one start or stop: "2006/01/02 15:04:05.000000 daemon.cc:123: message".
class OpLog {
 public:
  explicit OpLog(int fd) : fd_(fd) {}
  ~OpLog();
  OpLog(const OpLog&) = delete;
  OpLog& operator=(const OpLog&) = delete;
  void Line(int line, const std::string& msg);

 private:
  int fd_;
};
#define OPLOG(log, ...) (log).Line(__LINE__, Sprintf(__VA_ARGS__))

// The lock file and the logs of this program (beside the program with `local`).
std::pair<Files, Error> setupOutputFiles(bool local);
// Creates or empties `p` for writing.
std::pair<int, Error> createFile(const std::string& p);
// The lock file's pid and URL; a failure is logged to `log` when given.
std::pair<Lock, Error> readLockfile(const std::string& lock_file, OpLog* log);
// Alive: signal 0 succeeds, or fails with "operation not permitted".
bool Alive(int pid);
// Opens `url` in the desktop's browser, not waited for.
void browserOpenURL(const std::string& url);

// A lock of the daemon's own (the start lock, the stopping lock), on a file that is its owner's
// alone: another account that could open it could hold the lock and keep the owner's starts and
// stops waiting. Released (unlocked and closed) with the object.
class OwnLock {
 public:
  OwnLock() = default;
  OwnLock(OwnLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnLock& operator=(OwnLock&& other) noexcept;
  OwnLock(const OwnLock&) = delete;
  OwnLock& operator=(const OwnLock&) = delete;
  ~OwnLock();
  bool held() const { return fd_ >= 0; }

 private:
  friend std::pair<OwnLock, Error> TakeOwnLock(const std::string& path,
                                               std::chrono::milliseconds wait);
  explicit OwnLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Opens `path` (made 0600 when missing; one of the owner's that an earlier run left open to
// others is made 0600) and locks it exclusively. A file of another account's is refused at
// once. A lock that another holder keeps is waited for up to `wait` (zero: not at all): the
// result is then neither held nor an error.
std::pair<OwnLock, Error> TakeOwnLock(const std::string& path, std::chrono::milliseconds wait);

// The lock that a daemon holds from the moment it begins to stop until it has ended.
std::string StoppingLockPath(const std::string& lock_file);
// Whether a daemon holds the stopping lock now; an error when the lock cannot be tried (a
// file of another account's), as then nothing tells.
std::pair<bool, Error> Stopping(const std::string& lock_file);
// Until no daemon is stopping; an error when one still is after a while, or when the
// stopping lock cannot be tried.
Error WaitWhileStopping(const std::string& lock_file, OpLog& log);

// What the stop-signal watcher, the writer of the lock file and the serving share. The lock is
// removed only when this process wrote it, and once a stop has begun nothing writes it any
// more; `stop` ends the serving, from the watcher, while the service runs. Once `serving` is
// set, the serving thread alone removes the lock and ends the process.
struct LockState {
  std::mutex mu;
  std::string path;
  std::string stopping_path;  // held from the first stop signal until the process ends
  bool written = false;
  bool stopping = false;
  bool serving = false;  // the serving has begun
  OwnLock stopping_lock;
  std::function<void()> stop;
};

Error createLockFile(LockState& state, const Lock& lock);

// Removes the lock file this process wrote, unless it now names another process (then it is
// left); false (and logged) when it cannot. The caller holds state.mu.
bool RemoveLock(LockState& state);
// Removes the lock file this process wrote and ends the process, with status 1 when it could
// not be removed; the caller holds state.mu.
[[noreturn]] void RemoveLockAndExit(LockState& state);

}  // namespace kelt::kelt_web_server::daemon
