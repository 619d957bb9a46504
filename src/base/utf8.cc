/*
 * Converts between UTF-8 bytes and code points, and counts, checks, repairs and cuts text on top
 * of that. Decode is the one place that judges a byte sequence; the helpers walk a string by
 * adding the width it returns, which is at least 1 for non-empty input, so their loops end. A bad
 * sequence costs one byte, and the byte after it is tried as a new start.
 */
#include "base/utf8.h"

namespace kelt::utf8 {

std::pair<uint32_t, size_t> Decode(std::string_view s) {
  if (s.empty()) return {kInvalid, 0};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  // C0 and C1 could only start overlong forms of ASCII, so they fall through to the invalid
  // result. C3 A9 gives (3 << 6) | 0x29 = 0xE9.
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return {kInvalid, 1};
    return {((c & 0x1Fu) << 6) | (b(1) & 0x3Fu), 2};
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return {kInvalid, 1};
    uint32_t r = ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    // Three bytes can also spell a value below 0x800 or a surrogate half; UTF-8 forbids both.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {kInvalid, 1};
    return {r, 3};
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {kInvalid, 1};
    uint32_t r = ((c & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) |
                 (b(3) & 0x3Fu);
    if (r < 0x10000 || r > 0x10FFFF) return {kInvalid, 1};
    return {r, 4};
  }
  return {kInvalid, 1};
}

std::string Encode(uint32_t r) {
  std::string out;
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kInvalid;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += Decode(s.substr(i)).second;
  return n;
}

bool Valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = Decode(s.substr(i));
    // The width tells a bad byte from a genuine U+FFFD in the text, which decodes to the same
    // value with width 3.
    if (r == kInvalid && n == 1) return false;
    i += n;
  }
  return true;
}

std::string Sanitize(std::string_view s) {
  if (Valid(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = Decode(s.substr(i));
    if (r == kInvalid && n == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string TruncateRunes(std::string_view s, int n) {
  size_t i = 0;
  for (int k = 0; k < n && i < s.size(); ++k) i += Decode(s.substr(i)).second;
  return std::string(s.substr(0, i));
}

}  // namespace kelt::utf8
