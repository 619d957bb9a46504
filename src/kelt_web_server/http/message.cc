/*
 * Reads requests and fills in replies for the request chain. Request finds headers in the parsed
 * Beast message and decodes query values afresh from the raw query text at each call. Response
 * gathers status, headers and body, comparing header names with the ASCII folding defined here;
 * Plain and Json also set `ended`, which marks the exchange as answered.
 */
#include "kelt_web_server/http/message.h"

#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

namespace kelt::kelt_web_server::http {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && Lower(a) == Lower(b);
}

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

static int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool PercentDecode(std::string_view in, std::string& out, bool plus) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must be there: for "%2F" the test is 2 >= 3, so decoding goes on to 2 * 16 +
      // 15 = 47, a "/". "%2" stops here, and `out` keeps what was decoded before it.
      if (i + 2 >= in.size()) return false;
      int hi = HexVal(in[i + 1]), lo = HexVal(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (plus && c == '+') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return true;
}

std::string Request::Header(std::string_view name) const {
  auto it = raw.find(boost::beast::string_view(name.data(), name.size()));
  if (it == raw.end()) return "";
  return std::string(it->value());
}

// The first pair whose decoded key matches decides: "a=1&b=x+y&b=z" gives "x y" for "b". A match
// without "=" or with a malformed value gives "", and later duplicates are not tried.
std::string Request::Query(std::string_view key) const {
  std::string_view q = rawQuery;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string k, v;
    // A malformed key drops just its own pair; `q` has already moved past it, so the loop still
    // ends.
    if (!PercentDecode(pair.substr(0, eq), k, true)) continue;
    if (k != key) continue;
    if (eq == std::string_view::npos) return "";
    if (!PercentDecode(pair.substr(eq + 1), v, true)) return "";
    return v;
  }
  return "";
}

bool Request::IsUpgrade() const { return boost::beast::websocket::is_upgrade(raw); }

// Replaces the first header of that name, whatever its case, and keeps its place and spelling.
// Plain and Json thus override an earlier Content-Type instead of adding a second.
void Response::SetHeader(std::string_view name, std::string value) {
  for (auto& [k, v] : headers) {
    if (EqualFold(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

std::string Response::GetHeader(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return v;
  return "";
}

void Response::Plain(int status_code) {
  Plain(status_code, std::string(ReasonPhrase(status_code)));
}

void Response::Plain(int status_code, std::string text) {
  status = status_code;
  SetHeader("Content-Type", "text/plain; charset=utf-8");
  body = std::move(text);
  ended = true;
}

void Response::Json(int status_code, std::string json_text) {
  status = status_code;
  SetHeader("Content-Type", "application/json");
  body = std::move(json_text);
  ended = true;
}

std::string_view ReasonPhrase(int status) {
  auto sv = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  return {sv.data(), sv.size()};
}

}  // namespace kelt::kelt_web_server::http
