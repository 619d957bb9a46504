/*
 * Builds and sends the HTTP requests of the sign-in, and prepares the texts around them: form
 * bodies, query strings and error messages. NewRequest checks the address before it picks
 * protocols and a proxy, so a request must be sent only when its error is empty. Send then
 * performs it and words a failure by how far the exchange got. The last two functions limit what a
 * reply may leave in a message.
 */
#include "kelt_core/auth/transport.h"

#include <arpa/inet.h>

#include <vector>

#include "base/format.h"
#include "base/http_proxy.h"
#include "base/url.h"
#include "base/utf8.h"

namespace kelt::kelt_core::auth::internal {

namespace {

std::string Lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Works on unsigned bytes, so that c >> 4 stays within the hex table for bytes from 0x80 up. "a
// b&c" becomes "a+b%26c".
std::string QueryEscape(const std::string& s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::pair<http::Request, Error> NewRequest(const std::string& method, const std::string& raw_url) {
  http::Request req;
  req.method = method;
  req.url = raw_url;
  auto [u, err] = url::Parse(raw_url);
  if (err) return {req, err};
  const std::string host = Lower(u.Hostname());
  const bool loopback = http::IsLoopbackHost(host);
  // Plain http passes only together with a loopback host. The message shows the redacted address,
  // as the URL itself may hold a password.
  if (u.scheme != "https" && !(u.scheme == "http" && loopback))
    return {req, Errorf("refusing to send credentials to %q: the portal URL must use https",
                        u.Redacted())};
  if (host.empty()) return {req, Errorf("invalid portal URL %q: no host", u.Redacted())};
  req.protocols =
      u.scheme == "https" ? http::Protocols::kHttpsOnly : http::Protocols::kHttpAndHttps;
  auto [proxy, perr] = http::ProxyFromEnvironment(raw_url);
  if (perr) return {req, perr};
  req.proxy = proxy;
  return {req, Error()};
}

std::pair<http::Response, Error> Send(const http::Request& req, const char* no_answer,
                                      const char* broken_body) {
  auto [resp, err] = http::Do(req);
  // A status of 0 means that no answer began. The response is returned beside the error, so
  // callers can still read the status of a broken reply.
  if (err) err = Errorf(resp.status == 0 ? no_answer : broken_body, err);
  return {std::move(resp), err};
}

std::string EncodeForm(const std::map<std::string, std::string>& form) {
  std::string out;
  for (const auto& [k, v] : form) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

std::string SetQueryParam(const std::string& raw_query, const std::string& key,
                          const std::string& value) {
  auto unescape = [](std::string t, std::string& out) {
    // "+" must become a space before the percent decoding; done afterwards, a real plus sent as
    // "%2B" would turn into a space as well.
    for (auto& c : t)
      if (c == '+') c = ' ';
    auto [v, err] = url::Unescape(t);
    out = v;
    return !err;
  };
  std::map<std::string, std::vector<std::string>> values;
  size_t start = 0;
  while (start <= raw_query.size() && !raw_query.empty()) {
    size_t end = raw_query.find('&', start);
    if (end == std::string::npos) end = raw_query.size();
    std::string pair = raw_query.substr(start, end - start);
    start = end + 1;
    // A pair with a semicolon is dropped whole, not split there.
    if (pair.empty() || pair.find(';') != std::string::npos) continue;
    size_t eq = pair.find('=');
    std::string k, v;
    if (!unescape(pair.substr(0, eq), k)) continue;
    // A name without "=" is kept with an empty value, and so is written back as "name=".
    if (eq != std::string::npos && !unescape(pair.substr(eq + 1), v)) continue;
    values[k].push_back(v);
  }
  // Replaces every earlier value: "b=2&a=1&a=5" with key a and value 9 ends as "a=9&b=2".
  values[key] = {value};
  std::string out;
  for (const auto& [k, vs] : values) {
    for (const auto& v : vs) {
      if (!out.empty()) out += '&';
      out += QueryEscape(k) + "=" + QueryEscape(v);
    }
  }
  return out;
}

Error ScrubParseError(const Error& err) {
  if (!err) return err;
  std::string m = err.Message();
  size_t pos = m.find("last read: ");
  if (pos == std::string::npos) return err;
  // The quoted input runs to an end that a token can imitate ("; " or "'" inside it), so
  // everything from it on goes.
  m.erase(pos);
  while (!m.empty() && (m.back() == ' ' || m.back() == ';')) m.pop_back();
  return Error::New(m);
}

std::string BodyExcerpt(std::string_view body) {
  std::string line = utf8::TruncateRunes(body, kBodyExcerptRunes);
  // The length is taken before Sanitize, which may change it; the count of left-out bytes must
  // refer to the body as received.
  const size_t kept = line.size();
  line = utf8::Sanitize(line);
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  if (kept < body.size()) line += Sprintf(" ... [%d more bytes]", body.size() - kept);
  return line;
}

}  // namespace kelt::kelt_core::auth::internal
