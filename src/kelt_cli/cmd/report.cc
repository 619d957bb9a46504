#include "kelt_cli/cmd/report.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <streambuf>
#include <string_view>
#include <thread>

#include "base/format.h"
#include "base/process.h"
#include "base/shared_libs.h"
#include "kelt_cli/cmd/command.h"
#include "kelt_cli/cmd/context.h"
#include "kelt_cli/cmd/output.h"
#include "kelt_libs/logger/logger.h"
#include "kelt_libs/util/util.h"

// std::cout and std::cerr, declared here rather than through <iostream>, whose static
// initialiser every run of the program would pay for. Weak: a program in which nothing else
// names them does not link them (their addresses are null).
namespace std {
extern ostream cout __attribute__((weak));
extern ostream cerr __attribute__((weak));
}  // namespace std

namespace kelt::kelt_cli::cmd {

using kelt_libs::logger::Log;
using kelt_libs::logger::LogError;

void exitProcess(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

void logValveMessage(const std::string& message) { Log(message); }

namespace {

// Wrapped by every CommandFailed error. It wraps ErrReported, so the parser leaves the
// report to the top of the run.
const Error& ErrCommandFailed() {
  static const Error& e = *new Error(Error::Wrap("command failed", ErrReported()));
  return e;
}

// Wrapped by every LineFailed error; it wraps ErrReported as well.
const Error& ErrLineFailed() {
  static const Error& e = *new Error(Error::Wrap("failed before the command ran", ErrReported()));
  return e;
}

}  // namespace

Error CommandFailed(const Error& err) {
  if (!err) return Error();
  return Error::Wrap(err.Message(), Error::Join(err, ErrCommandFailed()));
}

bool IsCommandFailure(const Error& err) { return err.Is(ErrCommandFailed()); }

Error LineFailed(const Error& err) {
  if (!err) return Error();
  return Error::Wrap(err.Message(), Error::Join(err, ErrLineFailed()));
}

bool IsLineFailure(const Error& err) { return err.Is(ErrLineFailed()); }

Error EndRun(Context& ctx, int status) {
  ctx.exitStatus = status;
  return Error::Wrap("run ended", ErrReported());
}

// --- Reports -----------------------------------------------------------------------------

std::string JsonErrorLine(const Error& err) {
  std::string text;
  for (char c : err.Message()) {
    if (c == '\n') {
      text.push_back(' ');
    } else if (c != '"') {
      text.push_back(c);
    }
  }
  return "{\"error\": " +
         nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
         "}\n";
}

Error WithUnusableLibraries(const Error& err) {
  std::string text = shared_libs::WithUnusable(err.Message());
  return text == err.Message() ? err : Error::Wrap(text, err);
}

void reportLine(bool json, const Error& err) {
  if (json) return output::Err(JsonErrorLine(err));
  std::string text = err.Message();
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  output::Err("Error: " + text + "\n");
}

Error PrintResult(std::string_view text, const Error& err) {
  closeOpenSafetyValve();
  if (!text.empty()) output::Out(std::string(text) + "\n");
  return CommandFailed(err);
}

void PrintResultText(std::string_view text) {
  closeOpenSafetyValve();
  output::Out(text);
}

void reportFailure(bool json, const Error& err) {
  closeOpenSafetyValve();
  if (json) {
    output::Err(JsonErrorLine(err));
  } else {
    output::ColourErr(output::Color::kRed, "", true);
    output::ColourErr(output::Color::kRed, "Error:", true);
    output::ColourErr(output::Color::kRed, err.Message(), true);
  }
}

// --- The safety valve --------------------------------------------------------------------

namespace {

// What the program wrote while the valve was open. Everything that writes into it runs in
// this process, so a buffer does what a pipe would, without a thread to drain it.
struct Capture {
  std::mutex mu;
  std::string text;
  void Append(std::string_view s) {
    std::lock_guard<std::mutex> lock(mu);
    text.append(s);
  }
};

// `s` (std::cout or std::cerr) when it was made: only something that includes <iostream>
// makes the standard streams, and before that their storage is still zero, vtable pointer
// included. Nothing can have written to streams never made.
std::ostream* MadeStream(std::ostream* s) {
  if (s == nullptr) return nullptr;
  void* vptr = nullptr;
  std::memcpy(&vptr, static_cast<const void*>(s), sizeof vptr);
  return vptr != nullptr ? s : nullptr;
}

// An unbuffered stream buffer into the capture, for std::cout and std::cerr.
class CaptureBuf : public std::streambuf {
 public:
  explicit CaptureBuf(std::shared_ptr<Capture> to) : to_(std::move(to)) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    char ch = traits_type::to_char_type(c);
    to_->Append(std::string_view(&ch, 1));
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    to_->Append(std::string_view(s, static_cast<size_t>(n)));
    return n;
  }

 private:
  std::shared_ptr<Capture> to_;
};

// The stdio stream into the capture.
ssize_t CaptureWrite(void* cookie, const char* buf, size_t size) {
  static_cast<Capture*>(cookie)->Append(std::string_view(buf, size));
  return static_cast<ssize_t>(size);
}

std::mutex g_valve_mu;  // guards g_open_valve and the swaps
std::weak_ptr<SafetyValve> g_open_valve;

}  // namespace

struct SafetyValve::Impl {
  // Restore points.
  FILE* out_file = nullptr;
  FILE* err_file = nullptr;
  std::ostream* cout_stream = nullptr;  // the standard streams, when made
  std::ostream* cerr_stream = nullptr;
  std::streambuf* cout_buf = nullptr;
  std::streambuf* cerr_buf = nullptr;
  output::Sink out_sink, err_sink, colour_out_sink, colour_err_sink;
  ValveMessageSink messages;

