// The request gate: which requests the service lets in. Any page the user opens can reach
// 127.0.0.1, so only a request addressed to this service (its Host is 127.0.0.1:<port> or
// localhost:<port>, which also refuses a name rebound to the loopback address) and, when it
// says where it comes from, coming from the service's own page is let in: an Origin must be
// the service's own, and a fetch the browser marks cross-site is refused.
#pragma once

#include <string>

#include "kelt_web_server/http/message.h"

namespace kelt::kelt_web_server::app {

class RequestGate {
 public:
  // The gate of the service listening on `port`.
  explicit RequestGate(int port);

  // Whether `req` may go on to the rest of the chain; a request it refuses is answered 403.
  bool Admits(const http::Request& req) const;

 private:
  std::string hosts_[2];    // "127.0.0.1:<port>", "localhost:<port>"
  std::string origins_[2];  // the same behind "http://"
};

}  // namespace kelt::kelt_web_server::app
