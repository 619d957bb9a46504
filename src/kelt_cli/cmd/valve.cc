// The output safety valve of a JSON run: the program's standard streams pointed into a buffer
// while a command's Core call runs, and what was captured logged when it closes.
#include "kelt_cli/cmd/valve.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

#include "base/format.h"
#include "kelt_cli/cmd/output.h"
#include "kelt_libs/logger/logger.h"

// std::cout and std::cerr, declared here rather than through <iostream>, whose static
// initialiser every run of the program would pay for. Weak: a program in which nothing else
// names them does not link them (their addresses are null).
namespace std {
extern ostream cout __attribute__((weak));
extern ostream cerr __attribute__((weak));
}  // namespace std

namespace kelt::kelt_cli::cmd {

void logValveMessage(const std::string& message) { kelt_libs::logger::Log(message); }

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

}  // namespace kelt::kelt_cli::cmd
