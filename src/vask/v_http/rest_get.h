// The one HTTP GET through which the package-site documents are fetched.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"
#include "base/http.h"

namespace kelt::vask::v_http {

// The client headers of every metadata request. The header's feature level and the highest
// document feature level the readers accept are two different, fixed numbers.
inline constexpr const char* kClientVersionHeader = "x-vask-client-version";
inline constexpr const char* kClientVersion = "0.101.8";
inline constexpr const char* kClientFeatureLevelHeader = "x-vask-client-feature-level";
inline constexpr const char* kClientFeatureLevel = "1";
inline constexpr const char* kClientNameHeader = "x-vask-client-name";
inline constexpr const char* kClientName = "vask-go";

// Fetches `uri` (http or https only, redirects likewise) with its own client: TLS verified,
// no proxy, the client's stall rule and no total time-out, a reply of at most
// http::kDefaultBodyLimit. A status other than 200 gives "<status line> - <server message>".
// Reading over plain http prints a warning.
std::pair<std::string, Error> RestGet(const std::string& uri);

// A request with no deadline and the three client headers; the URL must parse.
std::pair<http::Request, Error> createHttpRequest(const std::string& method, const std::string& url,
                                                  std::string body);

// The error for a response whose status is not 200. `read_error` is set when its body could
// not be read whole; the error is then the status line alone.
Error createError(const http::Response& resp, const Error& read_error = Error());

// The server's message from an error body: a JSON VaskError, else the first <pre> block of
// an HTML page; an error when there is neither.
std::pair<std::string, Error> extractCleanError(const std::string& body);

}  // namespace kelt::vask::v_http
