/*
 * Takes URLs apart, writes them back, resolves references and removes credentials from text meant
 * for display. Parse cuts off fragment, scheme, query and authority in that order and leaves the
 * path escaped; String joins the same fields, and Redacted and WithoutPassword call it on a
 * changed copy. SecretsOf gathers sensitive values from a parsed URL, and ScrubSecrets replaces
 * such values in a text. For input that does not parse, ParseErr and RedactText find the user
 * information with UserInfoEnd, a plain text search.
 */
#include "base/url.h"

#include <algorithm>

#include "base/format.h"

namespace kelt::url {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int HexVal(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Where the user information of `raw` ends ("@" excluded), read as text; npos for none.
size_t UserInfoEnd(std::string_view raw, size_t& start) {
  size_t scheme = raw.find("//");
  if (scheme == std::string_view::npos) return std::string_view::npos;
  start = scheme + 2;
  size_t end = raw.find_first_of("/?#", start);
  std::string_view authority = raw.substr(start, end == std::string_view::npos ? end : end - start);
  size_t at = authority.rfind('@');
  return at == std::string_view::npos ? at : start + at;
}

// A URL that does not parse still keeps its password (as "xxxxx") and its query and
// fragment (signed credentials) out of the message.
Error ParseErr(std::string_view raw, std::string_view why) {
  raw = raw.substr(0, raw.find_first_of("?#"));
  std::string shown(raw);
  size_t start = 0;
  if (size_t at = UserInfoEnd(raw, start); at != std::string_view::npos) {
    size_t colon = raw.substr(start, at - start).find(':');
    if (colon != std::string_view::npos)
      shown = std::string(raw.substr(0, start + colon + 1)) + "xxxxx" + std::string(raw.substr(at));
  }
  return Error::New("parse " + Quote(shown) + ": " + std::string(why));
}

// Go's getScheme.
Error GetScheme(std::string_view raw, std::string& scheme, std::string_view& rest) {
  // `raw` is its own copy of the view, so a caller may pass one variable as both `raw` and `rest`,
  // as Parse does.
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      // A scheme must begin with a letter, so "1a:b" is handed back whole with no scheme set.
      if (i == 0) {
        rest = raw;
        return Error();
      }
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error::New("missing protocol scheme");
      scheme = std::string(raw.substr(0, i));
      rest = raw.substr(i + 1);
      return Error();
    }
    rest = raw;
    return Error();
  }
  rest = raw;
  return Error();
}

// Each '%' needs two hex digits after it, so "%4" and "%zz" fail. Nothing is decoded here; the
// caller keeps the escaped form.
Error CheckEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size()) {
      std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
      return Error::New("invalid URL escape " + Quote(bad));
    }
    if (!IsHex(s[i + 1]) || !IsHex(s[i + 2]))
      return Error::New("invalid URL escape " + Quote(s.substr(i, 3)));
  }
  return Error();
}

Error ParseHost(std::string_view host) {
  // Port, when present, must be digits.
  size_t colon = host.rfind(':');
  size_t bracket = host.rfind(']');
  if (!host.empty() && host[0] == '[') {
    if (bracket == std::string_view::npos) return Error::New("missing ']' in host");
    // Colons inside the brackets belong to the address, so just the text after the last ']' is
    // read as a port: "[::1]:80" gives ":80".
    std::string_view port = host.substr(bracket + 1);
    if (!port.empty()) {
      if (port[0] != ':') return Error::New("invalid port " + Quote(port) + " after host");
      for (char c : port.substr(1))
        if (!IsDigit(c)) return Error::New("invalid port " + Quote(port) + " after host");
    }
    return Error();
  }
  if (colon != std::string_view::npos) {
    // `port` still includes its colon. An empty port, as in "h:", passes.
    std::string_view port = host.substr(colon);
    for (char c : port.substr(1))
      if (!IsDigit(c)) return Error::New("invalid port " + Quote(port) + " after host");
  }
  for (char c : host) {
    if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' ||
        c == '\\' || c == '^' || c == '`')
      return Error::New("invalid character " + Quote(std::string(1, c)) + " in host name");
  }
  return CheckEscapes(host);
}

