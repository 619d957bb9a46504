/*
 * Folds ASCII case and trims white space without consulting the locale. TrimSpace decodes runes
 * from the front, then lets TrailingSpace find where the last one begins.
 */
#include "base/text.h"

#include <cstdint>

#include "base/utf8.h"

namespace kelt {

namespace {

char LowerByte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Width of the space rune that ends `s`, 0 when `s` does not end with one.
size_t TrailingSpace(std::string_view s) {
  // Longer endings are tried until one decodes whole: U+00A0 is the bytes C2 A0, so width 2
  // matches it. Three is enough, as the largest space rune, U+3000, takes three bytes.
  for (size_t w = 1; w <= 3 && w <= s.size(); ++w) {
    auto [r, n] = utf8::Decode(s.substr(s.size() - w));
    if (n == w && r != utf8::kInvalid) return IsSpaceRune(r) ? w : 0;
  }
  return 0;
}

}  // namespace

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerByte(c);
  return out;
}

bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerByte(a[i]) != LowerByte(b[i])) return false;
  }
  return true;
}

bool IsSpaceRune(uint32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The result points into the caller's text and must not outlive it. A byte that is not valid UTF-8
// ends the trimming.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = utf8::Decode(s);
    if (r == utf8::kInvalid || !IsSpaceRune(r)) break;
    s.remove_prefix(n);
  }
  while (size_t w = TrailingSpace(s)) s.remove_suffix(w);
  return s;
}

}  // namespace kelt
