// The web application: one request chain in front of the routes.
//
//   1. Only requests addressed to this service and coming from its own page (RequestGate).
//   2. No cross-origin permission is ever granted.
//   3. "/ws" and below: a request that is not a websocket upgrade gets 426.
//   4. GET /ws/:id: the websocket of the page with that client id.
//   5. The embedded page files (GET and HEAD).
//   6. The page fallback, so that a reload of one of the page's own paths gets the page.
//   7. The routes under "/api".
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "kelt_web_server/app/request_gate.h"
#include "kelt_web_server/http/router.h"
#include "kelt_web_server/http/server.h"
#include "kelt_web_server/hub/hub.h"
#include "kelt_web_server/service/api/api.h"

namespace kelt::kelt_web_server::app {

inline constexpr const char* kAppName = "KELT Web Server";

struct Services {
  // Made in this order once the hub exists; each gets the hub's sender.
  std::function<std::shared_ptr<service::InstallServiceAPI>(hub::SendFn)> install;
  std::function<std::shared_ptr<service::DistractionServiceAPI>()> distraction;
  std::function<std::shared_ptr<service::AuthServiceAPI>(hub::SendFn)> auth;
};

class App {
 public:
  // `port` is the port the service listens on (the request gate's checks use it).
  App(int port, const Services& services, http::ServerOptions options = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Serves on the listening socket until Shutdown or an accept failure.
  Error Serve(int listen_fd);
  void Shutdown();

  hub::Service& Hub() { return *hub_; }
  int Port() const { return port_; }
  // The whole chain for one request.
  void Handle(http::Request& req, http::Response& res);

 private:
  void EmbeddedFiles(const http::Request& req, http::Response& res) const;
  void PageFallback(const http::Request& req, http::Response& res) const;
  void InstallRouter();
  void DistractionRouter();
  void AuthRouter();

  int port_;
  RequestGate gate_;
  std::unique_ptr<http::Server> server_;
  std::shared_ptr<hub::Service> hub_;
  std::shared_ptr<service::InstallServiceAPI> install_;
  std::shared_ptr<service::DistractionServiceAPI> distraction_;
  std::shared_ptr<service::AuthServiceAPI> auth_;
  http::Router router_;
};

}  // namespace kelt::kelt_web_server::app
