#include "kelt_cli/cmd/report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <streambuf>

#include "base/format.h"
#include "base/fs.h"
#include "kelt_cli/cmd/output.h"
#include "kelt_libs/logger/logger.h"
#include "kelt_libs/util/util.h"

namespace kelt::kelt_cli::cmd {

using kelt_libs::logger::FlushLog;
using kelt_libs::logger::Log;
using kelt_libs::logger::LogError;

bool argJsonOutput = false;

std::function<void(int)> exitFn = [](int status) {
  std::fflush(nullptr);
  std::_Exit(status);
};

std::function<void(const std::string&)> handleValvePrintFn = [](const std::string& message) {
  Log(message);
};

std::function<Error()> cancelFn;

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

void reportLine(const Error& err) {
  if (argJsonOutput) return output::Err(JsonErrorLine(err));
  std::string text = err.Message();
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  output::Err("Error: " + text + "\n");
}

void printResult(std::string_view text, const Error& err) {
  if (!text.empty()) output::Out(std::string(text) + "\n");
  checkErr(err);
}

void checkErr(const Error& err) {
  if (!err) return;
  closeOpenSafetyValve();
  if (argJsonOutput) {
    output::Err(JsonErrorLine(err));
  } else {
    output::ColourErr(output::Color::kRed, "", true);
    output::ColourErr(output::Color::kRed, "Error:", true);
    output::ColourErr(output::Color::kRed, err.Message(), true);
  }
  kelt_libs::util::JoinTemplateTask();
  FlushLog();
  exitFn(1);
}

// --- The safety valve --------------------------------------------------------------------

namespace {

// An unbuffered stream buffer over a descriptor, for std::cout and std::cerr.
class FdBuf : public std::streambuf {
 public:
  explicit FdBuf(int fd) : fd_(fd) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    char ch = traits_type::to_char_type(c);
    return fs::WriteAll(fd_, std::string_view(&ch, 1)) == 0 ? c : traits_type::eof();
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    return fs::WriteAll(fd_, std::string_view(s, static_cast<size_t>(n))) == 0 ? n : 0;
  }

 private:
  int fd_;
};

std::mutex g_valve_mu;  // guards g_open_valve and the swaps
std::weak_ptr<SafetyValve> g_open_valve;

}  // namespace

struct SafetyValve::Impl {
  // Restore points.
  FILE* out_file = nullptr;
  FILE* err_file = nullptr;
  std::streambuf* cout_buf = nullptr;
  std::streambuf* cerr_buf = nullptr;
  output::Sink out_sink, err_sink, colour_out_sink, colour_err_sink;

  int pipe_r = -1;
  int pipe_w = -1;
  FILE* pipe_file = nullptr;  // stdout and stderr while open
  std::unique_ptr<FdBuf> pipe_buf;
  std::thread reader;
  std::string captured;
  int read_errno = 0;
  bool closed = false;
};

SafetyValve::~SafetyValve() { Close(); }

