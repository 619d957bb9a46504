// The start and the stop of the daemon: a start finds a running daemon by its lock file and
// its answer, or starts one and waits until it serves; a stop ends the one the lock names.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/fs.h"
#include "base/process.h"
#include "kelt_web_server/daemon/internal.h"
#include "kelt_web_server/http/peer.h"
#include "kelt_web_server/http/stdlog.h"

namespace kelt::kelt_web_server::daemon {

using http::StdLogf;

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

namespace {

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

enum class Answer {
  kAnswers,     // an HTTP reply began (whatever its status: a daemon short of threads says 503)
  kNoListener,  // nothing listens on the port
  kSilent,      // the port takes connections but no reply comes (a stopped or hung process)
};

// Asks 127.0.0.1:port for the head of the page and waits up to `wait` for the reply to begin.
Answer Ask(int port, std::chrono::milliseconds wait) {
  if (port <= 0 || port > 65535) return Answer::kNoListener;
  Fd owned(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!owned.valid()) return Answer::kSilent;
  const int fd = owned.get();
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
void endChild(proc::Cmd& child, const std::string& lock_file, OpLog& log) {
  const pid_t pid = child.Pid();
  OPLOG(log, "Stopping the started daemon PID [%v]", pid);
  (void)child.Signal(SIGTERM);
  bool ended = false;
  for (int i = 0; i < 100 && !ended; ++i) {
    ended = child.Exited().has_value();
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!ended) {
    (void)child.Signal(SIGKILL);
    (void)child.Wait();
  }
  auto [lock, err] = readLockfile(lock_file, nullptr);
  if (!err && lock.PID == pid) ::unlink(lock_file.c_str());
}

// Why a started daemon ended: its status, and what it said ("Error: ...") on standard error.
Error EndedWith(int status, proc::PipeReader& said) {
  said.StopWaitingAt(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  std::string text = said.ReadAll().first;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // Its last line is the error its command ended with.
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (size_t nl = text.rfind('\n'); nl != std::string::npos) text.erase(0, nl + 1);
  if (text.rfind("Error: ", 0) == 0) text.erase(0, 7);
  if (text.empty()) return Errorf("the daemon process ended with status %d", code);
  return Errorf("the daemon process ended with status %d: %v", code, Error::New(text));
}

// Whether the process of `proc` is this account's in each of its four uids ("Uid:" of its
// status: real, effective, saved, file system).
bool OfThisAccount(const std::string& proc) {
  auto [status, err] = fs::ReadFile(proc + "/status");
  if (err) return false;
  const size_t at = status.find("\nUid:");
  if (at == std::string::npos) return false;
  std::istringstream in(status.substr(at + 5, status.find('\n', at + 1) - at - 5));
  const uid_t self = ::geteuid();
  int n = 0;
  for (long uid; in >> uid; ++n)
    if (uid < 0 || static_cast<uid_t>(uid) != self) return false;
  return n == 4;
}

// Whether the program of `proc` was run as "<program> daemon --run ...".
bool RunsDaemonRun(const std::string& proc) {
  auto [cmdline, err] = fs::ReadFile(proc + "/cmdline");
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

// Whether one of the descriptors of `proc` is the socket `inode`.
bool HoldsSocket(const std::string& proc, ino_t inode) {
  const std::string fds = proc + "/fd";
  DIR* dir = ::opendir(fds.c_str());
  if (dir == nullptr) return false;
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  bool found = false;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    char target[64];
    ssize_t n = ::readlinkat(::dirfd(dir), e->d_name, target, sizeof target);
    if (n > 0 && std::string_view(target, static_cast<size_t>(n)) == want) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// Whether `pid` is a live process of this account that runs "daemon --run": a daemon of ours,
// whether or not it still listens.
bool IsDaemonRun(int pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  return Alive(pid) && OfThisAccount(proc) && RunsDaemonRun(proc);
}

}  // namespace

// Not by its program file, which an update or a rebuild replaces ("... (deleted)") and which
// another build has at another path: by what only the lock's daemon is, a process of this
// account that runs "daemon --run" and holds the socket that listens on the lock's URL.
bool IsDaemonProcess(const Lock& lock) {
  const int port = PortOf(lock.URL);
  if (lock.URL != "http://127.0.0.1:" + std::to_string(port)) return false;
  if (!IsDaemonRun(lock.PID)) return false;
  const std::string proc = "/proc/" + std::to_string(lock.PID);
  auto listener = http::LoopbackListener(port);
  return listener && listener->uid == ::geteuid() && HoldsSocket(proc, listener->inode);
}

// --- start ------------------------------------------------------------------------------

namespace {

// One start at a time: two that overlap would both find no daemon and both spawn one, and the
// lock file could name only one of them. Held until the start has reported.
std::pair<OwnLock, Error> takeStartLock(const std::string& lock_file, const Args& args) {
  const std::string start_lock_file = lock_file + ".start";
  const std::chrono::milliseconds start_wait(
      Opt<int64_t>(args, "startLockWait", std::chrono::milliseconds(kStartLockWait).count()));
  auto [start_lock, slerr] = TakeOwnLock(start_lock_file, start_wait);
  if (!slerr && !start_lock.held())
    slerr = Errorf("%v is held by another start that has not ended within %s", start_lock_file,
                   start_wait.count() % 1000 == 0 ? std::to_string(start_wait.count() / 1000) + " s"
                                                  : std::to_string(start_wait.count()) + " ms");
  if (slerr) return {OwnLock(), Errorf("could not take the start lock with error: %v", slerr)};
  return {std::move(start_lock), Error()};
}

// A stopping lock that cannot be tried counts as held: the wait then says why.
bool stoppingNow(const std::string& lock_file) {
  auto [now, err] = Stopping(lock_file);
  return now || err;
}

enum class Found {
  kServing,   // the lock's daemon answers: nothing is to be started
  kStale,     // no daemon of ours serves the lock (one that only held it has been ended)
  kStopping,  // a daemon that has begun to stop still works: waited for, then looked at afresh
};

// What the daemon of the lock file `lock` is.
std::pair<Found, Error> lookAtLock(const Lock& lock, const std::string& lock_file, OpLog& log) {
  // A pid that a later process has taken over is no daemon of ours: the lock is stale. A
  // daemon that has begun to stop has closed its listener: it is no longer known by it, but it
  // still works and still holds its lock file.
  if (lock.PID == 0 || !IsDaemonProcess(lock))
    return {stoppingNow(lock_file) ? Found::kStopping : Found::kStale, Error()};
  // Running means answering: a live process is not enough.
  const Answer answer = Ask(PortOf(lock.URL), kAnswerWait);
  if (answer == Answer::kAnswers) return {Found::kServing, Error()};
  if (answer == Answer::kSilent) {
    // Stopped, hung or still setting up: nothing is killed on a guess.
    Error e = Errorf(
        "KELT Daemon PID [%v] is running but does not answer on %v; stop it with \"kelt "
        "daemon --stop\" and start it again",
        lock.PID, lock.URL);
    OPLOG(log, "%v", e);
    return {Found::kStale, e};
  }
  // Its port takes no connections (its lock is written only once the port listens): the
  // process serves nothing and only holds the lock, unless a stop signal that came after the
  // wait for stopping daemons has closed its listener. Then its work still ends: it is waited
  // for, not killed.
  if (stoppingNow(lock_file)) return {Found::kStopping, Error()};
  OPLOG(log, "Daemon PID [%v] does not listen on %v. Stopping it.", lock.PID, lock.URL);
  if (::kill(lock.PID, SIGKILL) != 0 && errno != ESRCH) {
    Error e =
        Errorf("unable to kill PID [%v] with error: %v", lock.PID, Error::New(ErrnoText(errno)));
    OPLOG(log, "%v", e);
    return {Found::kStale, e};
  }
  for (int i = 0; i < 100 && IsDaemonRun(lock.PID); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return {Found::kStale, Error()};
}

Error removeStaleLock(const std::string& lock_file, OpLog& log) {
  OPLOG(log, "Lockfile found but process not running. Attempting to remove old/stale lock file.");
  if (::unlink(lock_file.c_str()) == 0 || errno == ENOENT) return Error();
  Error e =
      Errorf("KELT Daemon not running and failed cleaning up old/stale lock file with error: %v",
             PathError("remove", lock_file, errno));
  OPLOG(log, "%v", e);
  return e;
}

// Clears the way for a new daemon. A daemon that is stopping still works, and may still hold
// its lock file and the port: the start waits for it to end rather than start a second one
// beside it, and then looks at the lock file afresh. The lock of a daemon that answers is
// returned: then nothing is started.
std::pair<std::optional<Lock>, Error> clearTheWay(const std::string& lock_file, OpLog& log) {
  while (true) {
    if (Error e = WaitWhileStopping(lock_file, log)) {
      OPLOG(log, "%v", e);
      return {std::nullopt, e};
    }
    if (!fs::PathExists(lock_file)) return {std::nullopt, Error()};
    auto [lock, rerr] = readLockfile(lock_file, &log);
    if (rerr) return {std::nullopt, rerr};
    auto [found, err] = lookAtLock(lock, lock_file, log);
    if (err) return {std::nullopt, err};
    if (found == Found::kServing) return {lock, Error()};
    if (found == Found::kStale) return {std::nullopt, removeStaleLock(lock_file, log)};
  }
}

struct Spawned {
  std::unique_ptr<proc::Cmd> cmd;
  std::shared_ptr<proc::PipeReader> said;  // its standard error
};

// Starts the daemon. The child is this very program, whatever its first argument says, under
// the same first argument (a --local daemon finds its lock file beside it). It keeps the run's
// session: started with a token in its environment, the service signs in with that token.
std::pair<Spawned, Error> spawn(int port, bool local, bool open, const Files& files, OpLog& log) {
  ::unlink(files.DaemonLogFile.c_str());
  std::vector<std::string> run_args = {"daemon", "--run", "--port=" + std::to_string(port)};
  if (local) run_args.push_back("--local");
  if (open) run_args.push_back("--open");
  Spawned child{std::make_unique<proc::Cmd>("/proc/self/exe", run_args), nullptr};
  child.cmd->SetArg0(getExecPath().empty() ? "kelt" : getExecPath());
  child.cmd->SetDetached();
  child.cmd->KeepPrivateEnv();
  // What a daemon that ends before it serves says on its way out (a lock file that could not
  // be written) is the cause this start reports.
  auto [said, perr] = child.cmd->StderrPipe();
  Error serr = perr ? perr : child.cmd->Start();
  if (serr) {
    Error e = Errorf("could not start KELT Dameon with error: %v", serr);
    OPLOG(log, "%v", e);
    return {Spawned{}, e};
  }
  child.said = std::move(said);
  return {std::move(child), Error()};
}

// Whether the lock file names `child` and its log shows it listening (or it answers).
bool showsServing(const Files& files, pid_t child) {
  auto [lock, e] = readLockfile(files.LockFile, nullptr);
  return !e && lock.PID == child &&
         (FileSize(files.DaemonLogFile) > 500 ||
          Ask(PortOf(lock.URL), std::chrono::milliseconds(50)) == Answer::kAnswers);
}

// Why the lock file that was read does not show the started daemon `child` serving.
Error notServing(const Lock& lock, pid_t child) {
  if (lock.PID != child)
    return Errorf("the lock file names PID [%v], not the started daemon [%v]", lock.PID, child);
  if (Ask(PortOf(lock.URL), std::chrono::milliseconds(500)) == Answer::kNoListener)
    return Errorf("the daemon is not listening on %v", lock.URL);
  return Error();
}

// Until the started daemon serves, or has exited; the lock that names it, or why it does not
// serve. A daemon that this start cannot vouch for is ended, not left running where no lock
// file leads a stop to it.
std::pair<Lock, Error> waitUntilServing(Spawned& child, const Files& files, OpLog& log) {
  const pid_t pid = child.cmd->Pid();
  std::optional<int> ended;
  for (int i = 0; i < 101 && !(ended = child.cmd->Exited()); ++i) {
    if (showsServing(files, pid)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!ended) ended = child.cmd->Exited();
  // A daemon that has ended says itself why (why its lock file is missing, too).
  auto [lock, rerr] = readLockfile(files.LockFile, ended ? nullptr : &log);
  if (ended) rerr = Error();
  Error not_up = ended ? EndedWith(*ended, *child.said) : rerr ? Error() : notServing(lock, pid);
  if (!rerr && !not_up) return {lock, Error()};
  if (!ended) endChild(*child.cmd, files.LockFile, log);
  if (rerr) return {lock, rerr};  // logged as it was read
  Error e = Errorf("KELT Daemon not running with error: %v", not_up);
  OPLOG(log, "%v", e);
  return {lock, e};
}

}  // namespace

std::pair<std::string, Error> daemonAPI::Start(const Args& args) {
  const int port = Opt<int>(args, "port", 0);
  const bool local = Opt<bool>(args, "local", false);
  const bool open = Opt<bool>(args, "open", false);
  const bool json_mode = Opt<bool>(args, "json", false);
  auto [files, ferr] = setupOutputFiles(local);
  if (ferr) return {"", ferr};
  auto [start_lock, slerr] = takeStartLock(files.LockFile, args);
  if (slerr) return {"", slerr};
  auto [logfd, lerr] = createFile(files.StartLogFile);
  if (lerr) return {"", Errorf("could not create log file with error: %v", lerr)};
  OpLog log(logfd);

  auto [running, cerr] = clearTheWay(files.LockFile, log);
  if (cerr) return {"", cerr};
  if (running) {
    if (open) browserOpenURL(running->URL);
    done_ = {kAlreadyRunning, *running, ""};
    return {startedResult(done_, json_mode, log), Error()};
  }
  auto [child, serr] = spawn(port, local, open, files, log);
  if (serr) return {"", serr};
  auto [lock, werr] = waitUntilServing(child, files, log);
  if (werr) return {"", werr};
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
  // A daemon that has begun to stop has closed its listener but still holds the lock file
  // until its work ends: it is still ours to end.
  if (!IsDaemonProcess(lock) && !(IsDaemonRun(lock.PID) && Stopping(files.LockFile).first)) {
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

}  // namespace kelt::kelt_web_server::daemon
