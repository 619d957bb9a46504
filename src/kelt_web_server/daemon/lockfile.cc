// The lock file and what reads and writes it: the files of a start, a stop and a run, the
// lock's record, and the stopping lock through which a start waits for a daemon that stops.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>
#include <tuple>

#include "base/fs.h"
#include "base/path.h"
#include "kelt_libs/logger/logger.h"
#include "kelt_libs/util/util.h"
#include "kelt_web_server/daemon/internal.h"
#include "kelt_web_server/http/stdlog.h"

namespace kelt::kelt_web_server::daemon {

using http::StdLogf;

// The program's first command-line argument as given.
std::string getExecPath() {
  auto [cmdline, err] = fs::ReadFile("/proc/self/cmdline");
  if (err || cmdline.empty()) return "";
  // The kernel separates the arguments with NUL bytes, so copying up to the first NUL keeps just
  // the first: "./kelt\0daemon\0--run" gives "./kelt".
  return std::string(cmdline.c_str());
}

namespace {

std::string Cmdline0Dir() {
  std::string dir = path::Dir(getExecPath());
  return dir;
}

std::pair<std::string, Error> prepareLogDirectory() {
  auto [home, herr] = fs::HomeDir();
  if (herr) return {"", Errorf("unable to get user home directory with error: %v", herr)};
  std::string dir = path::Join(home, ".varnel", "logs", "kelt");
  if (Error e = fs::MkdirAll(dir, 0777))
    return {"", Errorf("unable to create log directory with error: %v", e)};
  return {dir, Error()};
}

}  // namespace

OpLog::~OpLog() {
  if (fd_ >= 0) ::close(fd_);
}

void OpLog::Line(int line, const std::string& msg) {
  // A log made with a negative descriptor drops its lines silently, so callers need no check of
  // their own.
  if (fd_ < 0) return;
  timeval tv{};
  gettimeofday(&tv, nullptr);
  std::tm tm{};
  localtime_r(&tv.tv_sec, &tm);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  // The microseconds are padded to six digits, as 1500 would otherwise read as .1500 instead of
  // .001500.
  std::string out = Sprintf("%s.%06d daemon.cc:%d: %s", std::string(stamp),
                            static_cast<int>(tv.tv_usec), line, msg);
  if (out.empty() || out.back() != '\n') out += '\n';
  fs::WriteAll(fd_, out);
}

// `local` moves just the lock file; the logs go to the log directory under the home directory
// either way. After an error the returned names may still be the bare defaults, so check the error
// before using them.
std::pair<Files, Error> setupOutputFiles(bool local) {
  Files f;
  std::string dir;
  if (local) {
    dir = Cmdline0Dir();
  } else {
    dir = path::Join(kelt_libs::util::Util().KeltDir(), "daemon");
    if (Error e = fs::MkdirAll(dir, 0777))
      return {f, Errorf("unable to create daemon directory with error: %v", e)};
  }
  f.LockFile = path::Join(dir, "daemon.lock");
  auto [logs, lerr] = prepareLogDirectory();
  if (lerr) return {f, Errorf("unable to create log directory with error: %v", lerr)};
  f.DaemonLogFile = path::Join(logs, "daemon.log");
  f.StartLogFile = path::Join(logs, "start.log");
  f.StopLogFile = path::Join(logs, "stop.log");
  return {f, Error()};
}

std::pair<int, Error> createFile(const std::string& p) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return {-1, PathError("open", p, errno)};
  return {fd, Error()};
}

// A missing file and a damaged one both come back as an error, with different texts. The parse
// steps are chained: each runs only if the one before it succeeded, and the first failure is the
// one reported.
std::pair<Lock, Error> readLockfile(const std::string& lock_file, OpLog* log) {
  Lock lock;
  auto [data, err] = fs::ReadFile(lock_file);
  if (err) {
    Error e = Errorf("KELT Daemon not running with error: %v", err);
    if (log) OPLOG(*log, "%v", e);
    return {lock, e};
  }
  json::Value v;
  Error perr = json::Parse(data, v);
  if (!perr && !v.is_object()) perr = Error::New("the lock is not a JSON object");
  if (!perr) perr = json::FromValue(v, lock);
  if (perr) {
    Error e =
        Errorf("unable to read and parse lock found in \n %v with error: %v", lock_file, perr);
    if (log) OPLOG(*log, "%v", e);
    return {lock, e};
  }
  return {lock, Error()};
}

bool Alive(int pid) {
  // To kill, 0 and negative numbers mean process groups, so without this check a lock with pid 0
  // would look alive.
  if (pid <= 0) return false;
  if (::kill(pid, 0) == 0) return true;
  return errno == EPERM;
}

