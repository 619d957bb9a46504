// The web sign-in: the device code is handed out at once, and a background task finishes
// the sign-in and tells every page over the websocket. A failure reaches the pages as one
// short sentence; what the portal answered stays in the daemon's log (an excerpt of it).
//
// Each sign-in started gets a generation number; one that ends after a newer one has
// succeeded is stale: it stores nothing and tells no page (its token would replace the
// newer sign-in, and its message would contradict it). A sign-out cancels every sign-in
// still pending: its polling stops and nothing it gets afterwards is stored or told.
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
  std::function<Error()> checkKeyring;            // empty: CheckKeyring of the token store
};

class Service : public AuthServiceAPI {
 public:
  explicit Service(Options options);
  ~Service() override;  // waits for the background sign-ins

  std::pair<presenter::AuthStatusResponse, Error> CheckAuthStatus() override;
  std::pair<presenter::DeviceCodeResponse, Error> FetchDeviceCode() override;
  Error Logout() override;

 private:
  void handleDeviceCodeAuth(kelt_core::auth::DeviceCodeResponse dc, uint64_t generation,
                            std::shared_ptr<std::atomic<bool>> cancelled);
  void cancelPending();  // with mu_ held

  Options o_;
  std::mutex mu_;  // guards the generations and the store writes of the background sign-ins
  uint64_t started_ = 0;
  uint64_t newestSucceeded_ = 0;
  uint64_t cancelledThrough_ = 0;  // sign-ins up to this generation were cancelled
  std::vector<std::shared_ptr<std::atomic<bool>>> pending_;
  std::mutex tasks_mu_;
  std::vector<std::thread> tasks_;
};

}  // namespace kelt::kelt_web_server::service::auth
