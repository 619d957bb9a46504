#include "kelt_cli/cmd/output.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace kelt::kelt_cli::cmd::output {

namespace color = kelt_core::metadata::color;

namespace {

std::mutex g_mu;
Sink& OutSlot() {
  static Sink s;
  return s;
}
Sink& ErrSlot() {
  static Sink s;
  return s;
}
Sink& ColourErrSlot() {
  static Sink s;
  return s;
}

Sink Swap(Sink& slot, Sink sink) {
  std::lock_guard<std::mutex> lock(g_mu);
  Sink old = std::move(slot);
  slot = std::move(sink);
  return old;
}

Sink Get(Sink& slot) {
  std::lock_guard<std::mutex> lock(g_mu);
  return slot;
}

// The first failure to write the real standard output (an errno value; 0: none yet).
std::atomic<int> g_out_errno{0};

// The real streams are read at each print, so a redirected stdio stream is followed too.
// Returns the errno of a failed write (EIO when the library gave none), else 0.
int WriteStream(FILE* f, std::string_view text) {
  errno = 0;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fflush(f) != 0) ok = false;
  if (ok) return 0;
  return errno != 0 ? errno : EIO;
}

// A result that cannot be written must not end as a success: the failure is kept for the
// end of the run.
void WriteOut(std::string_view text) {
  if (int e = WriteStream(stdout, text)) {
    int none = 0;
    g_out_errno.compare_exchange_strong(none, e);
  }
}

std::string Line(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

Sink SetOutSink(Sink sink) { return Swap(OutSlot(), std::move(sink)); }
Sink SetErrSink(Sink sink) { return Swap(ErrSlot(), std::move(sink)); }
Sink SetColourOutSink(Sink sink) {
  return color::SetStdoutSink(sink ? std::move(sink) : Sink(WriteOut));
}
Sink SetColourErrSink(Sink sink) { return Swap(ColourErrSlot(), std::move(sink)); }

void InitColourOut() { color::SetStdoutSink(WriteOut); }

void Out(std::string_view text) {
  if (Sink s = Get(OutSlot())) return s(text);
  WriteOut(text);
}

// A standard error that cannot be written leaves nowhere to say so.
void Err(std::string_view text) {
  if (Sink s = Get(ErrSlot())) return s(text);
  (void)WriteStream(stderr, text);
}

void ColourOut(Color c, std::string_view text) { color::Println(c, text); }

void ColourErr(Color c, std::string_view text, bool bold) {
  std::string line = Line(text);
  if (color::Enabled() && !line.empty()) {
    line = color::Paint(c, line);
    if (bold) line = "\x1b[1m" + line;
  }
  line.push_back('\n');
  if (Sink s = Get(ColourErrSlot())) return s(line);
  (void)WriteStream(stderr, line);
}

Error OutError() {
  int e = g_out_errno.load();
  if (e == 0) {
    errno = 0;
    // What went to the stream without a sink (iostreams, stray stdio) is flushed here; its
    // earlier failures left only the stream's error flag, without a reason.
    if (std::fflush(stdout) != 0) e = errno != 0 ? errno : EIO;
    if (e == 0 && std::ferror(stdout)) return Error::New("cannot write to standard output");
  }
  if (e == 0) return Error();
  std::string text = "cannot write to standard output: " + ErrnoText(e);
  if (e == EPIPE) return Error::Wrap(std::move(text), ErrOutClosed());
  return Error::New(std::move(text));
}

const Error& ErrOutClosed() {
  static const Error& e = *new Error(Error::New("standard output closed"));
  return e;
}

namespace {
void OnClosedPipe(int) {}
}  // namespace

void KeepRunningOnClosedPipe() {
  // Caught rather than ignored: an ignored signal stays ignored in every program this one
  // starts, however it is started, while a caught one is back at its default there.
  struct sigaction sa;
  if (::sigaction(SIGPIPE, nullptr, &sa) != 0 || sa.sa_handler != SIG_DFL ||
      (sa.sa_flags & SA_SIGINFO))
    return;
  struct sigaction catcher = {};
  catcher.sa_handler = OnClosedPipe;
  sigemptyset(&catcher.sa_mask);
  catcher.sa_flags = SA_RESTART;
  ::sigaction(SIGPIPE, &catcher, nullptr);
}

void EndAsClosedPipe() {
  std::fflush(nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ::pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
  ::raise(SIGPIPE);
  std::_Exit(128 + SIGPIPE);
}

bool ColourWanted(const char* no_color, const char* term, bool stdout_is_terminal) {
  if (no_color != nullptr && *no_color != '\0') return false;
  if (term != nullptr && std::strcmp(term, "dumb") == 0) return false;
  return stdout_is_terminal;
}

void InitColour() {
  color::SetEnabled(
      ColourWanted(std::getenv("NO_COLOR"), std::getenv("TERM"), isatty(STDOUT_FILENO) == 1));
}

}  // namespace kelt::kelt_cli::cmd::output
