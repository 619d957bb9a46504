// Coloured lines on standard output. Whether colour is on is one process-wide switch (off
// until the command line applies its colour rule), and what is printed goes through one
// replaceable sink so that other front ends can redirect it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kelt::kelt_core::metadata::color {

enum class Color { kRed, kGreen, kYellow, kCyan, kWhite };

void SetEnabled(bool on);
bool Enabled();

// The text wrapped in the colour's ANSI codes when colour is on, unchanged otherwise.
std::string Paint(Color c, std::string_view text);
// Writes the painted text and a newline, unless the text already ends with one.
void Println(Color c, std::string_view text);

// Everything written to standard output from this folder goes through the sink.
using Sink = std::function<void(std::string_view)>;
// Replaces the sink; an empty function restores standard output. Returns the previous one.
Sink SetStdoutSink(Sink sink);
void WriteStdout(std::string_view text);

}  // namespace kelt::kelt_core::metadata::color
