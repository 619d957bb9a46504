#include "kelt_cli/cmd/output.h"

#include <unistd.h>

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

// The real streams are read at each print, so a redirected stdio stream is followed too.
void WriteStream(FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

std::string Line(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

Sink SetOutSink(Sink sink) { return Swap(OutSlot(), std::move(sink)); }
Sink SetErrSink(Sink sink) { return Swap(ErrSlot(), std::move(sink)); }
Sink SetColourOutSink(Sink sink) { return color::SetStdoutSink(std::move(sink)); }
Sink SetColourErrSink(Sink sink) { return Swap(ColourErrSlot(), std::move(sink)); }

void Out(std::string_view text) {
  if (Sink s = Get(OutSlot())) return s(text);
  WriteStream(stdout, text);
}

void Err(std::string_view text) {
  if (Sink s = Get(ErrSlot())) return s(text);
  WriteStream(stderr, text);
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
  WriteStream(stderr, line);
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
