// The web sign-in through the real routes and a page's websocket, with the real sign-in
// manager talking to a fake portal over HTTPS: the device code at once, the outcome told to
// the page, the status, and a sign-out that cancels a sign-in still waiting for approval.
#include <gtest/gtest.h>

#include <thread>

#include "kelt_core/auth/auth_fixture.h"
#include "kelt_web_server/client/client.h"
#include "kelt_web_server/client/harness.h"
#include "kelt_web_server/service/auth/auth.h"
#include "kelt_web_server/service/distraction/distraction.h"
#include "kelt_web_server/service/fake_core.h"
#include "kelt_web_server/service/install/install.h"

namespace kelt::testing::web {
namespace {

namespace ws = kelt::kelt_web_server;
namespace ka = kelt::kelt_core::auth;

constexpr const char* kDeviceCode =
    R"({"user_code":"WXYZ-1234","device_code":"DEVICE-9","interval":1,)"
    R"("verification_uri":"https://portal.test/setup/connect","expires_in":600})";
constexpr const char* kPending = R"({"error":"authorization_pending"})";

class WebSignIn : public ka::testing::AuthTest {
 protected:
  void SetUp() override {
    AuthTest::SetUp();
    // Polls a little apart, as a real interval keeps them, so a pending sign-in does not spin.
    ka::sleepFn = [](std::chrono::milliseconds) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    services.install = InstallServiceOver(std::make_shared<FakeCore>());
    services.distraction = [] {
      return std::make_shared<ws::service::distraction::Service>(std::make_shared<FakeAssets>());
    };
    services.auth = [this](ws::hub::SendFn send) {
      ws::service::auth::Options o;
      o.auth = ka::DefaultManager();
      o.send = send;
      o.clearEngineAuth = [this] {
        ++engineSignOuts;
        return Error();
      };
      return std::make_shared<ws::service::auth::Service>(std::move(o));
    };
  }

  int Polls() {
    int n = 0;
    for (const auto& e : Events()) n += e == std::string("POST ") + ka::testing::kTokenPath;
    return n - 1;  // the first asked for the device code
  }

  // The types of the frames the page gets within `wait`, up to the first of type `until`.
  static std::vector<std::string> Frames(WsClient& page, const std::string& until,
                                         std::chrono::milliseconds wait) {
    std::vector<std::string> types;
    while (auto f = page.Read(wait)) {
      json::Value m;
      EXPECT_FALSE(json::Parse(f->data, m)) << f->data;
      types.push_back(m["type"].get<std::string>());
      if (types.back() == until) break;
    }
    return types;
  }

  ws::app::Services services;
  std::atomic<int> engineSignOuts{0};
};

TEST_F(WebSignIn, DeviceCodeAtOnceThenThePageHearsTheOutcome) {
  Script(ka::testing::kTokenPath, {{200, kDeviceCode},
                                   {400, kPending},
                                   {400, kPending},
                                   {200, TokenBody("ACCESS-1", "REFRESH-1")}});
  Script(ka::testing::kUserInfoPath, {{200, kUserBody}});
  RunningApp app(services);
  WsClient page(app.Port(), "/ws/page-1");

  Reply r = Get(app.Port(), "/api/auth/sf/authorize-url");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            R"({"data":{"user_code":"WXYZ-1234","verification_uri":"https://portal.test/setup/)"
            R"(connect?user_code=WXYZ-1234"},"error":null,"status":true})");

  std::vector<std::string> types = Frames(page, "auth_success", std::chrono::seconds(10));
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.back(), "auth_success");
  EXPECT_EQ(Polls(), 3);

  r = Get(app.Port(), "/api/auth/status");
  EXPECT_EQ(r.status, 200);
  json::Value st;
  ASSERT_FALSE(json::Parse(r.body, st)) << r.body;
  EXPECT_EQ(st["data"]["authenticated"], true) << r.body;
  EXPECT_EQ(st["data"]["user_info"]["email"], "ada@example.com");
  ka::testing::ExpectNoSecret(r.body);

  r = Request(app.Port(), "POST", "/api/auth/logout");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(engineSignOuts, 1);
  r = Get(app.Port(), "/api/auth/status");
  EXPECT_EQ(r.body, R"({"data":{"authenticated":false},"error":null,"status":true})");
}

TEST_F(WebSignIn, SignOutCancelsASignInWaitingForApproval) {
  Script(ka::testing::kTokenPath, {{200, kDeviceCode}, {400, kPending}}, /*repeat_last=*/true);
  Script(ka::testing::kUserInfoPath, {{200, kUserBody}});
  RunningApp app(services);
  WsClient page(app.Port(), "/ws/page-1");
  ASSERT_EQ(Get(app.Port(), "/api/auth/sf/authorize-url").status, 200);
  for (int i = 0; i < 2000 && Polls() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GE(Polls(), 2);

  ASSERT_EQ(Request(app.Port(), "POST", "/api/auth/logout").status, 200);
  // The user approves after all: the cancelled sign-in must neither store nor announce it.
  Script(ka::testing::kTokenPath, {{200, TokenBody("ACCESS-2", "REFRESH-2")}}, true);
  const int polls = Polls();
  std::vector<std::string> types = Frames(page, "auth_success", std::chrono::milliseconds(500));
  EXPECT_EQ(types, std::vector<std::string>{"remotes_updated"});  // the sign-out's only
  EXPECT_LE(Polls(), polls + 1);  // at most the poll under way when the sign-out came
  EXPECT_EQ(keyring->Entry("refresh_token"), "<none>");
  EXPECT_EQ(Get(app.Port(), "/api/auth/status").body,
            R"({"data":{"authenticated":false},"error":null,"status":true})");
}

}  // namespace
}  // namespace kelt::testing::web
