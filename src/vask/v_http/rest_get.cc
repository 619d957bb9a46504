/*
 * Fetches a document by HTTP GET and turns failures into readable errors. RestGet takes its
 * request from createHttpRequest, refuses schemes other than http and https, runs the transfer and
 * returns the body only for status 200. Other statuses go to createError, which asks
 * extractCleanError for the server's own words. That text comes from a JSON error object or from
 * the pre block of an HTML page, which is what the small HTML decoder here is used for.
 */
#include "vask/v_http/rest_get.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "base/url.h"
#include "base/utf8.h"
#include "vask/v_api/records.h"
#include "vask/v_api/state.h"

namespace kelt::vask::v_http {

namespace {

// Metadata read in clear can be altered on the way; say so, once per request. Kept in one
// place so that it can move to the logger.
void WarnPlainHttp(const url::Url& u) {
  v_api::DoPrint("warning: reading package-site metadata over plain http: " + u.Redacted() + "\n");
}

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) {
  return IsAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool IsAlnum(char c) { return IsAsciiDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Browsers read these numeric references in the C1 range as Windows-1252.
constexpr uint32_t kC1Replacement[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

struct NamedRef {
  const char* name;
  uint32_t rune;
  bool legacy;  // also recognised without the closing ";"
};
// Names are matched in exact letter case. No legacy name is a prefix of another, so the order of
// the table does not affect which one is found.
constexpr NamedRef kNamedRefs[] = {
    {"amp", '&', true},       {"lt", '<', true},         {"gt", '>', true},
    {"quot", '"', true},      {"apos", '\'', false},     {"nbsp", 0xA0, true},
    {"copy", 0xA9, true},     {"reg", 0xAE, true},       {"deg", 0xB0, true},
    {"middot", 0xB7, true},   {"laquo", 0xAB, true},     {"raquo", 0xBB, true},
    {"times", 0xD7, true},    {"ndash", 0x2013, false},  {"mdash", 0x2014, false},
    {"lsquo", 0x2018, false}, {"rsquo", 0x2019, false},  {"ldquo", 0x201C, false},
    {"rdquo", 0x201D, false}, {"hellip", 0x2026, false}, {"trade", 0x2122, false},
    {"euro", 0x20AC, false},  {"bull", 0x2022, false},
};

// Decodes the character reference at s[0] == '&'; returns the bytes consumed (0: none).
size_t DecodeReference(std::string_view s, std::string& out) {
  // Three bytes are the least a numeric reference needs, and they make s[2] readable: "&#6"
  // qualifies, "&#" does not.
  if (s.size() >= 3 && s[1] == '#') {
    size_t i = 2;
    bool hex = s[i] == 'x' || s[i] == 'X';
    if (hex) ++i;
    size_t start = i;
    uint64_t n = 0;
    while (i < s.size() && (hex ? IsHexDigit(s[i]) : IsAsciiDigit(s[i]))) {
      char c = s[i];
      unsigned d = IsAsciiDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
      // Stops growing once past the last code point, so a long run of digits cannot overflow n;
      // the digits are still consumed and the result becomes kInvalid.
      if (n <= 0x10FFFF) n = n * (hex ? 16 : 10) + d;
      ++i;
    }
    if (i == start) return 0;
    if (i < s.size() && s[i] == ';') ++i;
    uint32_t rune;
    // "&#150;" is 0x96, entry 22 of the table, and comes out as the en dash 0x2013.
    if (n >= 0x80 && n <= 0x9F) {
      rune = kC1Replacement[n - 0x80];
    } else if (n == 0 || n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) {
      rune = utf8::kInvalid;
    } else {
      rune = static_cast<uint32_t>(n);
    }
    out += utf8::Encode(rune);
    return i;
  }
  size_t i = 1;
  while (i < s.size() && IsAlnum(s[i])) ++i;
  std::string_view name = s.substr(1, i - 1);
  bool closed = i < s.size() && s[i] == ';';
  // The closed form goes first so that the ";" is consumed too; the legacy pass alone would leave
  // it behind as text.
  for (const auto& ref : kNamedRefs) {
    if (closed && name == ref.name) {
      out += utf8::Encode(ref.rune);
      return i + 1;
    }
  }
  // Legacy references may stand without ";" and then as a prefix of a longer word.
  for (const auto& ref : kNamedRefs) {
    size_t len = std::strlen(ref.name);
    if (ref.legacy && name.substr(0, len) == ref.name) {
      out += utf8::Encode(ref.rune);
      return 1 + len;
    }
  }
  return 0;
}

std::string UnescapeHtml(std::string_view s) {
  if (s.find('&') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '&') {
      // Decoded text goes to out and is not scanned again, so "&amp;lt;" yields "&lt;" and is not
      // decoded further. A zero means no reference, and the "&" is copied as it stands.
      if (size_t n = DecodeReference(s.substr(i), out)) {
        i += n;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

bool IsSpaceAscii(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Removes every <br>, <BR/>, <br  />: the tag in any letter case, optional white space and an
// optional "/" before the ">".
std::string RemoveLineBreakTags(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // "<BR />" is skipped in one jump of 6, while "<bravo>" fails the test for ">" and is copied
    // byte by byte.
    if (s[i] == '<' && i + 2 < s.size() && (s[i + 1] | 0x20) == 'b' && (s[i + 2] | 0x20) == 'r') {
      size_t j = i + 3;
      while (j < s.size() && IsSpaceAscii(s[j])) ++j;
      if (j < s.size() && s[j] == '/') ++j;
      if (j < s.size() && s[j] == '>') {
        i = j + 1;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

// Searches on from the cut itself, which catches repeats that stand side by side. The text to
// remove must not be empty, since find would then succeed forever.
std::string RemoveAll(std::string s, std::string_view what) {
  for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos)) {
    s.erase(pos, what.size());
  }
  return s;
}

}  // namespace

std::pair<http::Request, Error> createHttpRequest(const std::string& method, const std::string& url,
                                                  std::string body) {
  if (auto [u, err] = url::Parse(url); err) return {http::Request(), err};
  http::Request req;
  req.method = method;
  req.url = url;
  req.body = std::move(body);
  req.protocols = http::Protocols::kHttpAndHttps;
  req.follow_redirects = true;
  req.proxy = "";
  req.headers = {{kClientVersionHeader, kClientVersion},
                 {kClientFeatureLevelHeader, kClientFeatureLevel},
                 {kClientNameHeader, kClientName}};
  return {std::move(req), Error()};
}

std::pair<std::string, Error> RestGet(const std::string& uri) {
  auto [req, err] = createHttpRequest("GET", uri, "");
  if (err) return {"", err};
  auto [u, perr] = url::Parse(uri);
  if (u.scheme != "http" && u.scheme != "https") {
    // Checked here as well as by the client: libcurl would guess a scheme for "host/path".
    return {"", Error::New("Get " + Quote(u.WithoutPassword()) + ": unsupported protocol scheme " +
                           Quote(u.scheme))};
  }
  bool final_headers = false;
  req.on_headers = [&](int, const std::multimap<std::string, std::string>&) {
    final_headers = true;
    return Error();
  };
  auto [resp, send_err] = http::Do(req);
  if (send_err) {
    // The final response arrived but its body broke off: for an error status that is still
    // the server's answer.
    if (final_headers && resp.status != 200 && !resp.status_line.empty()) {
      return {"", createError(resp, send_err)};
    }
    return {"", send_err};
  }
  // Judged by the address the reply came from: an https request redirected to http still gets the
  // warning, and so does a complete reply with an error status.
  auto [read_from, eerr] = url::Parse(resp.effective_url.empty() ? uri : resp.effective_url);
  if (!eerr && read_from.scheme == "http") WarnPlainHttp(read_from);
  if (resp.status != 200) return {"", createError(resp)};
  return {std::move(resp.body), Error()};
}

Error createError(const http::Response& resp, const Error& read_error) {
  if (read_error) return Errorf("%v", resp.status_line);
  auto [message, err] = extractCleanError(resp.body);
  if (err || message.empty()) return Errorf("%v - %v", resp.status_line, resp.body);
  return Errorf("%v - %v", resp.status_line, message);
}

std::pair<std::string, Error> extractCleanError(const std::string& body) {
  v_api::VaskError ve;
  // Valid JSON without a Message, such as {}, falls through to the HTML search.
  if (!json::Unmarshal(body, ve) && !ve.Message.empty()) {
    std::string out = ve.Message;
    if (!ve.Data.empty()) out += "\nData: " + ve.Data;
    if (!ve.Stack.empty()) out += "\nStack: " + ve.Stack;
    return {out, Error()};
  }
  // Decoding comes before the search, so a page whose tags arrive escaped is found as well.
  std::string text = UnescapeHtml(body);
  size_t open = text.find("<pre>");
  if (open != std::string::npos) {
    size_t close = text.find("</pre>", open + 5);
    if (close != std::string::npos) {
      // Both 5s are the length of the opening tag: in "<pre>ab</pre>" the close is at 7, which
      // leaves 2 bytes.
      std::string inner = text.substr(open + 5, close - open - 5);
      // A plain "&nbsp;" has become U+00A0 by now; what is removed is one that was escaped twice,
      // as "&amp;nbsp;".
      inner = RemoveAll(RemoveLineBreakTags(inner), "&nbsp;");
      return {std::string(TrimSpace(inner)), Error()};
    }
  }
  return {"", Error::New("could not extract error message from response")};
}

}  // namespace kelt::vask::v_http
