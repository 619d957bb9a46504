#include "kelt_web_server/daemon/daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/filelock.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/process.h"
#include "kelt_core/auth/store.h"
#include "kelt_libs/logger/logger.h"
#include "kelt_web_server/app/app.h"
#include "kelt_web_server/http/server.h"
#include "kelt_web_server/http/stdlog.h"
#include "kelt_web_server/service/auth/auth.h"
#include "kelt_web_server/service/distraction/distraction.h"
#include "kelt_web_server/service/install/install.h"
#include "kelt_web_server/service/webutil/webutil.h"

extern char** environ;

namespace kelt::kelt_web_server::daemon {

using http::StdLog;
using http::StdLogf;

namespace {

std::mutex g_util_mu;
std::shared_ptr<kelt_libs::util::UtilAPI> g_util;

kelt_libs::util::UtilAPI& Util() {
  std::lock_guard lk(g_util_mu);
  if (!g_util) g_util = std::make_shared<kelt_libs::util::Util>();
  return *g_util;
}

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
std::string getExecPath() {
  auto [cmdline, err] = fs::ReadFile("/proc/self/cmdline");
  if (err || cmdline.empty()) return "";
  return std::string(cmdline.c_str());
}

std::string Cmdline0Dir() {
  std::string dir = path::Dir(getExecPath());
  return dir;
}

// The log of one start or stop: "2006/01/02 15:04:05.000000 daemon.cc:123: message".
class OpLog {
 public:
  explicit OpLog(int fd) : fd_(fd) {}
  ~OpLog() {
    if (fd_ >= 0) ::close(fd_);
  }
  void Line(int line, const std::string& msg) {
    if (fd_ < 0) return;
    timeval tv{};
    gettimeofday(&tv, nullptr);
    std::tm tm{};
    localtime_r(&tv.tv_sec, &tm);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
    std::string out = Sprintf("%s.%06d daemon.cc:%d: %s", std::string(stamp),
                              static_cast<int>(tv.tv_usec), line, msg);
    if (out.empty() || out.back() != '\n') out += '\n';
    fs::WriteAll(fd_, out);
  }

