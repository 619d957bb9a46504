// Where the command line prints. Every print goes through one of four swappable sinks
// (plain and coloured standard output, plain and coloured standard error), so that JSON mode
// can guarantee that standard output carries nothing but the result.
//
// Colour is one process-wide switch, shared with the coloured prints of the lower layers:
// on exactly when standard output is a terminal, NO_COLOR is unset or empty and TERM is not
// "dumb" (ColourWanted). A coloured print is always one line: a line feed is added when the
// text lacks one.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "kelt_core/metadata/color.h"

namespace kelt::kelt_cli::cmd::output {

using Sink = std::function<void(std::string_view)>;
using kelt_core::metadata::color::Color;

// Replace a sink (an empty function restores the real stream); each returns the previous one.
Sink SetOutSink(Sink sink);
Sink SetErrSink(Sink sink);
// The coloured-output writer is the lower layers' own stdout sink.
Sink SetColourOutSink(Sink sink);
Sink SetColourErrSink(Sink sink);
// Points the lower layers' coloured output at the real standard output through this module,
// so that its failures are noted too (see OutError).
void InitColourOut();

void Out(std::string_view text);
void Err(std::string_view text);
// One coloured line on standard output / standard error.
void ColourOut(Color c, std::string_view text);
void ColourErr(Color c, std::string_view text, bool bold = false);

// The first failure to write the real standard output in this process, if any (a full disk,
// a closed descriptor), with whatever the program's stdio stream still holds flushed first:
// "cannot write to standard output: <reason>". Writes that bypass the sinks count through the
// stream's error flag. A reader that went away (EPIPE) gives an error that Is ErrOutClosed.
Error OutError();
const Error& ErrOutClosed();

// A standard output whose reader went away (`kelt list | head -1`) must not end the process
// in the middle of an operation, at whichever write comes first: SIGPIPE is caught and does
// nothing, so such writes fail with EPIPE, and the run ends once it has wound down, with
// EndAsClosedPipe.
void KeepRunningOnClosedPipe();
// Ends the process quietly, as SIGPIPE does by default (a shell shows status 141).
[[noreturn]] void EndAsClosedPipe();

// The colour rule on the given environment and terminal state.
bool ColourWanted(const char* no_color, const char* term, bool stdout_is_terminal);
// Applies the colour rule of this process.
void InitColour();

}  // namespace kelt::kelt_cli::cmd::output
