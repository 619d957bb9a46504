// Small text helpers with Go's strings/strconv rules, for the version and reference
// grammars of this folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace kelt::kelt_core::metadata::strutil {

// Leading and trailing white space removed, Unicode spaces included (Go's TrimSpace).
using kelt::TrimSpace;
// Every piece between separators; "" gives one empty piece (Go's strings.Split).
std::vector<std::string_view> Split(std::string_view s, char sep);
// The text before and after the first `sep`, and whether there was one.
struct CutResult {
  std::string_view before, after;
  bool found = false;
};
CutResult Cut(std::string_view s, char sep);
inline bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}
inline bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
std::string Join(const std::vector<std::string_view>& parts, std::string_view sep);

// strconv.ParseInt(s, 10, 64): an optional sign and decimal digits. The error reads as Go's
// ("strconv.ParseInt: parsing \"x\": invalid syntax" / "...: value out of range").
std::pair<int64_t, Error> ParseInt(std::string_view s);
// True for a non-empty run of 0-9.
bool AllDigits(std::string_view s);

}  // namespace kelt::kelt_core::metadata::strutil