 private:
  int fd_;
};
#define OPLOG(log, ...) (log).Line(__LINE__, Sprintf(__VA_ARGS__))

std::pair<std::string, Error> prepareLogDirectory() {
  auto [home, herr] = fs::HomeDir();
  if (herr) return {"", Errorf("unable to get user home directory with error: %v", herr)};
  std::string dir = path::Join(home, ".varnel", "logs", "kelt");
  if (Error e = fs::MkdirAll(dir, 0777))
    return {"", Errorf("unable to create log directory with error: %v", e)};
  return {dir, Error()};
}

std::pair<Files, Error> setupOutputFiles(bool local) {
  Files f;
  std::string dir;
  if (local) {
    dir = Cmdline0Dir();
  } else {
    dir = path::Join(Util().KeltDir(), "daemon");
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

// Alive: signal 0 succeeds, or fails with "operation not permitted".
bool Alive(int pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) == 0) return true;
  return errno == EPERM;
}

std::string ResultLine(const DaemonResult& r) {
  return Sprintf("{%s {%d %s} %s}", r.Status, r.Data.PID, r.Data.URL, r.Error);
}

std::string startedResult(const DaemonResult& r, bool json_mode, OpLog& log) {
  OPLOG(log, "%s", ResultLine(r));
  if (json_mode) return json::MarshalIndent(r, "", " ");
  return Sprintf("%v \nServer listening on: %v \nPID [%v] \n", r.Status, r.Data.URL, r.Data.PID);
}

std::string stoppedResult(const DaemonResult& r, bool json_mode, OpLog& log) {
  OPLOG(log, "%s", ResultLine(r));
  if (json_mode) return json::MarshalIndent(r, "", " ");
  return Sprintf("%v \nServer stopped listening on: %v \nKilled PID [%v] and removed lockfile \n",
                 r.Status, r.Data.URL, r.Data.PID);
}

// A child's standard input, output and error on the null device.
void NullStdio(posix_spawn_file_actions_t& fa) {
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
}

// Started as every child of the tool is, so the desktop's opener and the browser it starts get
// neither the tool's secrets nor its signal settings. Not waited for here: the reaper does.
void browserOpenURL(const std::string& url) {
  auto cmd = std::make_shared<proc::Cmd>("xdg-open", std::vector<std::string>{url});
  if (Error e = cmd->Start()) {
    StdLogf("could not open the browser: %v \n", e);
    return;
  }
  try {
    std::thread([cmd] { (void)cmd->Wait(); }).detach();
  } catch (const std::exception&) {
    // No thread to reap it: it stays a zombie until this process ends. The Cmd is kept, not
    // destroyed, as its destructor would kill the opener.
    new std::shared_ptr<proc::Cmd>(std::move(cmd));
  }
}

enum class Answer {
  kAnswers,     // an HTTP reply began (whatever its status: a daemon short of threads says 503)
  kNoListener,  // nothing listens on the port
  kSilent,      // the port takes connections but no reply comes (a stopped or hung process)
};

// Asks 127.0.0.1:port for the head of the page and waits up to `wait` for the reply to begin.
Answer Ask(int port, std::chrono::milliseconds wait) {
  if (port <= 0 || port > 65535) return Answer::kNoListener;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Answer::kSilent;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto ready = [&](short events) {
    pollfd p{fd, events, 0};
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      int rc = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
      if (rc >= 0 || errno != EINTR) return rc > 0;
    }
  };
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == ECONNREFUSED) return Answer::kNoListener;
    if (errno != EINPROGRESS || !ready(POLLOUT)) return Answer::kSilent;
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err == ECONNREFUSED) return Answer::kNoListener;
    if (err != 0) return Answer::kSilent;
  }
  const std::string req = "HEAD / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
    return Answer::kSilent;
  std::string got;
  while (got.size() < 5 && ready(POLLIN)) {
    char buf[64];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      break;
    }
  }
  return got.rfind("HTTP/", 0) == 0 ? Answer::kAnswers : Answer::kSilent;
}

// How long a start waits for a running daemon to answer before it says it does not.
constexpr std::chrono::seconds kAnswerWait{5};

int PortOf(const std::string& url) {
  size_t colon = url.rfind(':');
  if (colon == std::string::npos) return 0;
  try {
    return std::stoi(url.substr(colon + 1));
  } catch (...) {
    return 0;
  }
}

off_t FileSize(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return st.st_size;
}

// Ends a daemon that this start spawned but could not confirm, and its lock file if it wrote
// one: asked to stop first (it removes its lock itself), killed when it does not.
void endChild(pid_t child, const std::string& lock_file, OpLog& log) {
  OPLOG(log, "Stopping the started daemon PID [%v]", child);
  ::kill(child, SIGTERM);
  bool ended = false;
  for (int i = 0; i < 100 && !ended; ++i) {
    ended = ::waitpid(child, nullptr, WNOHANG) == child;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  auto [lock, err] = readLockfile(lock_file, nullptr);
  if (!err && lock.PID == child) ::unlink(lock_file.c_str());
}

// The lock that a daemon holds from the moment it begins to stop until it has ended.
std::string StoppingLockPath(const std::string& lock_file) { return lock_file + ".stopping"; }

// Whether a daemon holds the stopping lock now (a lock that cannot be opened is no one's).
bool Stopping(const std::string& lock_file) {
  const std::string p = StoppingLockPath(lock_file);
  int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

// How long a start waits for a stopping daemon to end.
constexpr std::chrono::seconds kStoppingWait{30};

// Until no daemon is stopping; false when one still is after kStoppingWait.
bool WaitWhileStopping(const std::string& lock_file, OpLog& log) {
  if (!Stopping(lock_file)) return true;
  OPLOG(log, "A KELT Daemon is stopping. Waiting for it to end.");
  const auto until = std::chrono::steady_clock::now() + kStoppingWait;
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!Stopping(lock_file)) return true;
  }
  return false;
}

}  // namespace

