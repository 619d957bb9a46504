// The proxy that the environment names for a request, as a platform's default HTTP client
// picks it: HTTPS_PROXY / https_proxy for https, HTTP_PROXY / http_proxy for http, hosts in
// NO_PROXY / no_proxy and loopback hosts never proxied.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"

namespace kelt::http {

// The proxy URL for a request to `target` ("" for none). A proxy value that is not a URL
// gives an error naming the variable, never the value (it may carry a password).
std::pair<std::string, Error> ProxyFromEnvironment(const std::string& target);

// True for "localhost", names below ".localhost" and loopback addresses (any letter case).
bool IsLoopbackHost(const std::string& host);

}  // namespace kelt::http
