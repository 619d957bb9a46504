#include "kelt_web_server/app/request_gate.h"

namespace kelt::kelt_web_server::app {

RequestGate::RequestGate(int port) {
  const std::string p = std::to_string(port);
  hosts_[0] = "127.0.0.1:" + p;
  hosts_[1] = "localhost:" + p;
  origins_[0] = "http://" + hosts_[0];
  origins_[1] = "http://" + hosts_[1];
}

bool RequestGate::Admits(const http::Request& req) const {
  const std::string host = http::Lower(req.Header("Host"));
  if (host != hosts_[0] && host != hosts_[1]) return false;
  // An Origin that is sent empty is no origin of this service's.
  if (req.raw.find("Origin") != req.raw.end()) {
    const std::string origin = http::Lower(req.Header("Origin"));
    if (origin != origins_[0] && origin != origins_[1]) return false;
  }
  // Any value other than cross-site passes here, same-site and none included.
  return !http::EqualFold(req.Header("Sec-Fetch-Site"), "cross-site");
}

}  // namespace kelt::kelt_web_server::app
