// The one HTTP client of the system, over libcurl.
//
// TLS certificates are always verified (SSL_CERT_FILE and SSL_CERT_DIR, when set, are the CA
// bundle and folder); only the protocols a request allows are spoken, for redirects too, and
// no redirect steps down from https to plain http; no proxy is used unless the request names
// one (libcurl would otherwise read the proxy variables of the environment); an answer in a
// Content-Encoding is refused (none is asked for); a request can be cancelled.
//
// No message shows a URL's user information, query or fragment, nor a password of the
// request or its proxy, whatever text libcurl composed. A GET or HEAD that fails on a kept
// connection before any byte of its answer came is sent once more, at once, on a fresh one:
// a connection left idle may have died without a word.
//
// No request ends on its total time, but none waits for ever either: the connection must be
// made within the connect limit, and after that a transfer that has moved fewer bytes a second
// than the floor (headers and body, either way) over the window that ends now is a stall: a
// site that goes silent is stalled one window after its last byte. Both end the request with
// an error that names the host and wraps ErrTimedOut (a stall ErrStalled too).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kelt::http {

struct Patience {
  std::chrono::milliseconds connect{30000};
  std::chrono::milliseconds window{30000};
  int64_t floor = 10;  // bytes a second
};
// The patience of every request (30 s to connect, then 10 bytes a second over 30 s); tests
// replace it with shorter times.
extern std::function<Patience()> patience;
// The clock the stall watch reads; tests step it by hand.
extern std::function<std::chrono::steady_clock::time_point()> stallClock;

// Wrapped by the error of a request that could not connect in time or stalled.
const Error& ErrTimedOut();
// Wrapped by the error of a request that stalled ("no data for 30s", or "less than 10 bytes/s
// for 30s" when a trickle came); it wraps ErrTimedOut.
const Error& ErrStalled();
// Wrapped by the error of a stall in which nothing moved at all ("no data for 30s"); it wraps
// ErrStalled.
const Error& ErrSilent();

// The bound of a reply collected into Response::body unless the request sets another.
inline constexpr int64_t kDefaultBodyLimit = int64_t{64} << 20;

enum class Protocols { kHttpAndHttps, kHttpsOnly };

struct Request {
  static Request Get(std::string url, Protocols protocols = Protocols::kHttpAndHttps) {
    Request r;
    r.url = std::move(url);
    r.protocols = protocols;
    return r;
  }

  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Protocols protocols = Protocols::kHttpAndHttps;
  bool follow_redirects = true;
  // "" = none. Its user and password go to libcurl apart from the URL, so none of its texts
  // can show them.
  std::string proxy;
  // Skips the check of the server's certificate: only for a download whose options ask so.
  bool insecure_skip_verify = false;
  // A body collected into Response::body that grows past this many bytes ends the request
  // with an error naming the host and the bound (0: no bound). A body taken by on_data has
  // none here: its taker decides.
  int64_t body_limit = kDefaultBodyLimit;
  // Polled while the transfer runs; true stops it with ErrCancelled.
  std::function<bool()> cancelled;
  // Receives the body as it arrives instead of collecting it; an error stops the transfer
  // and is returned. Called only for the final response (after redirects).
  std::function<Error(std::string_view chunk)> on_data;
  // Called once the final response's headers are in; an error stops the transfer.
  std::function<Error(int status, const std::multimap<std::string, std::string>& headers)>
      on_headers;
};

struct Response {
  int status = 0;
  std::string reason;                               // from the status line, else the standard text
  std::string status_line;                          // "404 Not Found", as Go's resp.Status
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;                                 // empty when on_data took it
  int curl_code = 0;                                // libcurl's result (0 on success)
  std::string effective_url;

  std::string Header(std::string_view name) const;
};

// Sends the request. A transport failure gives an error in Go's form
// `<Method> "<url>": <reason>` (the URL without user information, query and fragment) with
// curl_code set; a refused redirect names its target, a proxy's failure the proxy. The
// status of a response is never an error here.
std::pair<Response, Error> Do(const Request& req);

// The standard reason phrase of a status code ("" for an unknown one).
std::string StatusText(int status);

}  // namespace kelt::http
