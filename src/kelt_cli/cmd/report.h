// How a command ends: the result printed, the error returned to the top of the run and
// reported there (a JSON line in JSON mode, red text otherwise), status 1. Printing the result
// or a failure closes the output valve (valve.h) that a JSON run opens around its Core call.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace kelt::kelt_cli::cmd
