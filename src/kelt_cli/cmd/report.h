// How a command ends: the result printed, the error reported (a JSON line in JSON mode, red
// text otherwise), the process ended with status 1 on error. In JSON mode a command opens the
// output safety valve around its Core call, so that stray writes of the program to its
// standard streams end in the log instead of breaking the JSON on standard output.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"

namespace kelt::kelt_cli::cmd {

// The state of --json (the mcp command sets it for its whole run).
extern bool argJsonOutput;

// Ends the process with the status (default: stdio flushed, then ended at once, without
// running static destructors while other tasks may still run). Tests swap it.
extern std::function<void(int status)> exitFn;
// Where the valve's own messages go (default: an INFO line of the log).
extern std::function<void(const std::string& message)> handleValvePrintFn;

// Prints a non-empty `text` and a line break on standard output, then exitOnError(err).
void printResultOrExit(std::string_view text, const Error& err);
// Returns when there is no error; otherwise closes an open valve, reports the error, flushes
// the log and ends the process with status 1.
void exitOnError(const Error& err);
// The JSON error line for `err`: {"error": "..."} with line breaks as blanks, quotes dropped.
std::string JsonErrorLine(const Error& err);
// Reports a failure before any command ran as one line on standard error: the JSON error
// line in JSON mode, otherwise "Error: " and the text with its line breaks as blanks.
void reportLine(const Error& err);

// The output valve of one command run in JSON mode: while open, the program's standard
// output and standard error (stdio, iostreams and every output sink) point into a buffer;
// closing restores them and logs what was captured. Descriptors 1 and 2 are left alone, so
// child processes still reach the real streams.
class SafetyValve {
 public:
  ~SafetyValve();
  SafetyValve(const SafetyValve&) = delete;
  SafetyValve& operator=(const SafetyValve&) = delete;

  // Closing again does nothing.
  void Close();

 private:
  friend std::shared_ptr<SafetyValve> activateOutputSafetyValve();
  SafetyValve() = default;

 public:
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Opens the valve (none when its stream cannot be made; the failure is reported through
// handleValvePrintFn). At most one valve is open at a time: opening while one is open
// closes that one first.
std::shared_ptr<SafetyValve> activateOutputSafetyValve();
// Opens the valve in JSON mode only.
std::shared_ptr<SafetyValve> ValveIfJson();
// Closes `valve` when there is one.
void closeOutputSafetyValve(const std::shared_ptr<SafetyValve>& valve);
// Closes whichever valve is open, if any.
void closeOpenSafetyValve();

// The cancel handler: the first SIGINT or SIGTERM after createCancelChannel is turned into
// cancelFn on a watcher task ("Cancelling... interrupt" on standard output); later signals
// have no effect. Installed once per process. The signal handler only writes the signal's
// number into a pipe.
extern std::function<Error()> cancelFn;
void createCancelChannel();
// The end of a run: signals get their default behaviour again and the watcher ends.
void stopCancelChannel();

}  // namespace kelt::kelt_cli::cmd