OwnLock& OwnLock::operator=(OwnLock&& other) noexcept {
  if (this != &other) {
    // Taking the old descriptor into a local lets it go at the end of this block, once the new one
    // is in place. Without the self-assignment check above, the lock would be dropped.
    OwnLock old(std::move(*this));  // released here
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OwnLock::~OwnLock() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

std::pair<OwnLock, Error> TakeOwnLock(const std::string& path, std::chrono::milliseconds wait) {
  int fd;
  do {
    // O_NOFOLLOW makes a symbolic link at this path fail, so the chmod below cannot reach a file
    // elsewhere. O_CLOEXEC matters because a flock lasts while any copy of the descriptor is open,
    // including one a started program inherits.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {OwnLock(), PathError("open", path, errno)};
  OwnLock lock(fd);  // closes it on every way out until it is locked
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {OwnLock(), PathError("stat", path, errno)};
  // Another account's file: that account could hold it for as long as it likes.
  if (st.st_uid != ::geteuid())
    return {OwnLock(), Errorf("the lock file %v belongs to another account (uid %d)", path,
                              static_cast<int>(st.st_uid))};
  // A lock made by an earlier run with a mode that let others open it.
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0)
    return {OwnLock(), PathError("chmod", path, errno)};
  const auto until = std::chrono::steady_clock::now() + wait;
  while (true) {
    // flock has no timeout, so the lock is tried without blocking every 20 ms until the deadline.
    // With a wait of zero the deadline has already come at the first busy answer, which makes it a
    // single try. An interrupted call is repeated at once.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {std::move(lock), Error()};
    const int err = errno;
    if (err != EWOULDBLOCK && err != EINTR) return {OwnLock(), LockError(path, err)};
    if (err == EWOULDBLOCK && std::chrono::steady_clock::now() >= until)
      return {OwnLock(), Error()};
    if (err == EWOULDBLOCK) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A file of its own, so removing or rewriting the lock file leaves this lock in force.
std::string StoppingLockPath(const std::string& lock_file) { return lock_file + ".stopping"; }

std::pair<bool, Error> Stopping(const std::string& lock_file) {
  // The test is to take the lock: getting it means no daemon is stopping, and it is released again
  // on return. The file is created if missing.
  auto [lock, err] = TakeOwnLock(StoppingLockPath(lock_file), std::chrono::milliseconds(0));
  if (err) return {false, err};
  return {!lock.held(), Error()};
}

namespace {

// How long a start waits for a stopping daemon to end.
constexpr std::chrono::seconds kStoppingWait{30};

}  // namespace

Error WaitWhileStopping(const std::string& lock_file, OpLog& log) {
  auto stopping = [&]() -> std::pair<bool, Error> {
    auto [now, err] = Stopping(lock_file);
    if (err)
      return {false,
              Errorf("could not tell whether a KELT Daemon is stopping with error: %v", err)};
    return {now, Error()};
  };
  auto [now, err] = stopping();
  // When nothing is stopping, `err` is empty here and returning it means success.
  if (err || !now) return err;
  OPLOG(log, "A KELT Daemon is stopping. Waiting for it to end.");
  const auto until = std::chrono::steady_clock::now() + kStoppingWait;
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::tie(now, err) = stopping();
    if (err || !now) return err;
  }
  return Error::New(
      "KELT Daemon is stopping and has not ended yet; start it again once it has ended");
}

// Locks state.mu itself, so the caller must not hold it, unlike with RemoveLock.
Error createLockFile(LockState& state, const Lock& lock) {
  std::lock_guard lk(state.mu);
  const std::string& path = state.path;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return PathError("open", path, errno);
  // Set before the write, because the open has already emptied the file: whatever it held is gone,
  // and removing it is now up to this process.
  state.written = true;
  std::string text = json::MarshalIndent(lock, "", " ");
  int werr = fs::WriteAll(fd, text);
  if (werr == 0 && ::fsync(fd) != 0) werr = errno;
  // The descriptor is closed even after a failure, but an error from close counts only if writing
  // and syncing went well, so the first cause is reported.
  if (::close(fd) != 0 && werr == 0) werr = errno;
  if (werr) {
    // An empty or cut lock would keep every later start from reading it.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) state.written = false;
    return PathError("write", path, werr);
  }
  return Error();
}

bool RemoveLock(LockState& state) {
  const std::string& lock_file = state.path;
  if (!state.written) return true;
  // A start that took this lock for stale may have written its own daemon's since: that one
  // is left to its daemon.
  auto [lock, rerr] = readLockfile(lock_file, nullptr);
  // With own pid 4100 and a lock naming 4200, the file stays. A lock that cannot be read names
  // nobody and goes on to the unlink below.
  if (!rerr && lock.PID != static_cast<int>(::getpid())) {
    state.written = false;
    StdLogf("Lockfile [%v] names PID [%v], not this process: left in place \n", lock_file,
            lock.PID);
    return true;
  }
  // A file that is already gone counts as removed. On any other failure `written` stays true, so a
  // later call tries again.
  if (::unlink(lock_file.c_str()) != 0 && errno != ENOENT) {
    StdLogf("Unable to remove lockfile [%v] with error: %v \n", lock_file,
            PathError("remove", lock_file, errno));
    return false;
  }
  state.written = false;
  StdLogf("Removed lockfile [%v] \n", lock_file);
  return true;
}

[[noreturn]] void RemoveLockAndExit(LockState& state) {
  const bool removed = RemoveLock(state);
  // _exit runs no destructors and flushes no stdio buffers, so the log and standard output must be
  // flushed first. The kernel then closes the descriptors, which also releases a held stopping
  // lock.
  kelt_libs::logger::FlushLog();
  std::fflush(stdout);
  ::_exit(removed ? 0 : 1);
}

}  // namespace kelt::kelt_web_server::daemon
