// How a command ends: the result printed, the error returned to the top of the run and
// reported there (a JSON line in JSON mode, red text otherwise), status 1. In JSON mode a command
// opens the output safety valve around its Core call, so that stray writes of the program to its
// standard streams end in the log instead of breaking the JSON on standard output; printing the
// result closes it, and so does its end.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"

namespace kelt::kelt_cli::cmd {

// Ends the process at once with the status: stdio flushed, no static destructors run while
// other tasks may still be running.
[[noreturn]] void exitProcess(int status);

// A command's failure, reported once the run has wound down: the red "Error:" block (the JSON
// error line in JSON mode), status 1. Empty for no error; the text and identity are `err`'s.
Error CommandFailed(const Error& err);
// Whether `err` came from CommandFailed.
bool IsCommandFailure(const Error& err);
// A failure before the command ran (the sign-in session it needs), reported once the run has
// wound down as one line (reportLine), status 1. Empty for no error.
Error LineFailed(const Error& err);
// Whether `err` came from LineFailed.
bool IsLineFailure(const Error& err);
// Printing a result closes the open output valve first, so that the result reaches standard
// output and nothing the run writes after it is captured.
// Prints a non-empty `text` and a line break on standard output; returns CommandFailed(err).
Error PrintResult(std::string_view text, const Error& err);
// Prints `text` as it is on standard output.
void PrintResultText(std::string_view text);
// `err` with a line for each library that the program could not open in this run and that its
// text does not name already: a failure that came of one often says only that a step failed
// (a manifest source that could not be read counts as failed, and no more). The command line
// adds them once, where a run's error leaves the run (the root's `run_error`).
Error WithUnusableLibraries(const Error& err);
// Reports a command's failure as CommandFailed describes it, closing an open valve first.
void reportFailure(bool json, const Error& err);
// The JSON error line for `err`: {"error": "..."} with line breaks as blanks, quotes dropped.
std::string JsonErrorLine(const Error& err);
// Reports a failure before any command ran as one line on standard error: the JSON error
// line in JSON mode, otherwise "Error: " and the text with its line breaks as blanks.
void reportLine(bool json, const Error& err);

// Where the valve's own messages go by default: an INFO line of the log.
void logValveMessage(const std::string& message);
using ValveMessageSink = std::function<void(const std::string& message)>;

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
  friend std::shared_ptr<SafetyValve> activateOutputSafetyValve(ValveMessageSink);
  SafetyValve() = default;

 public:
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Opens the valve (none when its stream cannot be made; the failure is reported through
// `messages`, as is what the valve captured). At most one valve is open at a time: opening
// while one is open closes that one first.
std::shared_ptr<SafetyValve> activateOutputSafetyValve(ValveMessageSink messages = logValveMessage);
// Opens the valve in JSON mode only.
std::shared_ptr<SafetyValve> ValveIfJson(bool json);
// Closes `valve` when there is one.
void closeOutputSafetyValve(const std::shared_ptr<SafetyValve>& valve);
// Closes whichever valve is open, if any.
void closeOpenSafetyValve();

// The cancel handler: the first SIGINT, SIGTERM or SIGHUP after createCancelChannel is turned
// into a call of `cancel` on a watcher task ("Cancelling... interrupt" on standard output, on
// standard error in `json` mode; a failure of the cancel as a JSON error line in `json` mode);
// later signals have no effect. In `json` mode open the output valve first.
// Signals belong to the process: until stopCancelChannel, later calls keep the first cancel.
// The signal handler only writes the signal's number into a pipe, made once per process and
// never closed. A signal that was ignored when the process started is left ignored.
void createCancelChannel(std::function<Error()> cancel, bool json);
// The end of a run's cancel: signals get their default behaviour again (the ignored ones stay
// ignored), and what they wrote that no cancel took is dropped. Until a command sets up its
// cancel the signals have their defaults: one that comes while the run starts ends it at once.
void stopCancelChannel();
// `err` for a Core call under the cancel handler that has returned: a signal that came before
// it returned makes the run end "cancelled" (after `err`'s own failures), whatever the call had
// left to do.
Error CancelledIfSignalled(const Error& err);

}  // namespace kelt::kelt_cli::cmd