void SetUtilAPI(std::shared_ptr<kelt_libs::util::UtilAPI> util) {
  std::lock_guard lk(g_util_mu);
  g_util = std::move(util);
}

bool IsDaemonProcess(int pid) {
  if (!Alive(pid)) return false;
  char self[4096], other[4096];
  ssize_t a = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ssize_t b =
      ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), other, sizeof other - 1);
  if (a <= 0 || b <= 0) return false;
  if (std::string_view(self, static_cast<size_t>(a)) !=
      std::string_view(other, static_cast<size_t>(b)))
    return false;
  auto [cmdline, err] = fs::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  if (err) return false;
  std::vector<std::string> args;
  for (size_t i = 0; i < cmdline.size();) {
    size_t end = cmdline.find('\0', i);
    if (end == std::string::npos) end = cmdline.size();
    args.push_back(cmdline.substr(i, end - i));
    i = end + 1;
  }
  bool has_daemon = false, has_run = false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "daemon") has_daemon = true;
    if (args[i] == "--run" || args[i] == "-r") has_run = true;
  }
  return has_daemon && has_run;
}

// --- start ------------------------------------------------------------------------------

std::pair<std::string, Error> daemonAPI::Start(const Args& args) {
  const int port = Opt<int>(args, "port", 0);
  const bool local = Opt<bool>(args, "local", false);
  const bool open = Opt<bool>(args, "open", false);
  const bool json_mode = Opt<bool>(args, "json", false);
  auto [files, ferr] = setupOutputFiles(local);
  if (ferr) return {"", ferr};
  // One start at a time: two that overlap would both find no daemon and both spawn one, and
  // the lock file could name only one of them. Held until the start has reported.
  auto [start_lock, slerr] = LockFile(files.LockFile + ".start");
  if (slerr) return {"", Errorf("could not take the start lock with error: %v", slerr)};
  auto [logfd, lerr] = createFile(files.StartLogFile);
  if (lerr) return {"", Errorf("could not create log file with error: %v", lerr)};
  OpLog log(logfd);
  // A daemon that is stopping still works, and may still hold its lock file and the port:
  // the start waits for it to end rather than start a second one beside it.
  if (!WaitWhileStopping(files.LockFile, log)) {
    Error e = Error::New(
        "KELT Daemon is stopping and has not ended yet; start it again once it has ended");
    OPLOG(log, "%v", e);
    return {"", e};
  }

  if (fs::PathExists(files.LockFile)) {
    auto [lock, rerr] = readLockfile(files.LockFile, &log);
    if (rerr) return {"", rerr};
    // A pid that a later process has taken over is no daemon of ours: the lock is stale.
    if (lock.PID != 0 && IsDaemonProcess(lock.PID)) {
      // Running means answering: a live process is not enough.
      const Answer answer = Ask(PortOf(lock.URL), kAnswerWait);
      if (answer == Answer::kAnswers) {
        if (open) browserOpenURL(lock.URL);
        done_ = {kAlreadyRunning, lock, ""};
        return {startedResult(done_, json_mode, log), Error()};
      }
      if (answer == Answer::kSilent) {
        // Stopped, hung or still setting up: nothing is killed on a guess.
        Error e = Errorf(
            "KELT Daemon PID [%v] is running but does not answer on %v; stop it with \"kelt "
            "daemon --stop\" and start it again",
            lock.PID, lock.URL);
        OPLOG(log, "%v", e);
        return {"", e};
      }
      // Its port takes no connections (its lock is written only once the port listens): the
      // process serves nothing and only holds the lock.
      OPLOG(log, "Daemon PID [%v] does not listen on %v. Stopping it.", lock.PID, lock.URL);
      if (::kill(lock.PID, SIGKILL) != 0 && errno != ESRCH) {
        Error e = Errorf("unable to kill PID [%v] with error: %v", lock.PID,
                         Error::New(ErrnoText(errno)));
        OPLOG(log, "%v", e);
        return {"", e};
      }
      for (int i = 0; i < 100 && IsDaemonProcess(lock.PID); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    OPLOG(log, "Lockfile found but process not running. Attempting to remove old/stale lock file.");
    if (::unlink(files.LockFile.c_str()) != 0 && errno != ENOENT) {
      Error e = Errorf(
          "KELT Daemon not running and failed cleaning up old/stale lock file with error: %v",
          PathError("remove", files.LockFile, errno));
      OPLOG(log, "%v", e);
      return {"", e};
    }
  }
  ::unlink(files.DaemonLogFile.c_str());

  // The child is this very program, whatever its first argument says.
  std::vector<std::string> argv = {getExecPath().empty() ? "kelt" : getExecPath(), "daemon",
                                   "--run", "--port=" + std::to_string(port)};
  if (local) argv.push_back("--local");
  if (open) argv.push_back("--open");
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  NullStdio(fa);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own session: a terminal's interrupt does not reach it; default signal handling.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t child = 0;
  int rc = posix_spawn(&child, "/proc/self/exe", &fa, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    Error e = Errorf("could not start KELT Dameon with error: %v", Error::New(ErrnoText(rc)));
    OPLOG(log, "%v", e);
    return {"", e};
  }

  // Until the lock file names the child and its log shows it listening (or it answers), or
  // it has exited.
  bool exited = false;
  int status = 0;
  for (int i = 0; i < 101; ++i) {
    if (::waitpid(child, &status, WNOHANG) == child) {
      exited = true;
      break;
    }
    auto [lock, e] = readLockfile(files.LockFile, nullptr);
    if (!e && lock.PID == child &&
        (FileSize(files.DaemonLogFile) > 500 ||
         Ask(PortOf(lock.URL), std::chrono::milliseconds(50)) == Answer::kAnswers))
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto [lock, rerr] = readLockfile(files.LockFile, &log);
  if (!exited && ::waitpid(child, &status, WNOHANG) == child) exited = true;
  Error not_up;  // why the lock file that was read does not show the child serving
  if (rerr) {
    // reported as it is
  } else if (exited) {
    not_up = Errorf("the daemon process ended with status %d",
                    WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  } else if (lock.PID != child) {
    not_up = Errorf("the lock file names PID [%v], not the started daemon [%v]", lock.PID, child);
  } else if (Ask(PortOf(lock.URL), std::chrono::milliseconds(500)) == Answer::kNoListener) {
    not_up = Errorf("the daemon is not listening on %v", lock.URL);
  }
  if (rerr || not_up) {
    // A daemon that this start cannot vouch for is ended, not left running where no lock
    // file leads a stop to it.
    if (!exited) endChild(child, files.LockFile, log);
    if (rerr) return {"", rerr};  // logged as it was read
    Error e = Errorf("KELT Daemon not running with error: %v", not_up);
    OPLOG(log, "%v", e);
    return {"", e};
  }
  done_ = {"KELT Daemon successfully started", lock, ""};
  return {startedResult(done_, json_mode, log), Error()};
}

// --- stop -------------------------------------------------------------------------------

std::pair<std::string, Error> daemonAPI::Stop(const Args& args) {
  const bool local = Opt<bool>(args, "local", false);
  const bool json_mode = Opt<bool>(args, "json", false);
  auto [files, ferr] = setupOutputFiles(local);
  if (ferr) return {"", ferr};
  auto [logfd, lerr] = createFile(files.StopLogFile);
  if (lerr) return {"", Errorf("could not create log file with error: %v", lerr)};
  OpLog log(logfd);

  auto [lock, rerr] = readLockfile(files.LockFile, &log);
  if (rerr) return {"", rerr};
  if (!IsDaemonProcess(lock.PID)) {
    Error e = Errorf("unable to find PID [%v] with error: %v", lock.PID,
                     Error::New(Alive(lock.PID) ? "the process is not a KELT daemon"
                                                : "os: process already finished"));
    OPLOG(log, "%v", e);
    return {"", e};
  }
  OPLOG(log, "Killing PID [%v]\n", lock.PID);
  if (::kill(lock.PID, SIGKILL) != 0) {
    Error e =
        Errorf("unable to kill PID [%v] with error: %v", lock.PID, Error::New(ErrnoText(errno)));
    OPLOG(log, "%v", e);
    return {"", e};
  }
  OPLOG(log, "Killed PID [%v]\n", lock.PID);
  if (::unlink(files.LockFile.c_str()) != 0) {
    Error e = Errorf("unable to remove lockfile for PID [%v] with error: %v", lock.PID,
                     PathError("remove", files.LockFile, errno));
    OPLOG(log, "%v", e);
    return {"", e};
  }
  OPLOG(log, "Removed lockfile for PID [%v]\n", lock.PID);
  done_ = {"KELT Daemon successfully stopped", lock, ""};
  return {stoppedResult(done_, json_mode, log), Error()};
}

// --- run --------------------------------------------------------------------------------

namespace {

// Finds a free port and keeps its listening socket (so nobody can take the port between
// the search and the serving).
std::tuple<int, int, Error> getOpenPort(const std::string& host, int port) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    if (port > 65535) {
      StdLogf("port %v out of range (>65535), starting at 1049 \n", port);
      port = 1049;
    }
    auto [fd, bound, err] = http::Listen(host, port);
    if (!err) return {fd, bound, Error()};
    StdLogf("cannot listen on port %v with error: %v \n", ":" + std::to_string(port), err);
    port += 50;
  }
  Error e = Error::New("could not find an open port to listen to");
  StdLog(e);
  return {-1, 0, e};
}

// What the stop-signal watcher, the writer of the lock file and the serving share. The lock is
// removed only when this process wrote it, and once a stop has begun nothing writes it any
// more; `stop` ends the serving, from the watcher, while the service runs.
struct LockState {
  std::mutex mu;
  std::string path;
  std::string stopping_path;  // held from the first stop signal until the process ends
  bool written = false;
  bool stopping = false;
  FileLock stopping_lock;
  std::function<void()> stop;
};

Error createLockFile(LockState& state, const Lock& lock) {
  std::lock_guard lk(state.mu);
  const std::string& path = state.path;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return PathError("open", path, errno);
  state.written = true;
  std::string text = json::MarshalIndent(lock, "", " ");
  int werr = fs::WriteAll(fd, text);
  if (werr == 0 && ::fsync(fd) != 0) werr = errno;
  if (::close(fd) != 0 && werr == 0) werr = errno;
  if (werr) return PathError("write", path, werr);
  return Error();
}

// SIGINT and SIGTERM stop the service. The handler only writes the signal's number to a pipe
// that the watcher reads, so it works whichever thread it lands on.
int g_signal_pipe[2] = {-1, -1};

void OnStopSignal(int sig) {
  unsigned char b = static_cast<unsigned char>(sig);
  int saved = errno;
  (void)!::write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

// Removes the lock file this process wrote and ends the process; the caller holds state.mu.
[[noreturn]] void RemoveLockAndExit(LockState& state) {
  const std::string& lock_file = state.path;
  if (state.written && ::unlink(lock_file.c_str()) != 0 && errno != ENOENT) {
    StdLogf("Unable to remove lockfile [%v] with error: %v \n", lock_file,
            PathError("remove", lock_file, errno));
    kelt_libs::logger::FlushLog();
    std::fflush(stdout);
    ::_exit(1);
  }
  if (state.written) StdLogf("Removed lockfile [%v] \n", lock_file);
  kelt_libs::logger::FlushLog();
  std::fflush(stdout);
  ::_exit(0);
}

// A stop: the service stops listening and its work ends before the lock file goes, so that a
// start never finds the port free while this process still works. A start that comes
// meanwhile sees the stopping lock held and waits for this process to end.
void WatchStopSignal(const std::shared_ptr<LockState>& state) {
  unsigned char b = 0;
  while (::read(g_signal_pipe[0], &b, 1) != 1) {
  }
  const int sig = b;
  // Stop listening for signals: a second one ends the process as usual.
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  StdLog("Exit command received. Exiting...");
  StdLog("Received signal type: ", std::string(sig == SIGINT ? "interrupt" : "terminated"));
  auto [held, lerr] = LockFile(state->stopping_path);
  if (lerr) StdLog("cannot take the stopping lock:", lerr.Message());
  // Held until the process ends, unless the service is running: then it is held while the
  // service is told to stop, and the serving thread removes the lock once the work is over.
  state->mu.lock();
  state->stopping = true;
  state->stopping_lock = std::move(held);
  if (!state->stop) RemoveLockAndExit(*state);
  state->stop();
  state->mu.unlock();
}

Error createStopSignal(std::shared_ptr<LockState> state) {
  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0)
    return Errorf("unable to watch for stop signals with error: %v", Error::New(ErrnoText(errno)));
  try {
    std::thread([state] { WatchStopSignal(state); }).detach();
  } catch (const std::exception& e) {
    ::close(g_signal_pipe[0]);
    ::close(g_signal_pipe[1]);
    g_signal_pipe[0] = g_signal_pipe[1] = -1;
    return Errorf("unable to watch for stop signals with error: %v", Error::New(e.what()));
  }
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // Threads started before (the command line's own) may block them; unblock here at least.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  return Error();
}

// The notice a starter waits for: once it is in daemon.log, the server listens.
void StartupNotice(int port, int handlers) {
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  std::string line(58, '-');
  std::string notice = "\n +" + line + "+\n";
  auto row = [&](const std::string& text) {
    std::string t = text.substr(0, 56);
    notice += " | " + t + std::string(56 - t.size(), ' ') + " |\n";
  };
  row(app::kAppName);
  row("Zendrel Installer on " + url);
  row("(bound on host 127.0.0.1 and port " + std::to_string(port) + ")");
  row("");
  row("Handlers ............ " + std::to_string(handlers));
  row("PID ................. " + std::to_string(::getpid()));
  notice += " +" + line + "+\n";
  std::fwrite(notice.data(), 1, notice.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

Error daemonAPI::Run(const Args& args) {
  int port = Opt<int>(args, "port", 0);
  const bool local = Opt<bool>(args, "local", false);
  const bool open = Opt<bool>(args, "open", false);
  const bool dev = Opt<bool>(args, "dev", false);
  const int64_t log_limit = Opt<int64_t>(args, "logLimit", 0);
  auto [files, ferr] = setupOutputFiles(local);
  if (ferr) return ferr;

  int saved_out = -1, saved_err = -1, logfd = -1;
  struct Restore {
    int& out;
    int& err;
    int& log;
    ~Restore() {
      std::fflush(stdout);
      http::RotateLogAt("");
      if (out >= 0) ::dup2(out, STDOUT_FILENO), ::close(out);
      if (err >= 0) ::dup2(err, STDERR_FILENO), ::close(err);
      if (log >= 0) ::close(log);
    }
  } restore{saved_out, saved_err, logfd};
  if (!dev && !::isatty(STDOUT_FILENO)) {
    auto [fd, cerr] = http::CreateLogFile(files.DaemonLogFile);
    if (cerr) return cerr;
    logfd = fd;
    std::fflush(stdout);
    saved_out = ::dup(STDOUT_FILENO);
    saved_err = ::dup(STDERR_FILENO);
    ::dup2(logfd, STDOUT_FILENO);
    ::dup2(logfd, STDERR_FILENO);
    http::RotateLogAt(files.DaemonLogFile, log_limit > 0 ? log_limit : http::kLogFileLimit);
    StdLog("Daemon log file created at: ", files.DaemonLogFile);
  }
  if (port < 1024 || port > 65535) {
    StdLogf("Provided port outside range of 1024-65535. Using default port %v\n", DefaultPort);
    port = DefaultPort;
  }
  // Before the port listens and the lock is written: a signal at any later moment takes the
  // lock file with it.
  auto lock_state = std::make_shared<LockState>();
  lock_state->path = files.LockFile;
  lock_state->stopping_path = StoppingLockPath(files.LockFile);
  if (Error e = createStopSignal(lock_state)) {
    StdLog(e);
    return e;
  }
  auto [listen_fd, found, perr] = getOpenPort("127.0.0.1", port);
  if (perr) return perr;
  port = found;
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  if (Error e = createLockFile(*lock_state, {static_cast<int>(::getpid()), url})) {
    ::close(listen_fd);
    return Errorf("unable to create lock file with error: %v", e);
  }
  if (Error e = kelt_core::auth::InitAuthStorage()) {
    StdLogf("Failed to initialize auth storage: %v", e);
    ::close(listen_fd);
    return e;
  }
  app::Services services;
  services.install = [](hub::SendFn send) {
    service::install::Options o;
    o.send = std::move(send);
    return std::make_shared<service::install::Service>(std::move(o));
  };
  services.distraction = [] { return std::make_shared<service::distraction::Service>(); };
  services.auth = [](hub::SendFn send) {
    service::auth::Options o;
    o.send = std::move(send);
    return std::make_shared<service::auth::Service>(std::move(o));
  };
  // The server's and the services' threads may not start (a thread or memory limit): that is
  // a failed start, not an exception through the command.
  std::unique_ptr<app::App> application;
  try {
    application = std::make_unique<app::App>(port, services);
  } catch (const std::exception& e) {
    ::close(listen_fd);
    Error err = Errorf("unable to start the web server with error: %v", Error::New(e.what()));
    StdLog(err);
    return err;
  }
  {
    std::lock_guard lk(lock_state->mu);
    if (!lock_state->stopping) lock_state->stop = [app = application.get()] { app->Shutdown(); };
  }
  if (open) browserOpenURL(url);
  StartupNotice(port, 26);
  Error served;
  try {
    served = application->Serve(listen_fd);
  } catch (const std::exception& e) {
    served = Errorf("the web server failed with error: %v", Error::New(e.what()));
    StdLog(served);
  }
  {
    std::lock_guard lk(lock_state->mu);
    lock_state->stop = nullptr;
  }
  application.reset();  // the services' work ends here
  std::lock_guard lk(lock_state->mu);
  if (lock_state->stopping) RemoveLockAndExit(*lock_state);
  return served;
}

// --- the command ------------------------------------------------------------------------

namespace {

// What a start or a stop did, for a result that could not be written.
std::string WhatWasDone(const DaemonFlags& flags, const DaemonResult& done) {
  if (flags.stop) return "the installer service at " + done.Data.URL + " was stopped";
  if (done.Status == kAlreadyRunning) return "the installer service runs at " + done.Data.URL;
  return "the installer service was started at " + done.Data.URL;
}

}  // namespace

int RunDaemonCommand(const DaemonFlags& flags) {
  Args args{{"json", flags.json},
            {"port", flags.port},
            {"open", flags.open},
            {"local", flags.local},
            {"logLimit", flags.log_limit}};
  daemonAPI api;
  std::string out;
  Error err;
  try {
    if (flags.start) {
      std::tie(out, err) = api.Start(args);
    } else if (flags.stop) {
      std::tie(out, err) = api.Stop(args);
    } else if (flags.run) {
      service::webutil::SetKeltVersion(flags.version);
      err = api.Run(args);
    }
  } catch (const std::exception& e) {
    // What a lower layer throws when it cannot start a thread (a thread or memory limit).
    err = Errorf("the daemon command stopped with error: %v", Error::New(e.what()));
  }
  std::fflush(stdout);
  if (!err) {
    const int werr = fs::WriteAll(STDOUT_FILENO, out);
    // A reader that went away ends the command quietly, as it ends every other command.
    if (werr == EPIPE) return kClosedPipe;
    if (werr != 0)
      err = Error::New(WhatWasDone(flags, api.Done()) +
                       ", but this could not be written: " + ErrnoText(werr));
  }
  if (err) {
    std::string line = "Error: " + err.Message() + "\n";
    fs::WriteAll(STDERR_FILENO, line);
    kelt_libs::logger::FlushLog();
    return 1;
  }
  return 0;
}

}  // namespace kelt::kelt_web_server::daemon
