// The real web application on a free loopback port, served by a thread of the test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <thread>

#include "kelt_web_server/app/app.h"
#include "kelt_web_server/http/server.h"

namespace kelt::testing::web {

// Serves an App on a loopback port from a background thread for as long as the object lives. The
// port is obtained first because the App is built with it. A serving error is reported as a test
// failure, while a failed Listen throws.
class RunningApp {
 public:
  explicit RunningApp(const kelt::kelt_web_server::app::Services& services,
                      kelt::kelt_web_server::http::ServerOptions options = {}) {
    auto [fd, port, err] = kelt::kelt_web_server::http::Listen("127.0.0.1", 0);
    if (err) throw std::runtime_error(err.Message());
    port_ = port;
    app_ = std::make_unique<kelt::kelt_web_server::app::App>(port, services, options);
    thread_ = std::thread([this, fd = fd] {
      if (Error e = app_->Serve(fd)) ADD_FAILURE() << "serving: " << e.Message();
    });
  }
  ~RunningApp() {
    // Shutdown comes before the join, which waits for Serve to return; the App is freed last
    // because the thread uses it.
    app_->Shutdown();
    thread_.join();
    app_.reset();
  }
  int Port() const { return port_; }
  kelt::kelt_web_server::app::App& App() { return *app_; }

 private:
  int port_ = 0;
  std::unique_ptr<kelt::kelt_web_server::app::App> app_;
  std::thread thread_;
};

}  // namespace kelt::testing::web
