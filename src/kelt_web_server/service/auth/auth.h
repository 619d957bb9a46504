// The web sign-in: the device code is handed out at once, and a background task finishes
// the sign-in and tells every page over the websocket.
//
// Each sign-in started gets a generation number; one that ends after a newer one has
// succeeded is stale: it stores nothing and tells no page (its token would replace the
// newer sign-in, and its message would contradict it).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kelt_core/auth/manager.h"
#include "kelt_web_server/hub/hub.h"
#include "kelt_web_server/service/api/api.h"

namespace kelt::kelt_web_server::service::auth {

struct Options {
  std::shared_ptr<kelt_core::auth::AuthAPI> auth;  // empty: the shared manager
  hub::SendFn send;
  std::function<Error()> fetchUserContentAccess;  // empty: FetchAndSaveUserContentAccess
  std::function<Error()> clearEngineAuth;         // empty: ClearAllEngineAuth of a new Core
};

class Service : public AuthServiceAPI {
 public:
  explicit Service(Options options);
  ~Service() override;  // waits for the background sign-ins

  std::pair<presenter::AuthStatusResponse, Error> CheckAuthStatus() override;
  std::pair<presenter::DeviceCodeResponse, Error> FetchDeviceCode() override;
  Error Logout() override;

 private:
  void handleDeviceCodeAuth(kelt_core::auth::DeviceCodeResponse dc, uint64_t generation);

  Options o_;
  std::mutex mu_;  // guards the generations and the store writes of the background sign-ins
  uint64_t started_ = 0;
  uint64_t newestSucceeded_ = 0;
  std::mutex tasks_mu_;
  std::vector<std::thread> tasks_;
};

}  // namespace kelt::kelt_web_server::service::auth
