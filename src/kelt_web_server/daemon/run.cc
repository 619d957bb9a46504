// The daemon's run: the service on a free port of 127.0.0.1 until a stop signal, with the
// lock file written once it listens and removed once its work has ended.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "base/fd.h"
#include "kelt_core/auth/store.h"
#include "kelt_libs/logger/logger.h"
#include "kelt_web_server/app/app.h"
#include "kelt_web_server/daemon/internal.h"
#include "kelt_web_server/http/server.h"
#include "kelt_web_server/http/stdlog.h"
#include "kelt_web_server/service/auth/auth.h"
#include "kelt_web_server/service/distraction/distraction.h"
#include "kelt_web_server/service/install/install.h"

namespace kelt::kelt_web_server::daemon {

using http::StdLog;
using http::StdLogf;

namespace {

// Finds a free port and keeps its listening socket (so nobody can take the port between
// the search and the serving).
std::tuple<Fd, int, Error> getOpenPort(const std::string& host, int port) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    if (port > 65535) {
      StdLogf("port %v out of range (>65535), starting at 1049 \n", port);
      port = 1049;
    }
    auto [fd, bound, err] = http::Listen(host, port);
    if (!err) return {Fd(fd), bound, Error()};
    StdLogf("cannot listen on port %v with error: %v \n", ":" + std::to_string(port), err);
    port += 50;
  }
  Error e = Error::New("could not find an open port to listen to");
  StdLog(e);
  return {Fd(), 0, e};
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

// How often and how far apart a stop tries the stopping lock: about a second in all.
constexpr int kStoppingLockTries = 20;
constexpr std::chrono::milliseconds kStoppingLockPause{50};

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
  // Never waited for: a lock that another holder keeps must not cost the owner the stop. A
  // start's probe holds it for an instant, so it is tried a few times.
  OwnLock held;
  for (int attempt = 0; attempt < kStoppingLockTries; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kStoppingLockPause);
    auto [lock, lerr] = TakeOwnLock(state->stopping_path, std::chrono::milliseconds(0));
    if (lerr) {
      StdLog("cannot take the stopping lock:", lerr.Message());
      break;
    }
    if (lock.held()) {
      held = std::move(lock);
      break;
    }
    if (attempt + 1 == kStoppingLockTries)
      StdLog("the stopping lock is held by another process; stopping without it");
  }
  // Held until the process ends. Before the serving has begun, the process ends here; once it
  // has, the service is told to stop (if it still serves), and the serving thread removes the
  // lock once the work is over and ends with the serving's own status.
  state->mu.lock();
  state->stopping = true;
  state->stopping_lock = std::move(held);
  if (!state->serving) RemoveLockAndExit(*state);
  if (state->stop) state->stop();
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

  Fd saved_out, saved_err, logfd;
  struct Restore {
    Fd& out;
    Fd& err;
    Fd& log;
    ~Restore() {
      std::fflush(stdout);
      http::RotateLogAt("");
      if (out.valid()) ::dup2(out.get(), STDOUT_FILENO), out.reset();
      if (err.valid()) ::dup2(err.get(), STDERR_FILENO), err.reset();
      log.reset();
    }
  } restore{saved_out, saved_err, logfd};
  if (!dev && !::isatty(STDOUT_FILENO)) {
    auto [fd, cerr] = http::CreateLogFile(files.DaemonLogFile);
    if (cerr) return cerr;
    logfd.reset(fd);
    std::fflush(stdout);
    saved_out.reset(::dup(STDOUT_FILENO));
    saved_err.reset(::dup(STDERR_FILENO));
    ::dup2(logfd.get(), STDOUT_FILENO);
    ::dup2(logfd.get(), STDERR_FILENO);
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
  // Closed on every way out until the server takes it over.
  auto [listener, found, perr] = getOpenPort("127.0.0.1", port);
  if (perr) return perr;
  port = found;
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  if (Error e = createLockFile(*lock_state, {static_cast<int>(::getpid()), url})) {
    return Errorf("unable to create lock file with error: %v", e);
  }
  if (Error e = kelt_core::auth::InitAuthStorage()) {
    StdLogf("Failed to initialize auth storage: %v", e);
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
    Error err = Errorf("unable to start the web server with error: %v", Error::New(e.what()));
    StdLog(err);
    return err;
  }
  {
    std::lock_guard lk(lock_state->mu);
    if (!lock_state->stopping) {
      lock_state->serving = true;
      lock_state->stop = [app = application.get()] { app->Shutdown(); };
    }
  }
  if (open) browserOpenURL(url);
  StartupNotice(port, 26);
  Error served;
  try {
    served = application->Serve(listener.release());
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
  if (lock_state->stopping) {
    // A serving that failed on its own keeps its error as the status, stop signal or not.
    if (!served) RemoveLockAndExit(*lock_state);
    RemoveLock(*lock_state);
  }
  return served;
}

}  // namespace kelt::kelt_web_server::daemon
