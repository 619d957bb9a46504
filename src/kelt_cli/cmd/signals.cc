// The cancel signals of the process: SIGINT, SIGTERM and SIGHUP turned into the cancel of the
// command that set it up, one run at a time, through a pipe that the handler writes and one
// watcher task reads.
#include "kelt_cli/cmd/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/format.h"
#include "base/process.h"
#include "kelt_cli/cmd/output.h"
#include "kelt_cli/cmd/report.h"
#include "kelt_libs/logger/logger.h"

namespace kelt::kelt_cli::cmd {

using kelt_libs::logger::Log;
using kelt_libs::logger::LogError;

namespace {

// The write end of the signal pipe, for the handler. Set once, before any handler is
// installed, and never closed: a handler still running on another thread as the signals are
// given back must not write into a descriptor that a file opened meanwhile has taken.
std::atomic<int> g_signal_write{-1};
// Set by the handler: a signal came while the run's cancel was in place.
std::atomic<bool> g_signalled{false};
static_assert(std::atomic<bool>::is_always_lock_free, "written by a signal handler");

// What the watcher runs for a run's first signal.
struct CancelAction {
  std::function<Error()> cancel;
  bool json = false;
};

void OnSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  g_signalled.store(true, std::memory_order_relaxed);
  // Non-blocking: a full pipe means a signal is already waiting, and later ones are moot.
  ssize_t n = write(g_signal_write.load(std::memory_order_relaxed), &b, 1);
  (void)n;
  errno = saved;
}

// The signals that cancel: a closed terminal or a dropped remote session (SIGHUP) ends the run
// as SIGTERM does.
constexpr int kCancelSignals[] = {SIGINT, SIGTERM, SIGHUP};

std::string SignalText(int sig) {
  if (sig == SIGINT) return "interrupt";
  if (sig == SIGTERM) return "terminated";
  if (sig == SIGHUP) return "hangup";
  return Sprintf("signal %d", sig);
}

void RunCancel(int sig, const CancelAction& action);

// The process's cancel signals. A signal the caller ignored when it started the program
// (nohup's SIGHUP, the SIGINT of a script's `cmd &`) is never caught and stays ignored for the
// whole run. The others keep their defaults until a command sets up its cancel: one that
// comes before (while the run's session is signed in, or a non-cancelling command runs) ends
// the run at once, as it would any program. While caught, the handler writes the signal into
// a pipe made once for the process, and one watcher task, started with the first cancel,
// turns the first signal after each Watch into that run's cancel.
class CancelSignals {
 public:
  // Catches the signals for `action`. False when they are caught already (the cancel set up
  // first is kept) or when there is no pipe.
  bool Watch(CancelAction action) {
    std::lock_guard<std::mutex> lock(mu_);
    if (caught_ || !OpenLocked()) return false;
    Drain();  // what a handler wrote as the last run gave the signals back
    g_signalled.store(false);
    action_ = std::move(action);
    armed_ = true;
    caught_ = true;
    struct sigaction sa = {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigset_t caught;
    sigemptyset(&caught);
    for (int sig : kCancelSignals) {
      if (proc::IgnoredAtStart(sig)) continue;
      sigaction(sig, &sa, nullptr);
      sigaddset(&caught, sig);
    }
    // A launcher may have started the program with them blocked: caught, they must arrive.
    // The mask is this thread's; a signal for the process goes to a thread that takes it.
    // Children start with none blocked either way (base/process).
    sigset_t before;
    pthread_sigmask(SIG_UNBLOCK, &caught, &before);
    sigemptyset(&reblock_);
    for (int sig : kCancelSignals) {
      if (sigismember(&caught, sig) == 1 && sigismember(&before, sig) == 1)
        sigaddset(&reblock_, sig);
    }
    if (!watcher_) {
      watcher_ = true;
      // Never joined: the process may end while it waits.
      std::thread([this] { WatchLoop(); }).detach();
    }
    return true;
  }

  // Gives the caught signals their default behaviour again (the ignored ones stay ignored);
  // what they wrote and the watcher has not taken is dropped.
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!caught_) return;
    caught_ = false;
    armed_ = false;
    struct sigaction sa = {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    for (int sig : kCancelSignals) {
      if (!proc::IgnoredAtStart(sig)) sigaction(sig, &sa, nullptr);
    }
    // Those the launcher had blocked are blocked again, as it chose.
    pthread_sigmask(SIG_BLOCK, &reblock_, nullptr);
    Drain();
  }

  bool Signalled() const { return g_signalled.load(); }

 private:
  bool OpenLocked() {
    if (read_ >= 0) return true;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      kelt_libs::logger::LogError("createCancelChannel - cannot create the signal pipe: %v",
                                  ErrnoText(errno));
      return false;
    }
    read_ = fds[0];
    g_signal_write.store(fds[1]);
    return true;
  }

  void Drain() {
    unsigned char buf[64];
    while (read(read_, buf, sizeof buf) > 0) {
    }
  }

  void WatchLoop() {
    for (;;) {
      pollfd p = {read_, POLLIN, 0};
      if (poll(&p, 1, -1) < 0 && errno != EINTR) return;
      unsigned char b = 0;
      if (read(read_, &b, 1) != 1) continue;  // taken by a drain, or an interrupted wait
      CancelAction action;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (!armed_) continue;  // a later signal of the same run, or one as it ended
        armed_ = false;
        action = action_;
      }
      RunCancel(b, action);
    }
  }

  std::mutex mu_;
  int read_ = -1;  // the read end of the signal pipe; read_ and the write end are never closed
  bool caught_ = false, armed_ = false, watcher_ = false;
  sigset_t reblock_;  // caught signals that were blocked when they were caught
  CancelAction action_;
};

CancelSignals& Signals() {
  static CancelSignals* signals = new CancelSignals();
  return *signals;
}

void RunCancel(int sig, const CancelAction& action) {
  std::string name = SignalText(sig);
  Log("createCancelChannel - cancel received on CLI %s", name);
  // In JSON mode standard output carries the result's one document, and nothing after it.
  const std::string said = "Cancelling... " + name + "\n";
  if (action.json) {
    output::Err(said);
  } else {
    output::Out(said);
  }
  Error err = action.cancel ? action.cancel() : Error();
  // Sync, not close: the run goes on and logs its cancelled end. A part that could not be
  // stopped is said, but the process does not end here: the run still winds down, keeps the
  // core lock until its own work has stopped, and ends with its cancelled error (status 1).
  if (err) {
    LogError("createCancelChannel - cancel failed: %v", err);
    if (action.json) {
      output::Err(JsonErrorLine(err));
    } else {
      output::ColourErr(output::Color::kRed, err.Message(), true);
    }
  }
  kelt_libs::logger::SyncLog();
}

}  // namespace

void createCancelChannel(std::function<Error()> cancel, bool json) {
  Signals().Watch(CancelAction{std::move(cancel), json});
}

void stopCancelChannel() { Signals().Release(); }

Error CancelledIfSignalled(const Error& err) {
  if (!Signals().Signalled() || err.Is(ErrCancelled())) return err;
  return err ? Error::Join(err, ErrCancelled()) : ErrCancelled();
}

}  // namespace kelt::kelt_cli::cmd
