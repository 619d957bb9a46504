// Minimal UTF-8 helpers with Go's rules: an invalid byte decodes as U+FFFD of width 1.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace kelt::utf8 {

inline constexpr uint32_t kInvalid = 0xFFFD;

// The first rune of `s` and its width in bytes; (kInvalid, 1) for a bad byte, (kInvalid, 0)
// for an empty text.
std::pair<uint32_t, size_t> Decode(std::string_view s);
std::string Encode(uint32_t rune);
size_t RuneCount(std::string_view s);
bool Valid(std::string_view s);
// Every invalid byte replaced by U+FFFD.
std::string Sanitize(std::string_view s);
// The first `n` runes of `s`.
std::string TruncateRunes(std::string_view s, int n);

}  // namespace kelt::utf8
