#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <limits>
#include <tuple>
#include <unordered_set>

#include "base/format.h"
#include "base/path.h"

extern char** environ;

namespace kelt::proc {

namespace {

std::string CurrentDir() {
  std::string buf(4096, '\0');
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return "";
    buf.resize(buf.size() * 2);
  }
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

std::string MakeAbsolute(const std::string& p) {
  if (path::IsAbs(p)) return path::Clean(p);
  std::string cwd = CurrentDir();
  return cwd.empty() ? p : path::Join(cwd, p);
}

bool IsExecutableFile(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// The search-path lookup of Go's exec.LookPath, over absolute entries only: an empty, "."
// or other relative entry names the current folder (or one below it), and a bare program
// name such as "tar" must never run a file that happens to lie in the folder the tool was
// started in.
std::pair<std::string, Error> LookPath(const std::string& name) {
  Error not_found = Errorf("exec: %q: executable file not found in $PATH", name);
  if (name.empty()) return {"", not_found};
  const char* env = std::getenv("PATH");
  std::string list = env ? env : "";
  size_t start = 0;
  for (;;) {
    size_t end = list.find(':', start);
    std::string dir =
        list.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (path::IsAbs(dir)) {
      std::string candidate = path::Join(dir, name);
      if (IsExecutableFile(candidate)) return {candidate, Error()};
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {"", not_found};
}

std::string EnvKey(const std::string& kv) {
  size_t eq = kv.find('=');
  return eq == std::string::npos ? kv : kv.substr(0, eq);
}

bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

bool IsPrivate(const std::string& kv) {
  for (const char* name : kPrivateEnv) {
    if (EnvKey(kv) == name) return true;
  }
  return false;
}

// The children of this (single-threaded) process, from /proc; `n` of them at most. System
// calls only: it runs in the guard, a copy of a threaded process.
int ListChildren(pid_t* out, int n) {
  char file[64] = "/proc/self/task/";
  int at = 16;
  char digits[16];
  int d = 0;
  for (unsigned v = static_cast<unsigned>(::getpid()); v != 0 || d == 0; v /= 10)
    digits[d++] = static_cast<char>('0' + v % 10);
  while (d > 0) file[at++] = digits[--d];
  const char tail[] = "/children";
  for (char c : tail) file[at++] = c;
  int fd = ::open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[4096];
  int found = 0;
  pid_t cur = 0;
  bool in_number = false;
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      if (buf[i] >= '0' && buf[i] <= '9') {
        cur = cur * 10 + (buf[i] - '0');
        in_number = true;
      } else if (in_number) {
        if (found < n) out[found++] = cur;
        cur = 0;
        in_number = false;
      }
    }
  }
  if (in_number && found < n) out[found++] = cur;
  ::close(fd);
  return found;
}

// Sends SIGKILL to `pid`: whether it is ending, or gone already. Another account's process (a
// hook's `sudo svc &`, a set-user-ID helper that took uid 0) cannot be ended from here, and is
// not waited for either: it passes to init once the guard has ended.
bool Kill(pid_t pid) { return ::kill(pid, SIGKILL) == 0 || errno == ESRCH; }

// Ends everything the guard has below it but `child` (not reaped, so that its group id stays
// its own): the child and its group, then every other child of the guard, which as a
// subreaper has taken in every orphan of the child's tree, whatever group or session it went
// to. Until none that can be ended is left: a process ended here hands its own children to
// the guard, and so does one of the group ending meanwhile, whose end is given a moment to
// come.
void EndDescendants(pid_t child) {
  ::kill(-child, SIGKILL);
  // Once the child has ended, what it started is the guard's.
  if (Kill(child)) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
  }
  for (int quiet = 0; quiet < 2;) {
    ::kill(-child, SIGKILL);
    pid_t kids[256];
    const int n = ListChildren(kids, 256);
    int ending = 0;
    for (int i = 0; i < n; ++i) {
      if (kids[i] != child && Kill(kids[i])) kids[ending++] = kids[i];
    }
    for (int i = 0; i < ending; ++i) {
      while (::waitpid(kids[i], nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    if (ending > 0) {
      quiet = 0;
    } else if (++quiet < 2) {
      struct timespec moment = {0, 10 * 1000 * 1000};
      ::nanosleep(&moment, nullptr);
    }
  }
}

// Ends the guard as `child` ended: with its exit status, or by its signal.
[[noreturn]] void EndAs(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) ::_exit(info.si_status);
  const int sig = info.si_status;
  struct rlimit none {};
  ::setrlimit(RLIMIT_CORE, &none);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(sig, &dfl, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::kill(::getpid(), sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::_exit(128 + sig);
}

// The guard of a tied child (see SetEndsWithTool): a copy of this process, with every signal
// blocked, that starts the child (`spawn`) and is a subreaper for its whole tree. It holds
// nothing of this process but the read end of the tie, and ends the child's tree once the
// child has ended, or once no writer of the tie is left, that is once this process has ended.
// It ends with the child's own status. Answers the guard's pid, the child's pid (which leads
// the child's group) and the write end of the tie; or -1 with `err`.
struct Guarded {
  pid_t guard = -1, child = -1;
  int tie = -1;
};
Guarded StartGuard(const std::function<int(pid_t*)>& spawn, int& err) {
  int tie[2], report[2];
  if (::pipe2(tie, O_CLOEXEC) != 0) {
    err = errno;
    return {};
  }
  if (::pipe2(report, O_CLOEXEC) != 0) {
    err = errno;
    ::close(tie[0]), ::close(tie[1]);
    return {};
  }
  // Where descriptors end, should the guard have to close them one by one (a kernel without
  // close_range).
  struct rlimit files {};
  const int fd_end = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536
                         ? static_cast<int>(files.rlim_cur)
                         : 65536;
  sigset_t all, saved;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &saved);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The copy of a threaded process: system calls only, then _exit. Its signals stay
    // blocked, so an interrupt meant for the child does not end it; only SIGKILL does. A group
    // of its own: neither a terminal's signals nor a kill of the tool's group reach it.
    ::setpgid(0, 0);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    ::close(tie[1]);
    ::close(report[0]);
    pid_t child = -1;
    int rc = spawn(&child);
    int sent[2] = {rc, rc == 0 ? static_cast<int>(child) : -1};
    (void)!::write(report[1], sent, sizeof sent);
    if (rc != 0) ::_exit(127);
    int watch = ::fcntl(tie[0], F_DUPFD_CLOEXEC, 3);
    if (watch < 0) {
      EndDescendants(child);
      ::_exit(1);
    }
    // Nothing of this process stays open in the guard: not the tie's write end, which would
    // keep it from ever seeing the end, nor the pipes of other children, nor the child's.
    if ((watch > 3 && ::close_range(3, static_cast<unsigned>(watch) - 1, 0) != 0) ||
        ::close_range(static_cast<unsigned>(watch) + 1, ~0u, 0) != 0) {
      for (int fd = 3; fd < fd_end; ++fd) {
        if (fd != watch) ::close(fd);
      }
    }
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd < 3; ++fd) {
      if (null < 0) {
        ::close(fd);
      } else if (null != fd) {
        ::dup2(null, fd);
      }
    }
    if (null > 2) ::close(null);
    (void)!::chdir("/");
    // Without a pidfd (an old kernel) the child is looked at every few milliseconds.
    const int exited = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    siginfo_t info{};
    for (;;) {
      info = {};
      if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == child)
        break;
      pollfd fds[2] = {{watch, POLLIN, 0}, {exited, POLLIN, 0}};
      if (::poll(fds, exited >= 0 ? 2 : 1, exited >= 0 ? -1 : 10) > 0 && fds[0].revents != 0) {
        // The tool has ended: so does the child, and everything it started.
        EndDescendants(child);
        ::_exit(1);
      }
    }
    EndDescendants(child);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    EndAs(info);
  }
  err = errno;
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ::close(tie[0]);
  ::close(report[1]);
  if (pid < 0) {
    ::close(tie[1]);
    ::close(report[0]);
    return {};
  }
  int got[2] = {EAGAIN, -1};
  ssize_t n;
  do {
    n = ::read(report[0], got, sizeof got);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n != static_cast<ssize_t>(sizeof got) || got[0] != 0) {
    err = n == static_cast<ssize_t>(sizeof got) ? got[0] : EAGAIN;
    ::close(tie[1]);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return {};
  }
  return {pid, static_cast<pid_t>(got[1]), tie[1]};
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

constexpr int64_t kNoDeadline = std::numeric_limits<int64_t>::max();

int64_t SteadyNanos(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Milliseconds until `deadline` for poll, rounded up; -1 without one.
int PollTimeout(int64_t deadline) {
  if (deadline == kNoDeadline) return -1;
  int64_t left = deadline - SteadyNanos(std::chrono::steady_clock::now());
  if (left <= 0) return 0;
  return static_cast<int>(std::min<int64_t>((left + 999999) / 1000000, INT_MAX));
}

void Wake(int fd) {
  if (fd < 0) return;
  uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

void Drain(int fd) {
  uint64_t v;
  (void)!::read(fd, &v, sizeof v);
}

}  // namespace

namespace {

sigset_t ReadIgnored() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa {};
    if (::sigaction(sig, nullptr, &sa) == 0 && !(sa.sa_flags & SA_SIGINFO) &&
        sa.sa_handler == SIG_IGN)
      sigaddset(&set, sig);
  }
  return set;
}

const sigset_t& IgnoredSet() {
  static const sigset_t ignored = ReadIgnored();
  return ignored;
}

// Read before main runs, before the program may change a disposition itself.
[[maybe_unused]] const bool kIgnoredRead = (IgnoredSet(), true);

}  // namespace

bool IgnoredAtStart(int sig) { return sigismember(&IgnoredSet(), sig) == 1; }

PipeReader::PipeReader(int fd)
    : fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), deadline_(kNoDeadline) {}

PipeReader::~PipeReader() { Close(); }

void PipeReader::Close() {
  CloseFd(fd_);
  CloseFd(wake_);
}

void PipeReader::StopWaitingAt(std::chrono::steady_clock::time_point deadline) {
  deadline_.store(SteadyNanos(deadline));
  Wake(wake_);
}

std::pair<size_t, Error> PipeReader::Read(char* buf, size_t n) {
  if (fd_ < 0) return {0, Error::New("read |0: file already closed")};
  for (;;) {
    const int timeout = PollTimeout(deadline_.load());
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int ready = ::poll(fds, wake_ >= 0 ? 2 : 1, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return {0, PathError("poll", "|0", errno)};
    }
    if (ready == 0) {
      if (timeout == 0) return {0, Error()};  // past the deadline and nothing waiting
      continue;
    }
    if (wake_ >= 0 && fds[1].revents != 0) Drain(wake_);
    if (fds[0].revents == 0) continue;
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return {static_cast<size_t>(got), Error()};
    if (errno != EINTR) return {0, PathError("read", "|0", errno)};
  }
}

std::pair<std::string, Error> PipeReader::ReadAll() {
  std::string out;
  Error e = ReadBoth(this, &out, nullptr, nullptr);
  return {std::move(out), e};
}

Error ReadBoth(PipeReader* a, std::string* a_out, PipeReader* b, std::string* b_out) {
  struct Stream {
    PipeReader* r;
    std::string* out;
    bool open;
  } streams[2] = {{a, a_out, a != nullptr && a->fd() >= 0},
                  {b, b_out, b != nullptr && b->fd() >= 0}};
  std::string buf(1 << 16, '\0');
  Error first;
  for (;;) {
    pollfd fds[2];
    Stream* which[2];
    nfds_t n = 0;
    for (auto& s : streams) {
      if (!s.open) continue;
      fds[n] = {s.r->fd(), POLLIN, 0};
      which[n++] = &s;
    }
    if (n == 0) return first;
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return PathError("poll", "|0", errno);
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      auto [got, err] = which[i]->r->Read(buf.data(), buf.size());
      if (err && first.ok()) first = err;
      if (err || got == 0) {
        which[i]->open = false;
      } else if (which[i]->out) {
        which[i]->out->append(buf.data(), got);
      }
    }
  }
}