// Joins `ref` to `base` and removes "." and ".." segments. For "/a/b/c" and "../d" the joined text
// is "/a/b/../d". The empty segment before the first slash makes `dst` grow as "//a", "//a/b",
// back to "//a", then "//a/d"; dropping the doubled slash at the end gives "/a/d".
std::string ResolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = std::string(base);
  } else if (ref[0] != '/') {
    size_t i = base.rfind('/');
    full = std::string(i == std::string_view::npos ? std::string_view() : base.substr(0, i + 1));
    full += ref;
  } else {
    full = std::string(ref);
  }
  if (full.empty()) return "";
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    size_t j = remaining.find('/');
    if (j == std::string_view::npos) {
      elem = remaining;
      remaining = {};
      found = false;
    } else {
      elem = remaining.substr(0, j);
      remaining = remaining.substr(j + 1);
    }
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      std::string str = dst.substr(1);
      size_t index = str.rfind('/');
      dst = "/";
      if (index == std::string::npos) {
        // No parent is left, so an extra ".." stays at the root, and resetting `first` keeps the
        // next segment from getting a second slash: "/../x" gives "/x".
        first = true;
      } else {
        dst += str.substr(0, index);
      }
    } else {
      if (!first) dst += '/';
      dst += elem;
      first = false;
    }
  }
  // A path ending in a dot segment names a folder and keeps its slash: "/a/b/.." gives "/a/".
  if (elem == "." || elem == "..") dst += '/';
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

}  // namespace

std::pair<Url, Error> Parse(std::string_view raw) {
  Url u;
  for (char c : raw) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f)
      return {Url{}, ParseErr(raw, "net/url: invalid control character in URL")};
  }
  std::string_view rest = raw;
  std::string_view frag;
  bool has_frag = false;
  // The '#' is cut before the '?' is looked for, because a '?' after it belongs to the fragment.
  if (size_t h = rest.find('#'); h != std::string_view::npos) {
    frag = rest.substr(h + 1);
    rest = rest.substr(0, h);
    has_frag = true;
  }
  std::string_view without_frag = rest;
  if (rest == "*") {
    u.path = "*";
  } else {
    if (Error e = GetScheme(rest, u.scheme, rest))
      return {Url{}, ParseErr(without_frag, e.Message())};
    for (auto& c : u.scheme)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // A lone '?' at the end means a query that is present but empty. The flag lets String write it
    // back, so that "/p?" does not turn into "/p".
    if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
      u.force_query = true;
      rest.remove_suffix(1);
    } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
      u.raw_query = std::string(rest.substr(q + 1));
      rest = rest.substr(0, q);
    }
    // With a scheme but no leading slash, the rest is kept whole as opaque. "mailto:a@b" gives
    // "a@b", and "localhost:80/x" gives scheme "localhost" and opaque "80/x".
    if (rest.empty() || rest[0] != '/') {
      if (!u.scheme.empty()) {
        u.opaque = std::string(rest);
        if (has_frag) u.fragment = std::string(frag);
        return {u, Error()};
      }
      // A colon in the first segment could be mistaken for the end of a scheme, so "1a:b/c" is
      // refused while "x/a:b" is a valid path.
      std::string_view seg = rest.substr(0, rest.find('/'));
      if (seg.find(':') != std::string_view::npos)
        return {Url{}, ParseErr(without_frag, "first path segment in URL cannot contain colon")};
    }
    if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
      std::string_view authority = rest.substr(2);
      rest = {};
      if (size_t i = authority.find('/'); i != std::string_view::npos) {
        rest = authority.substr(i);
        authority = authority.substr(0, i);
      }
      // The user information must come off before ParseHost runs, or the colon before a password
      // could be taken for the port's.
      if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
        u.has_user = true;
        u.user = std::string(authority.substr(0, at));
        authority = authority.substr(at + 1);
      }
      if (Error e = ParseHost(authority)) return {Url{}, ParseErr(without_frag, e.Message())};
      u.host = std::string(authority);
    }
    if (Error e = CheckEscapes(rest)) return {Url{}, ParseErr(without_frag, e.Message())};
    u.path = std::string(rest);
  }
  if (has_frag) {
    if (Error e = CheckEscapes(frag)) return {Url{}, ParseErr(raw, e.Message())};
    u.fragment = std::string(frag);
  }
  return {u, Error()};
}

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || has_user) {
      if (!host.empty() || !path.empty() || has_user) out += "//";
      if (has_user) out += user + "@";
      out += host;
    }
    // Keeps a host "h" and a path "x" set separately from running together as "hx".
    if (!path.empty() && path[0] != '/' && !host.empty()) out += '/';
    if (out.empty()) {
      // A first segment with a colon would read back as a scheme.
      std::string_view seg = std::string_view(path).substr(0, path.find('/'));
      if (seg.find(':') != std::string_view::npos) out += "./";
    }
    out += path;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

