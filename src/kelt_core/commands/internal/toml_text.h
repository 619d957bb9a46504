// The pieces of TOML text that our own writers (recipe and lock files, project configuration,
// the web service's recipe export) share, and Go's type names of decoded TOML values that
// their readers put in errors.
#pragma once

#include <toml++/toml.h>

#include <string>
#include <string_view>

namespace kelt::kelt_core::commands {

// A basic string's content: backslash, quote and control characters escaped, the rest kept.
std::string TomlEscape(std::string_view s);
// `s` as a TOML basic string, quotes included.
std::string TomlString(std::string_view s);
// Whether `k` can stand as a bare key (letters, digits, "-" and "_").
bool TomlBareKey(std::string_view k);
// `k` as a key: bare when it can be, else a basic string.
std::string TomlKey(std::string_view k);
// Go's %T of a value as a generic TOML decoding gives it.
std::string TomlGoType(const toml::node& n);

}  // namespace kelt::kelt_core::commands