std::shared_ptr<SafetyValve> activateOutputSafetyValve() {
  closeOpenSafetyValve();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    handleValvePrintFn(Sprintf(
        "Error creating safety valve for stdout/stderr -- this may cause non-json output in "
        "--json situations: %v",
        ErrnoText(errno)));
    return nullptr;
  }
  int file_fd = fcntl(fds[1], F_DUPFD_CLOEXEC, 0);
  FILE* pipe_file = file_fd >= 0 ? fdopen(file_fd, "w") : nullptr;
  if (!pipe_file) {
    int e = errno;
    if (file_fd >= 0) close(file_fd);
    close(fds[0]);
    close(fds[1]);
    handleValvePrintFn(Sprintf(
        "Error creating safety valve for stdout/stderr -- this may cause non-json output in "
        "--json situations: %v",
        ErrnoText(e)));
    return nullptr;
  }
  setvbuf(pipe_file, nullptr, _IONBF, 0);  // keep the order of mixed writes
  std::shared_ptr<SafetyValve> valve(new SafetyValve());
  valve->impl_ = std::make_unique<SafetyValve::Impl>();
  SafetyValve::Impl& v = *valve->impl_;
  v.pipe_r = fds[0];
  v.pipe_w = fds[1];
  v.pipe_file = pipe_file;
  v.pipe_buf = std::make_unique<FdBuf>(v.pipe_w);
  v.reader = std::thread([&v] {
    char buf[65536];
    for (;;) {
      ssize_t n = read(v.pipe_r, buf, sizeof buf);
      if (n > 0) {
        v.captured.append(buf, static_cast<size_t>(n));
      } else if (n == 0) {
        return;
      } else if (errno != EINTR) {
        v.read_errno = errno;
        return;
      }
    }
  });

  std::lock_guard<std::mutex> lock(g_valve_mu);
  std::fflush(stdout);
  std::fflush(stderr);
  v.out_file = stdout;
  v.err_file = stderr;
  stdout = pipe_file;
  stderr = pipe_file;
  v.cout_buf = std::cout.rdbuf(v.pipe_buf.get());
  v.cerr_buf = std::cerr.rdbuf(v.pipe_buf.get());
  int w = v.pipe_w;
  auto to_pipe = [w](std::string_view text) { fs::WriteAll(w, text); };
  v.out_sink = output::SetOutSink(to_pipe);
  v.err_sink = output::SetErrSink(to_pipe);
  v.colour_out_sink = output::SetColourOutSink(to_pipe);
  v.colour_err_sink = output::SetColourErrSink(to_pipe);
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
    std::cout.rdbuf(v.cout_buf);
    std::cerr.rdbuf(v.cerr_buf);
    output::SetOutSink(std::move(v.out_sink));
    output::SetErrSink(std::move(v.err_sink));
    output::SetColourOutSink(std::move(v.colour_out_sink));
    output::SetColourErrSink(std::move(v.colour_err_sink));
    if (g_open_valve.lock().get() == this) g_open_valve.reset();
  }
  std::fclose(v.pipe_file);
  close(v.pipe_w);
  if (v.reader.joinable()) v.reader.join();
  if (v.read_errno != 0) {
    handleValvePrintFn(
        Sprintf("Could not read from safety valve -- incorrectly defined output may have been lost "
                "instead of captured: %v",
                ErrnoText(v.read_errno)));
  } else if (!v.captured.empty()) {
    handleValvePrintFn(
        Sprintf("kelt wrote to stdout/stderr directly during 'json' handling: %s", v.captured));
  }
  close(v.pipe_r);
  impl_.reset();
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

std::mutex g_cancel_mu;
bool g_cancel_installed = false;
int g_signal_pipe[2] = {-1, -1};

void OnSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  // Non-blocking: a full pipe means a signal is already waiting, and later ones are moot.
  ssize_t n = write(g_signal_pipe[1], &b, 1);
  (void)n;
  errno = saved;
}

std::string SignalText(int sig) {
  if (sig == SIGINT) return "interrupt";
  if (sig == SIGTERM) return "terminated";
  return Sprintf("signal %d", sig);
}

void Watch(int fd) {
  unsigned char b = 0;
  ssize_t n;
  do {
    n = read(fd, &b, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) {
    Log("createCancelChannel - cancel received no signal");
    kelt_libs::logger::SyncLog();
    return;
  }
  std::string name = SignalText(b);
  Log("createCancelChannel - cancel received on CLI %s", name);
  output::Out("Cancelling... " + name + "\n");
  Error err = cancelFn ? cancelFn() : Error();
  // Sync, not close: the run goes on and logs its cancelled end. A part that could not be
  // stopped is said, but the process does not end here: the run still winds down, keeps the
  // core lock until its own work has stopped, and ends with its cancelled error (status 1).
  if (err) {
    LogError("createCancelChannel - cancel failed: %v", err);
    if (argJsonOutput) {
      output::Err(JsonErrorLine(err));
    } else {
      output::ColourErr(output::Color::kRed, err.Message(), true);
    }
  }
  kelt_libs::logger::SyncLog();
}

}  // namespace

void createCancelChannel() {
  std::lock_guard<std::mutex> lock(g_cancel_mu);
  if (g_cancel_installed) return;
  if (pipe2(g_signal_pipe, O_CLOEXEC) != 0) {
    kelt_libs::logger::LogError("createCancelChannel - cannot create the signal pipe: %v",
                                ErrnoText(errno));
    return;
  }
  fcntl(g_signal_pipe[1], F_SETFL, fcntl(g_signal_pipe[1], F_GETFL) | O_NONBLOCK);
  g_cancel_installed = true;
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // Never joined: the process may end while it waits.
  std::thread(Watch, g_signal_pipe[0]).detach();
}

void stopCancelChannel() {
  std::lock_guard<std::mutex> lock(g_cancel_mu);
  if (!g_cancel_installed || g_signal_pipe[1] < 0) return;
  struct sigaction sa = {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  close(g_signal_pipe[1]);
  g_signal_pipe[1] = -1;
}

}  // namespace kelt::kelt_cli::cmd
