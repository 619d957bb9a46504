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

void Out(std::string_view text);
void Err(std::string_view text);
// One coloured line on standard output / standard error.
void ColourOut(Color c, std::string_view text);
void ColourErr(Color c, std::string_view text, bool bold = false);

// The colour rule on the given environment and terminal state.
bool ColourWanted(const char* no_color, const char* term, bool stdout_is_terminal);
// Applies the colour rule of this process.
void InitColour();

}  // namespace kelt::kelt_cli::cmd::output