std::string Url::Redacted() const {
  Url c = *this;
  c.has_user = false;
  c.user.clear();
  c.raw_query.clear();
  // The flag must be cleared along with the query, or String would still write a bare '?'.
  c.force_query = false;
  c.fragment.clear();
  return c.String();
}

std::string Url::WithoutPassword() const {
  Url c = *this;
  if (c.has_user) {
    // The first colon ends the user name; later ones are part of the password. "u:p:q" becomes
    // "u:xxxxx", while query and fragment stay.
    size_t colon = c.user.find(':');
    if (colon != std::string::npos) c.user = c.user.substr(0, colon) + ":xxxxx";
  }
  return c.String();
}

std::string Url::PathUnescaped() const {
  auto [p, err] = Unescape(path);
  // Parse has already checked the path's escapes, so the empty result for an error concerns a path
  // set by other means.
  return err ? "" : p;
}

std::string Url::LastPathElement() const {
  // Unescaping comes before the split, so an escaped slash separates too: "/a%2Fb" gives "b".
  // "/a/b/" also gives "b", and "/" gives an empty string.
  std::string p = PathUnescaped();
  while (!p.empty() && p.back() == '/') p.pop_back();
  size_t i = p.rfind('/');
  return i == std::string::npos ? p : p.substr(i + 1);
}

std::string Url::Hostname() const {
  if (!host.empty() && host[0] == '[') {
    size_t b = host.find(']');
    // Both brackets are dropped: in "[::1]:80" the ']' is at 4, so three characters from 1 give
    // "::1".
    return b == std::string::npos ? host : host.substr(1, b - 1);
  }
  size_t colon = host.rfind(':');
  return colon == std::string::npos ? host : host.substr(0, colon);
}

Url ResolveReference(const Url& base, const Url& ref) {
  Url u = ref;
  if (ref.scheme.empty()) u.scheme = base.scheme;
  if (!ref.scheme.empty() || !ref.host.empty() || ref.has_user) {
    u.path = ResolvePath(ref.path, "");
    return u;
  }
  if (!ref.opaque.empty()) {
    u.has_user = false;
    u.user.clear();
    u.host.clear();
    u.path.clear();
    return u;
  }
  if (ref.path.empty() && !ref.force_query && ref.raw_query.empty()) {
    u.raw_query = base.raw_query;
    u.force_query = base.force_query;
    if (ref.fragment.empty()) u.fragment = base.fragment;
  }
  u.host = base.host;
  u.user = base.user;
  u.has_user = base.has_user;
  // An empty reference path keeps the base path whole; otherwise its last segment is replaced, so
  // "c" against "/a/b" gives "/a/c".
  u.path = ResolvePath(base.path, ref.path);
  return u;
}

