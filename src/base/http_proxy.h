// The proxy that the environment names for a request, as curl and a platform's default HTTP
// client pick it: HTTPS_PROXY, else https_proxy, for https; HTTP_PROXY, else http_proxy, for
// http; a value without a scheme is an http proxy; hosts in NO_PROXY / no_proxy and loopback
// hosts never proxied.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"

namespace kelt::http {

// The proxy URL for a request to `target` ("" for none). A proxy value that is not a URL
// gives an error naming the variable, never the value (it may carry a password).
std::pair<std::string, Error> ProxyFromEnvironment(const std::string& target);

// The proxy of https requests as the environment names it, read as ProxyFromEnvironment
// reads it but for no particular host (NO_PROXY is left to the request): the URL ("" for
// none) and the variable it came from. A value that is no proxy URL gives an error naming
// the variable, never the value.
struct EnvironmentProxy {
  std::string url;
  std::string variable;
};
std::pair<EnvironmentProxy, Error> HttpsProxyFromEnvironment();

// Whether NO_PROXY (else no_proxy) names the host of `target`, so that it is reached
// directly even by a request that names a proxy.
bool NoProxyExempts(const std::string& target);

// True for "localhost", names below ".localhost" and loopback addresses (any letter case).
bool IsLoopbackHost(const std::string& host);

}  // namespace kelt::http
