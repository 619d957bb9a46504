/*
 * Cuts, joins and checks short text and turns decimal text into int64_t. Split and Cut return
 * views into the caller's buffer, which must outlive the pieces, while Join copies into a new
 * string. ParseInt relies on AllDigits to refuse an empty or non-digit body before it does
 * arithmetic.
 */
#include "kelt_core/metadata/strutil.h"

#include <limits>

#include "base/format.h"

namespace kelt::kelt_core::metadata::strutil {

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    // The extra pass at i == s.size() closes the last piece, so "a." gives "a" and "".
    if (i == s.size() || s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

CutResult Cut(std::string_view s, char sep) {
  size_t i = s.find(sep);
  if (i == std::string_view::npos) return {s, {}, false};
  return {s.substr(0, i), s.substr(i + 1), true};
}

std::string Join(const std::vector<std::string_view>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::pair<int64_t, Error> ParseInt(std::string_view s) {
  auto fail = [&](const char* why) {
    return std::make_pair(int64_t{0},
                          Error::New("strconv.ParseInt: parsing " + Quote(s) + ": " + why));
  };
  std::string_view d = s;
  bool neg = false;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  if (!AllDigits(d)) return fail("invalid syntax");
  // Accumulate the magnitude, allowing one more for the most negative value.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t n = 0;
  bool overflow = false;
  for (char c : d) {
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Checked before multiplying, so n stays within limit: for a positive value ending in 8,
    // (limit - 8) / 10 is 922337203685477579, and n = 922337203685477580 is refused.
    if (overflow || n > (limit - digit) / 10) {
      overflow = true;
      continue;
    }
    n = n * 10 + digit;
  }
  if (overflow) return fail("value out of range");
  if (neg)
    return {
        // The magnitude 2^63 has no positive int64_t, so it can't be cast and negated like the
        // rest.
        n == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(n),
        Error()};
  return {static_cast<int64_t>(n), Error()};
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace kelt::kelt_core::metadata::strutil
