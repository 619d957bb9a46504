// Small text helpers shared by every layer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelt {

// `s` with the ASCII letters A-Z in lower case; other bytes unchanged.
std::string AsciiLower(std::string_view s);

// Whether `a` and `b` are equal when ASCII letters are compared without regard to case.
bool AsciiEqualFold(std::string_view a, std::string_view b);

// Whether `r` is white space as Unicode defines it (Go's unicode.IsSpace).
bool IsSpaceRune(uint32_t r);

// `s` without leading and trailing white space, Unicode's included (Go's strings.TrimSpace).
std::string_view TrimSpace(std::string_view s);

}  // namespace kelt
