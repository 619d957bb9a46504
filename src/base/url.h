// URLs with Go's net/url rules: lenient parsing, RFC 3986 reference resolution, and the
// same serialisation. The path is kept in its escaped form as given.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kelt::url {

struct Url {
  std::string scheme;  // lower case
  std::string opaque;  // "mailto:x" -> "x"
  std::string user;    // user information as written (escaped), without "@"
  bool has_user = false;
  std::string host;  // host[:port]
  std::string path;  // escaped form
  std::string raw_query;
  bool force_query = false;
  std::string fragment;  // escaped form

  bool HasHost() const { return !host.empty(); }
  std::string String() const;
  // The URL without user information, query and fragment: safe to show in messages.
  std::string Redacted() const;
  // The URL with a password in the user information replaced by "xxxxx" (Go's Redacted).
  std::string WithoutPassword() const;
  // The path, percent-decoded ("" when it does not decode).
  std::string PathUnescaped() const;
  // The last element of the decoded path ("" for none).
  std::string LastPathElement() const;
  // The host without a port.
  std::string Hostname() const;
};

// Parses `raw`; errors read like Go's: parse "<raw>": <reason>.
std::pair<Url, Error> Parse(std::string_view raw);
// Resolves `ref` against `base` as RFC 3986 section 5.2 describes.
Url ResolveReference(const Url& base, const Url& ref);
// Percent-decoding; an error for a bad escape.
std::pair<std::string, Error> Unescape(std::string_view s);
// The one form in which a URL reaches a message or the log: without user information (a
// password), query (signed credentials) and fragment. A text that does not parse as a URL
// is cut the same way as text. Parse errors themselves show a password as "xxxxx" and leave
// out the query and fragment.
std::string RedactText(std::string_view raw);
// `text` with the user information of every URL in it ("scheme://user:password@") replaced
// by "***", and every occurrence of each of `secrets` too: for texts a library composed, in
// which a password may stand unencoded, an "@" or a blank in it included.
std::string ScrubSecrets(std::string text, const std::vector<std::string>& secrets = {});
// The texts of `u` that must never reach a message, for ScrubSecrets: its user information
// (a password, or a user name that stands alone as a token), its query and each value in it,
// as written and decoded. Texts shorter than three bytes are left to the URL rule of
// ScrubSecrets: replacing them everywhere would make any message unreadable.
std::vector<std::string> SecretsOf(const Url& u);

}  // namespace kelt::url
