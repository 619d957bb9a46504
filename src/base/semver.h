// Lenient semantic versions: optional "v", one to three numbers (missing ones are 0), a
// pre-release and build metadata; ordered by Semantic Versioning 2.0.0 precedence.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace kelt::semver {

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;       // without the "-"
  std::string metadata;  // without the "+"
  std::string original;  // the text it was parsed from

  // "1.2.3", "1.2.3-rc.1+b7": the canonical form (no "v", all three numbers).
  std::string String() const;
};

// Errors: "Invalid Semantic Version", "Version segment starts with 0",
// "Error parsing version segment: <conversion error>".
std::pair<Version, Error> Parse(std::string_view text);
// -1, 0 or +1; build metadata takes no part.
int Compare(const Version& a, const Version& b);

inline bool operator<(const Version& a, const Version& b) { return Compare(a, b) < 0; }
inline bool LessThan(const Version& a, const Version& b) { return Compare(a, b) < 0; }
inline bool Equal(const Version& a, const Version& b) { return Compare(a, b) == 0; }

}  // namespace kelt::semver
