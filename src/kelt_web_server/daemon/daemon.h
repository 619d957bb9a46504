// The daemon: the web installer as a background process on 127.0.0.1, and the command that
// starts, finds and stops it. The processes know each other only through daemon.lock (pid and
// URL) and the size of daemon.log.
#pragma once

#include <any>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/json.h"

namespace kelt::kelt_web_server::daemon {

inline constexpr int DefaultPort = 52000;

// Option name to value: "port" (int), "local", "open", "json", "dev" (bool), "logLimit"
// (int64_t: the size at which the run's daemon.log is rotated; absent or 0: the usual bound),
// "startLockWait" (int64_t milliseconds: how long a start waits for another start to end).
using Args = std::map<std::string, std::any>;

struct Lock {
  int PID = 0;
  std::string URL;
};
KELT_JSON_RECORD(Lock, kelt::json::Field("pid", &Self::PID), kelt::json::Field("url", &Self::URL))

struct DaemonResult {
  std::string Status;
  Lock Data;
  std::string Error;
};
KELT_JSON_RECORD(DaemonResult, kelt::json::Field("status", &Self::Status),
                 kelt::json::Field("data", &Self::Data), kelt::json::Field("error", &Self::Error))

class DaemonAPI {
 public:
  virtual ~DaemonAPI() = default;
  virtual kelt::Error Run(const Args& args) = 0;
  virtual std::pair<std::string, kelt::Error> Start(const Args& args) = 0;
  virtual std::pair<std::string, kelt::Error> Stop(const Args& args) = 0;
};

// How long a start waits for another start of this account to end.
inline constexpr std::chrono::seconds kStartLockWait{60};

inline constexpr const char* kAlreadyRunning = "KELT Daemon already running";

class daemonAPI : public DaemonAPI {
 public:
  kelt::Error Run(const Args& args) override;
  std::pair<std::string, kelt::Error> Start(const Args& args) override;
  std::pair<std::string, kelt::Error> Stop(const Args& args) override;
  // What the last successful Start or Stop reported.
  const DaemonResult& Done() const { return done_; }

 private:
  DaemonResult done_;
};

// The flags of the command `daemon` as the command line parsed them.
struct DaemonFlags {
  bool start = false;
  bool run = false;
  bool stop = false;
  bool open = false;
  bool local = false;
  int port = DefaultPort;
  bool json = false;      // the command line's JSON mode
  std::string version;    // the tool's version
  int64_t log_limit = 0;  // the size at which daemon.log is rotated (0: the usual bound)
  std::chrono::milliseconds start_lock_wait = kStartLockWait;  // for another start to end
};

// The status of a command whose result found its reader gone (a closed pipe): the caller ends
// quietly, as such a write ends a filter.
inline constexpr int kClosedPipe = 128 + SIGPIPE;

// Runs the command: prints the result text on standard output, or "Error: <text>" on
// standard error. A result that cannot be written is a failure that says what was done ("the
// installer service was started at <url>, but this could not be written: <reason>"), unless
// its reader went away (kClosedPipe). Returns the exit status (0, 1 or kClosedPipe); the
// caller ends the process with it.
int RunDaemonCommand(const DaemonFlags& flags);

// Whether the lock's pid is the daemon the lock names: a live process of this account running
// "daemon --run" that holds the socket listening on the lock's URL (a pid in a stale lock may
// have been reused by any other program).
bool IsDaemonProcess(const Lock& lock);

}  // namespace kelt::kelt_web_server::daemon
