// The grammar of a reference given to install: id[/version][@user[/channel]] followed by any
// number of qualifiers, each introduced by "|". The command line checks its arguments with it
// and the Core every reference a front end hands in, so both refuse with the same words.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kelt::kelt_core::metadata {

// The qualifiers a reference may carry, each at most once.
inline constexpr std::array<std::string_view, 3> kInstallRefQualifiers = {"prerelease", "force",
                                                                          "tool-requires"};

// The parts of one reference.
struct InstallRef {
  std::string text;  // the reference without the blanks at both ends
  std::string id;
  std::string version;  // empty: none
  std::string user;     // empty: none
  std::string channel;  // empty: none
  std::vector<std::string> qualifiers;
};

// The parts of `given`, or "invalid package ref %q: ..." with the reference as given.
std::pair<InstallRef, Error> ParseInstallRef(std::string_view given);

// Whether `s` is a non-empty run of the letters A-Z and a-z, the digits, ".", "_" and "-".
bool IsRefIdentifier(std::string_view s);
// The error of a part of `ref` that is no identifier (none when it is one).
Error ValidateKeltRefIdentifier(std::string_view part, std::string_view ref);

}  // namespace kelt::kelt_core::metadata