std::vector<std::string> EnvironWith(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::string SignalName(int sig) {
  static const char* const kNames[] = {"",
                                       "hangup",
                                       "interrupt",
                                       "quit",
                                       "illegal instruction",
                                       "trace/breakpoint trap",
                                       "aborted",
                                       "bus error",
                                       "floating point exception",
                                       "killed",
                                       "user defined signal 1",
                                       "segmentation fault",
                                       "user defined signal 2",
                                       "broken pipe",
                                       "alarm clock",
                                       "terminated",
                                       "stack fault",
                                       "child exited",
                                       "continued",
                                       "stopped (signal)",
                                       "stopped",
                                       "stopped (tty input)",
                                       "stopped (tty output)",
                                       "urgent I/O condition",
                                       "CPU time limit exceeded",
                                       "file size limit exceeded",
                                       "virtual timer expired",
                                       "profiling timer expired",
                                       "window changed",
                                       "I/O possible",
                                       "power failure",
                                       "bad system call"};
  if (sig > 0 && sig < static_cast<int>(std::size(kNames))) return kNames[sig];
  return Sprintf("signal %d", sig);
}

Cmd::Cmd(std::string name, std::vector<std::string> args)
    : name_(std::move(name)), args_(std::move(args)) {
  if (name_.find('/') == std::string::npos) {
    auto [found, err] = LookPath(name_);
    path_ = err ? name_ : found;
    lookup_err_ = err;
  } else {
    path_ = MakeAbsolute(name_);
  }
}

Cmd::~Cmd() {
  if (started_ && !waited_ && !detached_) {
    {
      std::lock_guard<std::mutex> l(mu_);
      SignalLocked(SIGKILL);
      // A tied child's guard ends its whole tree, and then itself, once the tie is gone.
      EndGuard();
    }
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  EndGuard();
  CloseFd(child_out_);
  CloseFd(child_err_);
  CloseFd(exit_fd_);
  CloseFd(wake_fd_);
}

pid_t Cmd::Pid() const {
  std::lock_guard<std::mutex> l(mu_);
  return child_pid_;
}

int Cmd::SignalLocked(int sig) { return ::kill(own_group_ ? -pgid_ : pid_, sig); }

void Cmd::EndGuard() { CloseFd(tie_fd_); }

void Cmd::SetEnv(std::vector<std::string> env) {
  // Keep the last occurrence of each name, in the order of those occurrences.
  std::unordered_set<std::string> seen;
  std::vector<std::string> kept;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (seen.insert(EnvKey(*it)).second) kept.push_back(std::move(*it));
  }
  env_.emplace(kept.rbegin(), kept.rend());
}

std::pair<std::shared_ptr<PipeReader>, Error> Cmd::OpenPipe(int child_fd) {
  if (started_)
    return {nullptr, Error::New(child_fd == 1 ? "exec: StdoutPipe after process started"
                                              : "exec: StderrPipe after process started")};
  int& child_end = child_fd == 1 ? child_out_ : child_err_;
  auto& reader = child_fd == 1 ? out_reader_ : err_reader_;
  if (reader)
    return {nullptr,
            Error::New(child_fd == 1 ? "exec: Stdout already set" : "exec: Stderr already set")};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {nullptr, PathError("pipe", "", errno)};
  child_end = fds[1];
  reader = std::make_shared<PipeReader>(fds[0]);
  return {reader, Error()};
}

std::pair<std::shared_ptr<PipeReader>, Error> Cmd::StdoutPipe() { return OpenPipe(1); }
std::pair<std::shared_ptr<PipeReader>, Error> Cmd::StderrPipe() { return OpenPipe(2); }

Error Cmd::Start() {
  if (started_) return Error::New("exec: already started");
  if (lookup_err_) return lookup_err_;
  bool bad = HasNul(path_) || HasNul(dir_);
  for (const auto& a : args_) bad = bad || HasNul(a);
  if (env_)
    for (const auto& e : *env_) bad = bad || HasNul(e);
  if (bad) return PathError("fork/exec", path_, EINVAL);
  if (!dir_.empty()) {
    struct stat st;
    if (::stat(dir_.c_str(), &st) != 0) return PathError("chdir", dir_, errno);
    if (!S_ISDIR(st.st_mode)) return PathError("chdir", dir_, ENOTDIR);
  }

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  if (stdin_file_ >= 0)
    posix_spawn_file_actions_adddup2(&fa, stdin_file_, 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (child_out_ >= 0)
    posix_spawn_file_actions_adddup2(&fa, child_out_, 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (child_err_ >= 0)
    posix_spawn_file_actions_adddup2(&fa, child_err_, 2);
  else if (stderr_file_ >= 0)
    posix_spawn_file_actions_adddup2(&fa, stderr_file_, 2);
  else
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (!dir_.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
  // Descriptors that a library opened without O_CLOEXEC must not leak into the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  // The calling thread may block signals (a signal watcher does) and the program may ignore
  // some for itself (SIGPIPE, for its sockets); the child starts with none blocked and every
  // signal at its default, so a terminal's SIGINT and our own Signal reach it. A signal the
  // program was started with ignored is the caller's choice (nohup's SIGHUP) and stays
  // ignored in the child; a program of its own starts with every signal at its default.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigfillset(&defaults);
  for (int s = 1; s < NSIG && !detached_; ++s) {
    if (IgnoredAtStart(s)) sigdelset(&defaults, s);
  }
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (detached_) flags |= POSIX_SPAWN_SETSID;
  if (own_group_) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  argv.push_back(arg0_ ? arg0_->data() : name_.data());
  for (auto& a : args_) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (env_) {
    for (auto& e : *env_) {
      if (keep_private_env_ || !IsPrivate(e)) envp.push_back(e.data());
    }
  } else {
    for (char** e = environ; e && *e; ++e) {
      if (keep_private_env_ || !IsPrivate(*e)) envp.push_back(*e);
    }
  }
  envp.push_back(nullptr);

  auto spawn = [&](pid_t* child) {
    return ::posix_spawn(child, path_.c_str(), &fa, &attr, argv.data(), envp.data());
  };
  // A tied child is started by its guard, which this process waits for in its place.
  pid_t pid = -1, child = -1;
  int tie = -1;
  int rc = 0;
  if (tied_) {
    Guarded g = StartGuard(spawn, rc);
    pid = g.guard, child = g.child, tie = g.tie;
    if (pid > 0) rc = 0;
  } else {
    rc = spawn(&pid);
    child = pid;
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  CloseFd(child_out_);
  CloseFd(child_err_);
  if (rc != 0) {
    if (out_reader_) out_reader_->Close();
    if (err_reader_) err_reader_->Close();
    return PathError("fork/exec", path_, rc);
  }
  // Without a pidfd (an old kernel) WaitExited looks at the child every few milliseconds.
  int exit_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (exit_fd >= 0) ::fcntl(exit_fd, F_SETFD, FD_CLOEXEC);
  std::lock_guard<std::mutex> l(mu_);
  pid_ = pid;
  pgid_ = child;
  child_pid_ = child;
  tie_fd_ = tie;
  exit_fd_ = exit_fd;
  wake_fd_ = wake_fd;
  started_ = true;
  return Error();
}

void Cmd::WaitExited() {
  for (;;) {
    siginfo_t info{};
    int r = ::waitid(P_PID, pid_, &info, WEXITED | WNOWAIT | WNOHANG);
    if (r == 0 && info.si_pid == pid_) break;
    if (r != 0 && errno != EINTR) break;  // not a child of ours (any more)
    int timeout = -1;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (kill_at_) {
        timeout = PollTimeout(SteadyNanos(*kill_at_));
        if (timeout == 0) {
          SignalLocked(SIGKILL);
          kill_at_.reset();
          timeout = -1;
        }
      }
    }
    if (exit_fd_ < 0 && (timeout < 0 || timeout > 10)) timeout = 10;
    pollfd fds[2] = {{exit_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, timeout) > 0 && fds[1].revents != 0) Drain(wake_fd_);
  }
  std::lock_guard<std::mutex> l(mu_);
  // What an interrupted child leaves behind in its group goes with it. The child is not
  // reaped yet, so the group id cannot belong to anyone else. A tied child's guard has ended
  // the child's whole tree before it ended itself.
  if (own_group_ && interrupted_ && !tied_) ::kill(-pgid_, SIGKILL);
}

Error Cmd::Wait() {
  if (!started_) return Error::New("exec: not started");
  if (waited_) return Error::New("exec: Wait was already called");
  // Wait without reaping, so that Signal never hits a recycled process id.
  WaitExited();
  int status = 0;
  {
    std::lock_guard<std::mutex> l(mu_);
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    waited_ = true;
    kill_at_.reset();
    EndGuard();
  }
  // Readers that another task still reads stay open for it; the last holder closes them.
  out_reader_.reset();
  err_reader_.reset();
  if (WIFEXITED(status)) {
    exit_code_ = WEXITSTATUS(status);
    if (exit_code_ == 0) return Error();
    return Errorf("exit status %d", exit_code_);
  }
  if (WIFSIGNALED(status)) {
    std::string msg = "signal: " + SignalName(WTERMSIG(status));
    if (WCOREDUMP(status)) msg += " (core dumped)";
    return Error::New(msg);
  }
  return Error::New("exit status unknown");
}

std::optional<int> Cmd::Exited() {
  int status = 0;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!started_ || waited_) return exited_status_;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r != pid_) return std::nullopt;
    waited_ = true;
    kill_at_.reset();
    EndGuard();
    exited_status_ = status;
    if (WIFEXITED(status)) exit_code_ = WEXITSTATUS(status);
  }
  out_reader_.reset();
  err_reader_.reset();
  return status;
}

Error Cmd::Run(std::string* out, std::string* err) {
  std::shared_ptr<PipeReader> o, e;
  if (out) {
    auto [r, perr] = StdoutPipe();
    if (perr) return perr;
    o = r;
  }
  if (err) {
    auto [r, perr] = StderrPipe();
    if (perr) return perr;
    e = r;
  }
  if (Error se = Start()) return se;
  Error read_err = ReadBoth(o.get(), out, e.get(), err);
  Error wait_err = Wait();
  return wait_err ? wait_err : read_err;
}

const Error& ErrProcessDone() {
  static const Error& e = *new Error(Error::New("os: process already finished"));
  return e;
}

Error Cmd::Signal(int sig) {
  std::lock_guard<std::mutex> l(mu_);
  if (!started_) return Error::New("os: process not started");
  if (waited_) return ErrProcessDone();
  if (SignalLocked(sig) != 0) return Error::New("os: " + ErrnoText(errno));
  return Error();
}

Error Cmd::Interrupt(std::chrono::milliseconds grace) {
  std::lock_guard<std::mutex> l(mu_);
  if (!started_) return Error::New("os: process not started");
  if (waited_) return ErrProcessDone();
  if (SignalLocked(SIGINT) != 0) return Error::New("os: " + ErrnoText(errno));
  interrupted_ = true;
  const auto at = std::chrono::steady_clock::now() + grace;
  if (!kill_at_ || at < *kill_at_) kill_at_ = at;
  Wake(wake_fd_);
  return Error();
}

}  // namespace kelt::proc