std::pair<std::string, Error> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return {"", Error::New("invalid URL escape " + Quote(s.substr(i, 3)))};
    if (!IsHex(s[i + 1]) || !IsHex(s[i + 2]))
      return {"", Error::New("invalid URL escape " + Quote(s.substr(i, 3)))};
    // "%41" gives 4 * 16 + 1 = 65, the letter "A". A '+' is left as it is, not turned into a
    // blank.
    out += static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2]));
    // Moving past both digits means each escape is decoded once: "%2541" gives "%41", not "A".
    i += 2;
  }
  return {out, Error()};
}

std::string RedactText(std::string_view raw) {
  auto [u, err] = Parse(raw);
  if (!err) return u.Redacted();
  // Cut as text what the parser could not take apart.
  std::string_view rest = raw.substr(0, raw.find_first_of("?#"));
  size_t start = 0;
  if (size_t at = UserInfoEnd(rest, start); at != std::string_view::npos)
    return std::string(rest.substr(0, start)) + std::string(rest.substr(at + 1));
  return std::string(rest);
}

std::vector<std::string> SecretsOf(const Url& u) {
  std::vector<std::string> out;
  auto add = [&out](const std::string& s) {
    // Values under three bytes are left out, as replacing them would blot out ordinary text. The
    // unescaped form is added when it differs, since a message may show either: "p%40ss" also
    // gives "p@ss".
    if (s.size() >= 3) out.push_back(s);
    if (auto [d, err] = Unescape(s); !err && d != s && d.size() >= 3) out.push_back(d);
  };
  if (u.has_user) {
    add(u.user);
    // The password is added alone as well as with the user name, because a message may quote it by
    // itself.
    const size_t colon = u.user.find(':');
    add(colon == std::string::npos ? u.user : u.user.substr(colon + 1));
  }
  add(u.raw_query);
  // A server may echo one value of the query alone (a signature).
  for (size_t start = 0; start < u.raw_query.size();) {
    size_t end = u.raw_query.find('&', start);
    if (end == std::string::npos) end = u.raw_query.size();
    const std::string pair = u.raw_query.substr(start, end - start);
    if (size_t eq = pair.find('='); eq != std::string::npos) add(pair.substr(eq + 1));
    // For "sig=abc&v=1" the loop adds "abc" and skips "1" as too short. At the last pair `end` is
    // the size, so this step ends the loop.
    start = end + 1;
  }
  return out;
}

std::string ScrubSecrets(std::string text, const std::vector<std::string>& secrets) {
  // Longest first, so that a secret holding another is replaced whole.
  std::vector<std::string> sorted;
  for (const std::string& s : secrets)
    if (!s.empty()) sorted.push_back(s);
  // With "abc" and "abcd" as secrets, taking the shorter first would turn "abcd" into "***d".
  std::sort(sorted.begin(), sorted.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  // Each search resumes after the three asterisks just written, so a secret that is itself made of
  // asterisks cannot match its own replacement for ever.
  for (const std::string& s : sorted)
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 3))
      text.replace(at, s.size(), "***");
  // What stands between "://" and the last "@" before the path, query, fragment or a quote
  // ends the text's URL: a password may hold an "@" or a blank, never those.
  for (size_t at = text.find("://"); at != std::string::npos; at = text.find("://", at + 3)) {
    const size_t start = at + 3;
    const size_t end = text.find_first_of("/?#'\"<>\r\n", start);
    const size_t last = text.rfind('@', end == std::string::npos ? std::string::npos : end - 1);
    // An '@' found before `start` belongs to earlier text, and this URL then has no user
    // information.
    if (last == std::string::npos || last < start) continue;
    if (text.compare(start, last - start, "***") != 0) text.replace(start, last - start, "***");
  }
  return text;
}

}  // namespace kelt::url
