/*
 * Picks a proxy from environment variables by the scheme of the target URL, then drops it when the
 * host is loopback or on the exemption list. The variable's name travels with its value, so that a
 * value which fails the check can be reported by name alone. Nothing is cached: each call reads
 * the environment again. Hosts and list entries are put in lower case before they are compared, as
 * the comparison itself is exact.
 */
#include "base/http_proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>

#include "base/format.h"
#include "base/text.h"
#include "base/url.h"

namespace kelt::http {

namespace {

// The first of the two variables that is set and not empty, with its name.
std::pair<std::string, std::string> Getenv(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v && *v) return {name, v};
  }
  return {"", ""};
}

std::string Trim(std::string s) {
  while (!s.empty() && s.front() == ' ') s.erase(s.begin());
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// "*", an exact host, or a domain suffix (".example.com" or "example.com"), with or without
// a port.
bool Exempt(const std::string& host, const std::string& host_port) {
  std::string list = AsciiLower(Getenv("NO_PROXY", "no_proxy").second);
  size_t start = 0;
  // With no comma left, end is the list's size and start moves one past it, which ends the loop;
  // an empty list gives one empty entry, skipped below.
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::string entry = Trim(list.substr(start, end - start));
    start = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // An entry with a port, such as "example.com:8080", is held against host and port, so it
    // exempts that port alone.
    const std::string& subject =
        entry.find(':') != std::string::npos && entry.find(']') == std::string::npos ? host_port
                                                                                     : host;
    // Without its dot, ".example.com" also matches "example.com" itself. The dot put back for the
    // suffix test keeps "notexample.com" from matching.
    if (entry.front() == '.') entry.erase(entry.begin());
    if (subject == entry || subject.ends_with("." + entry)) return true;
  }
  return false;
}

// The proxy URL that `value` of `variable` names, "http://" added when it has no scheme.
std::pair<EnvironmentProxy, Error> ProxyValue(const std::string& variable, std::string value) {
  if (value.empty()) return {{}, Error()};
  if (value.find("://") == std::string::npos) value = "http://" + value;
  auto [p, perr] = url::Parse(value);
  static const char* const kSchemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
  const bool known =
      !perr && std::find(std::begin(kSchemes), std::end(kSchemes), p.scheme) != std::end(kSchemes);
  if (!known || p.Hostname().empty()) return {{}, Errorf("invalid proxy address in %s", variable)};
  return {{value, variable}, Error()};
}

}  // namespace

std::pair<EnvironmentProxy, Error> HttpsProxyFromEnvironment() {
  auto [name, value] = Getenv("HTTPS_PROXY", "https_proxy");
  return ProxyValue(name, value);
}

std::pair<std::string, Error> ProxyFromEnvironment(const std::string& target) {
  auto [u, err] = url::Parse(target);
  if (err) return {"", Error()};  // the request itself reports its URL
  // Stays empty for a scheme other than http and https, which then gets no proxy.
  std::pair<std::string, std::string> var;
  if (u.scheme == "https") {
    var = Getenv("HTTPS_PROXY", "https_proxy");
  } else if (u.scheme == "http") {
    var = Getenv("HTTP_PROXY", "http_proxy");
  }
  if (var.second.empty()) return {"", Error()};
  const std::string host = AsciiLower(u.Hostname());
  // Tested before the proxy value is checked, so a malformed value can't fail a request that goes
  // direct.
  if (host.empty() || IsLoopbackHost(host) || Exempt(host, AsciiLower(u.host)))
    return {"", Error()};
  auto [proxy, perr] = ProxyValue(var.first, var.second);
  return {proxy.url, perr};
}

bool NoProxyExempts(const std::string& target) {
  auto [u, err] = url::Parse(target);
  // A target that does not parse counts as not exempt. Loopback hosts get no special treatment
  // here, unlike in ProxyFromEnvironment.
  return !err && Exempt(AsciiLower(u.Hostname()), AsciiLower(u.host));
}

bool IsLoopbackHost(const std::string& host) {
  const std::string h = AsciiLower(host);
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

}  // namespace kelt::http
