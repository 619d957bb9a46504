// The web sign-in through the real routes and a page's websocket, with the real sign-in
// manager talking to a fake portal over HTTPS: the device code at once, the outcome told to
// the page, the status, and a sign-out that cancels a sign-in still waiting for approval.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "kelt_core/auth/auth_fixture.h"
#include "kelt_core/auth/keyring.h"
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

// Whatever the portal answers stays out of the pages: a failed sign-in reaches every page
// as one sentence, the page that never signed in as well.
TEST_F(WebSignIn, NoPageGetsWhatThePortalAnswered) {
  const std::string answer = "<html>\nPORTAL-PAGE " + std::string(8000, 'p') + "\n</html>";
  Script(ka::testing::kTokenPath, {{200, kDeviceCode}, {200, TokenBody("ACCESS-1", "REFRESH-1")}});
  Script(ka::testing::kUserInfoPath, {{500, answer}});
  RunningApp app(services);
  WsClient signing(app.Port(), "/ws/page-1");
  WsClient bystander(app.Port(), "/ws/page-2");
  ASSERT_EQ(Get(app.Port(), "/api/auth/sf/authorize-url").status, 200);
  for (WsClient* page : {&signing, &bystander}) {
    std::optional<json::Value> told;
    while (auto f = page->Read(std::chrono::seconds(10))) {
      EXPECT_EQ(f->data.find("PORTAL-PAGE"), std::string::npos) << f->data.substr(0, 300);
      json::Value m;
      ASSERT_FALSE(json::Parse(f->data, m)) << f->data;
      if (m["type"] == "auth_error") {
        told = m["data"];
        break;
      }
    }
    ASSERT_TRUE(told);
    EXPECT_EQ(json::Dump(*told),
              R"({"error":"Sign-in failed: the portal did not return the user's details."})");
  }
}

// With no keyring to keep a sign-in (no session bus, as on a build machine) the page learns so
// before its user approves anything, and how to sign in instead.
TEST_F(WebSignIn, WithoutAKeyringThePageIsToldHowToSignIn) {
  struct SavedEnv {
    std::vector<std::pair<std::string, std::optional<std::string>>> vars;
    SavedEnv() {
      for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* v = std::getenv(name);
        vars.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        ::unsetenv(name);
      }
    }
    ~SavedEnv() {
      for (auto& [name, v] : vars)
        if (v) ::setenv(name.c_str(), v->c_str(), 1);
    }
  } no_bus;
  ka::SetKeyring(ka::NewSecretServiceKeyring());
  Script(ka::testing::kTokenPath, {{200, kDeviceCode}});
  RunningApp app(services);
  Reply r = Get(app.Port(), "/api/auth/sf/authorize-url");
  EXPECT_EQ(r.status, 500) << r.body;
  json::Value reply;
  ASSERT_FALSE(json::Parse(r.body, reply)) << r.body;
  const std::string error = reply["error"].get<std::string>();
  EXPECT_EQ(error.rfind("the system keyring cannot be reached, so a sign-in cannot be kept: ", 0),
            0u)
      << error;
  const std::string hint =
      "\nTo sign in without a keyring, run 'kelt auth login --export-token' on a desktop and pass "
      "the token to kelt here with --token-file <path> or $KELT_SECURE_TOKEN";
  EXPECT_EQ(error.size() - error.rfind(hint), hint.size()) << error;
  EXPECT_TRUE(Events().empty()) << "no device code is asked for";
}

}  // namespace
}  // namespace kelt::testing::web
