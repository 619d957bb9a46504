// The reports of a command's end: its result, its failure and the failures before it ran.
#include "kelt_cli/cmd/report.h"

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/shared_libs.h"
#include "kelt_cli/cmd/command.h"
#include "kelt_cli/cmd/context.h"
#include "kelt_cli/cmd/output.h"
#include "kelt_cli/cmd/valve.h"

namespace kelt::kelt_cli::cmd {

// Marks a run's errors by how they are to be reported, and prints results and failures.
// CommandFailed and LineFailed join the caller's error with a marker that IsCommandFailure and
// IsLineFailure look for, so ExecuteOrExit can pick reportFailure or reportLine without reading
// the text. PrintResult, PrintResultText and reportFailure close the output valve before they
// write; reportLine does not touch it.
void exitProcess(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

namespace {

// Wrapped by every CommandFailed error. It wraps ErrReported, so the parser leaves the
// report to the top of the run.
const Error& ErrCommandFailed() {
  // Made on first use and never destroyed, so the marker stays valid while other static objects
  // are torn down.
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
  // No error stays no error, so PrintResult can pass on a call's outcome unchecked.
  if (!err) return Error();
  return Error::Wrap(err.Message(), Error::Join(err, ErrCommandFailed()));
}

bool IsCommandFailure(const Error& err) { return err.Is(ErrCommandFailed()); }

Error LineFailed(const Error& err) {
  if (!err) return Error();
  return Error::Wrap(err.Message(), Error::Join(err, ErrLineFailed()));
}

bool IsLineFailure(const Error& err) { return err.Is(ErrLineFailed()); }

// The error carries neither marker, so ExecuteOrExit prints nothing for it and exits with the
// status stored here.
Error EndRun(Context& ctx, int status) {
  ctx.exitStatus = status;
  return Error::Wrap("run ended", ErrReported());
}

std::string JsonErrorLine(const Error& err) {
  std::string text;
  // A message of a "b", a line break and c comes out as {"error": "a b c"}.
  for (char c : err.Message()) {
    if (c == '\n') {
      text.push_back(' ');
    } else if (c != '"') {
      text.push_back(c);
    }
  }
  // With the replace handler, invalid UTF-8 in a message becomes a replacement character; the
  // default handler would throw.
  return "{\"error\": " +
         nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
         "}\n";
}

Error WithUnusableLibraries(const Error& err) {
  std::string text = shared_libs::WithUnusable(err.Message());
  // Wrapping keeps err's markers within reach of Is, which ExecuteOrExit tests afterwards.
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
  // The text is printed even when err is set.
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

}  // namespace kelt::kelt_cli::cmd
