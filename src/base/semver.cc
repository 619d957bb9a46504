/*
 * Turns version text into numbers and identifiers and orders the results. Parse cuts the text into
 * numbers, pre-release and metadata, checks the characters of each before converting a number, and
 * returns an empty Version with the error on failure. Compare goes through the three numbers and
 * then the pre-release, relying on Parse having refused leading zeros in its numeric identifiers.
 */
#include "base/semver.h"

#include <charconv>
#include <vector>

#include "base/format.h"

namespace kelt::semver {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated identifiers of [0-9A-Za-z-]+.
bool ValidIdentifiers(std::string_view s) {
  if (s.empty()) return false;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    // The end of the text counts as a dot, so "a..b", ".a" and "a." fail on an empty identifier.
    if (i == s.size() || s[i] == '.') {
      if (i == start) return false;
      start = i + 1;
    } else if (!IsIdentChar(s[i])) {
      return false;
    }
  }
  return true;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!IsDigit(c)) return false;
  return true;
}

// `out` keeps its earlier value on failure. The largest number accepted is 18446744073709551615;
// one more is out of range.
Error ParseSegment(std::string_view s, uint64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec == std::errc::result_out_of_range) {
    return Error::New("Error parsing version segment: strconv.ParseUint: parsing " + Quote(s) +
                      ": value out of range");
  }
  if (ec != std::errc() || p != s.data() + s.size()) {
    return Error::New("Error parsing version segment: strconv.ParseUint: parsing " + Quote(s) +
                      ": invalid syntax");
  }
  return Error();
}

// An empty text gives one empty piece, not an empty list; AllDigits then makes Parse refuse "" and
// "1..2".
std::vector<std::string_view> Split(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

int ComparePart(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  bool an = AllDigits(a), bn = AllDigits(b);
  if (an && bn) {
    // Numeric identifiers compare by value; a longer one (no leading zeros) is larger.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a < b ? -1 : 1;
  }
  // A number ranks below an identifier with a letter or hyphen, so "1" < "beta". Two of the latter
  // compare byte by byte, which puts "RC" before "rc".
  if (an) return -1;
  if (bn) return 1;
  return a < b ? -1 : 1;
}

int ComparePre(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  // An empty pre-release means the release itself, which ranks higher: 1.0.0-rc < 1.0.0.
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  auto pa = Split(a), pb = Split(b);
  size_t n = std::min(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i)
    if (int c = ComparePart(pa[i], pb[i])) return c;
  // When the shared identifiers are equal, the longer list ranks higher: "rc" < "rc.1".
  if (pa.size() == pb.size()) return 0;
  return pa.size() < pb.size() ? -1 : 1;
}

}  // namespace

std::pair<Version, Error> Parse(std::string_view text) {
  Version v;
  v.original = std::string(text);
  std::string_view s = text;
  if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
  // Split off build metadata, then the pre-release.
  std::string_view meta, pre;
  bool has_meta = false, has_pre = false;
  // The '+' must be cut first because metadata may hold a '-': "1.2.3+a-b" has metadata "a-b" and
  // no pre-release.
  if (size_t plus = s.find('+'); plus != std::string_view::npos) {
    meta = s.substr(plus + 1);
    s = s.substr(0, plus);
    has_meta = true;
  }
  if (size_t dash = s.find('-'); dash != std::string_view::npos) {
    pre = s.substr(dash + 1);
    s = s.substr(0, dash);
    has_pre = true;
  }
  auto nums = Split(s);
  if (nums.empty() || nums.size() > 3) return {Version{}, Error::New("Invalid Semantic Version")};
  for (auto n : nums)
    if (!AllDigits(n)) return {Version{}, Error::New("Invalid Semantic Version")};
  if ((has_pre && !ValidIdentifiers(pre)) || (has_meta && !ValidIdentifiers(meta)))
    return {Version{}, Error::New("Invalid Semantic Version")};
  uint64_t* dst[3] = {&v.major, &v.minor, &v.patch};
  for (size_t i = 0; i < nums.size(); ++i)
    if (Error e = ParseSegment(nums[i], *dst[i])) return {Version{}, e};
  // "rc.0" and "rc.01a" pass, but "rc.01" fails. The main numbers are not held to this, so "01.2"
  // reads as 1.2.0, and neither is the metadata.
  if (has_pre) {
    for (auto id : Split(pre))
      if (AllDigits(id) && id.size() > 1 && id[0] == '0')
        return {Version{}, Error::New("Version segment starts with 0")};
    v.pre = std::string(pre);
  }
  if (has_meta) v.metadata = std::string(meta);
  return {v, Error()};
}

int Compare(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  return ComparePre(a.pre, b.pre);
}

std::string Version::String() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + pre;
  if (!metadata.empty()) out += "+" + metadata;
  return out;
}

}  // namespace kelt::semver
