/*
 * Splits an install reference into its parts and stops at the first rule it breaks.
 * ParseInstallRef trims the text, cuts the qualifiers off at '|', then the user and channel at the
 * first '@', then the version at the first '/' of what is left. Each failure returns an empty
 * InstallRef with an error that quotes the reference as given, blanks included.
 */
#include "kelt_core/metadata/install_ref.h"

#include <algorithm>
#include <cstdint>

#include "base/format.h"
#include "base/utf8.h"
#include "kelt_core/metadata/recipe.h"

namespace kelt::kelt_core::metadata {

namespace {

bool isRefIdentifierChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

std::string_view trimBlanks(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Keeps empty pieces: "a||b" gives "a", "" and "b", and an empty input gives one empty piece. The
// result therefore has at least one element, which the parser needs for parts[0], and a doubled
// separator can be reported.
std::vector<std::string> splitAt(std::string_view s, char sep) {
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    size_t at = s.find(sep, start);
    parts.emplace_back(s.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

}  // namespace

bool IsRefIdentifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isRefIdentifierChar);
}

Error ValidateKeltRefIdentifier(std::string_view part, std::string_view ref) {
  if (part.empty()) return Errorf("invalid package ref %q: empty identifier", ref);
  // Read as UTF-8 and quoted as a character: a control byte or half a character of the
  // reference must not reach the message as it is.
  for (std::string_view rest = part; !rest.empty();) {
    auto [r, n] = utf8::Decode(rest);
    // The range test must come before the cast, which would otherwise fold a larger code point
    // onto an ASCII one: U+0141 would pass as 'A'.
    if (r > 0x7f || !isRefIdentifierChar(static_cast<char>(r)))
      return Errorf("invalid package ref %q: identifier contains invalid character %q", ref,
                    static_cast<int32_t>(r));
    rest.remove_prefix(n);
  }
  return Error();
}

std::pair<InstallRef, Error> ParseInstallRef(std::string_view given) {
  auto bad = [&](std::string_view why) {
    return std::pair{InstallRef{}, Errorf("invalid package ref %q: %s", given, why)};
  };
  InstallRef out;
  out.text = std::string(trimBlanks(given));
  if (out.text.empty()) return bad("empty");
  if (out.text.find_first_of(" \t\r\n") != std::string::npos)
    return bad("must not contain whitespace");

  std::vector<std::string> parts = splitAt(out.text, '|');
  // Starts at 1 because piece 0 is the id part, which is checked further down.
  for (size_t i = 1; i < parts.size(); i++) {
    const std::string& q = parts[i];
    if (q.empty()) return bad("empty qualifier");
    if (std::find(kInstallRefQualifiers.begin(), kInstallRefQualifiers.end(), q) ==
        kInstallRefQualifiers.end()) {
      std::string allowed;
      for (std::string_view a : kInstallRefQualifiers)
        allowed += (allowed.empty() ? "" : ", ") + std::string(a);
      return bad(Sprintf("unknown qualifier %q (allowed: %s)", q, allowed));
    }
    if (std::find(out.qualifiers.begin(), out.qualifiers.end(), q) != out.qualifiers.end())
      return bad(Sprintf("duplicate qualifier %q", q));
    out.qualifiers.push_back(q);
  }

  const std::string& base = parts[0];
  if (base.empty()) return bad("missing id");
  std::string idPart = base;
  // The '@' is cut before the '/' because the channel has a '/' of its own. In
  // "zlib/1.3@acme/stable" the '@' is at 8, leaving "zlib/1.3" here and "acme/stable" for the user
  // and channel. A second '@' stays in that tail and fails the identifier check.
  if (size_t at = base.find('@'); at != std::string::npos) {
    std::string uc = base.substr(at + 1);
    if (uc.empty()) return bad("missing user/channel after '@'");
    std::vector<std::string> ucParts = splitAt(uc, '/');
    if (ucParts.size() > 2) return bad("user/channel must be in form 'user' or 'user/channel'");
    for (const std::string& p : ucParts)
      if (Error e = ValidateKeltRefIdentifier(p, given)) return {InstallRef{}, e};
    // Tested after the user and channel, so "@a$" is refused for its '$' and "@a" for the missing
    // id.
    if (at == 0) return bad("missing id before '@'");
    out.user = ucParts[0];
    if (ucParts.size() == 2) out.channel = ucParts[1];
    idPart = base.substr(0, at);
  }
  out.id = idPart;
  // Only the first '/' splits, so "a/1/2" hands "1/2" to the version check as a whole.
  if (size_t sl = idPart.find('/'); sl != std::string::npos) {
    if (sl == 0) return bad("missing id before '/'");
    if (sl + 1 == idPart.size()) return bad("missing version after '/'");
    out.id = idPart.substr(0, sl);
    out.version = idPart.substr(sl + 1);
  }
  if (Error e = ValidateKeltRefIdentifier(out.id, given)) return {InstallRef{}, e};
  if (!out.version.empty())
    if (Error e = ValidateVersionAgainstKeltSpec(out.version))
      return {InstallRef{}, Errorf("invalid package ref %q: %w", given, e)};
  return {std::move(out), Error()};
}

}  // namespace kelt::kelt_core::metadata