  std::shared_ptr<Capture> capture;  // shared with the sinks, which may outlive the valve
  FILE* capture_file = nullptr;      // stdout and stderr while open
  std::unique_ptr<CaptureBuf> capture_buf;
  bool closed = false;
};

SafetyValve::~SafetyValve() { Close(); }

std::shared_ptr<SafetyValve> activateOutputSafetyValve(ValveMessageSink messages) {
  closeOpenSafetyValve();
  auto capture = std::make_shared<Capture>();
  cookie_io_functions_t io = {};
  io.write = CaptureWrite;
  FILE* capture_file = fopencookie(capture.get(), "w", io);
  if (!capture_file) {
    messages(Sprintf(
        "Error creating safety valve for stdout/stderr -- this may cause non-json output in "
        "--json situations: %v",
        ErrnoText(errno)));
    return nullptr;
  }
  setvbuf(capture_file, nullptr, _IONBF, 0);  // keep the order of mixed writes
  std::shared_ptr<SafetyValve> valve(new SafetyValve());
  valve->impl_ = std::make_unique<SafetyValve::Impl>();
  SafetyValve::Impl& v = *valve->impl_;
  v.capture = capture;
  v.messages = std::move(messages);
  v.capture_file = capture_file;
  v.capture_buf = std::make_unique<CaptureBuf>(capture);

  std::lock_guard<std::mutex> lock(g_valve_mu);
  std::fflush(stdout);
  std::fflush(stderr);
  v.out_file = stdout;
  v.err_file = stderr;
  stdout = capture_file;
  stderr = capture_file;
  v.cout_stream = MadeStream(&std::cout);
  v.cerr_stream = MadeStream(&std::cerr);
  if (v.cout_stream) v.cout_buf = v.cout_stream->rdbuf(v.capture_buf.get());
  if (v.cerr_stream) v.cerr_buf = v.cerr_stream->rdbuf(v.capture_buf.get());
  auto to_capture = [capture](std::string_view text) { capture->Append(text); };
  v.out_sink = output::SetOutSink(to_capture);
  v.err_sink = output::SetErrSink(to_capture);
  v.colour_out_sink = output::SetColourOutSink(to_capture);
  v.colour_err_sink = output::SetColourErrSink(to_capture);
  g_open_valve = valve;
  return valve;
}

void SafetyValve::Close() {
  if (!impl_) return;
  Impl& v = *impl_;
  {
    std::lock_guard<std::mutex> lock(g_valve_mu);
    if (v.closed) return;
    v.closed = true;
    std::fflush(stdout);
    stdout = v.out_file;
    stderr = v.err_file;
    if (v.cout_stream) v.cout_stream->rdbuf(v.cout_buf);
    if (v.cerr_stream) v.cerr_stream->rdbuf(v.cerr_buf);
    output::SetOutSink(std::move(v.out_sink));
    output::SetErrSink(std::move(v.err_sink));
    output::SetColourOutSink(std::move(v.colour_out_sink));
    output::SetColourErrSink(std::move(v.colour_err_sink));
    if (g_open_valve.lock().get() == this) g_open_valve.reset();
  }
  std::fclose(v.capture_file);
  std::string captured;
  {
    std::lock_guard<std::mutex> lock(v.capture->mu);
    captured.swap(v.capture->text);
  }
  if (!captured.empty()) {
    v.messages(
        Sprintf("kelt wrote to stdout/stderr directly during 'json' handling: %s", captured));
  }
  impl_.reset();
}

std::shared_ptr<SafetyValve> ValveIfJson(bool json) {
  return json ? activateOutputSafetyValve() : nullptr;
}

void closeOutputSafetyValve(const std::shared_ptr<SafetyValve>& valve) {
  if (valve) valve->Close();
}

void closeOpenSafetyValve() {
  std::shared_ptr<SafetyValve> open;
  {
    std::lock_guard<std::mutex> lock(g_valve_mu);
    open = g_open_valve.lock();
  }
  if (open) open->Close();
}

// --- The cancel handler ------------------------------------------------------------------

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
