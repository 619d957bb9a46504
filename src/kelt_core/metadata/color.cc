/*
 * Wraps text in ANSI colour codes and writes it to a replaceable sink, or to stdout when none is
 * set. Println paints a line and hands it to WriteStdout, which reads the sink that SetStdoutSink
 * swaps under the same mutex.
 */
#include "kelt_core/metadata/color.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace kelt::kelt_core::metadata::color {

namespace {

// Off until a front end applies its rule.
std::atomic<bool> g_enabled{false};

std::mutex g_sink_mu;
Sink& SinkSlot() {
  static Sink sink;
  return sink;
}

const char* Code(Color c) {
  switch (c) {
    case Color::kRed:
      return "\x1b[31m";
    case Color::kGreen:
      return "\x1b[32m";
    case Color::kYellow:
      return "\x1b[33m";
    case Color::kCyan:
      return "\x1b[36m";
    case Color::kWhite:
      return "\x1b[37m";
  }
  return "";
}

}  // namespace

void SetEnabled(bool on) { g_enabled.store(on); }

bool Enabled() { return g_enabled.load(); }

std::string Paint(Color c, std::string_view text) {
  if (!Enabled()) return std::string(text);
  return std::string(Code(c)) + std::string(text) + "\x1b[0m";
}

void Println(Color c, std::string_view text) {
  // Takes off one newline so that the reset code comes before the line break, not after it.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  WriteStdout(Paint(c, text) + "\n");
}

Sink SetStdoutSink(Sink sink) {
  std::lock_guard<std::mutex> lock(g_sink_mu);
  Sink old = std::move(SinkSlot());
  SinkSlot() = std::move(sink);
  return old;
}

void WriteStdout(std::string_view text) {
  Sink sink;
  {
    std::lock_guard<std::mutex> lock(g_sink_mu);
    // Copied under the lock but called outside it, so a sink may itself call WriteStdout or
    // SetStdoutSink without deadlocking.
    sink = SinkSlot();
  }
  if (sink) {
    sink(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace kelt::kelt_core::metadata::color
