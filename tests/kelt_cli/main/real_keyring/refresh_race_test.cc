// The stored sign-in's refresh through the built program, with the tokens in the real Secret
// Service (run_with_keyring.sh) and a portal that accepts each refresh token once: two
// commands that refresh together stay signed in, and a sign-in the portal refuses is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "real_keyring/keyring_portal.h"
#include "support/rotating_tokens.h"

namespace kelt::testing {
namespace {

constexpr const char* kSignedIn =
    "{\"authenticated\":true,\"user_info\":{\"email\":\"ada@example.com\",\"first_name\":\"Ada\","
    "\"last_name\":\"Byron\",\"user_id\":\"005U\"}}\n";

class KeltRefresh : public KeyringPortalTest {
 protected:
  void SetUp() override {
    KeyringPortalTest::SetUp();
    if (IsSkipped()) return;
    // Refresh grants go to the rotating portal; the device flow answers as scripted.
    portal.Handle(
        "/services/oauth2/token", [this](const httplib::Request& req, httplib::Response& res) {
          if (req.body.find("grant_type=refresh_token") != std::string::npos) {
            if (!refresh_page) return tokens->Handle(req, res);
            res.status = 500;
            res.set_content("<html><body>Internal Server Error</body></html>", "text/html");
            return;
          }
          std::lock_guard l(mu);
          const Reply& r =
              req.body.find("response_type=device_code") != std::string::npos ? device : grant;
          res.status = r.status;
          res.set_content(r.body, "application/json");
        });
  }

  // The options of a started run: the stub opener first on PATH, the D-Bus session.
  KeltOptions Session() {
    KeltOptions opts = WithSession();
    const char* path = std::getenv("PATH");
    opts.env["PATH"] = bin + ":" + (path ? path : "/usr/bin:/bin");
    return opts;
  }

  std::string ToolDir() const { return TestHome() + "/.varnel/kelt"; }
  std::string AuthJson() const { return ToolDir() + "/auth.json"; }

  // Signs in with ACCESS-1 / REFRESH-1, then moves the token's issue time back so that 100 s
  // of its life are left: the next command refreshes it. Returns auth.json as it is then.
  std::string SignInNearTheEnd() {
    KeltResult r = RunSession({"auth", "login", "--no-open-browser"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    std::string text =
        std::regex_replace(ReadTestFile(AuthJson()), std::regex("\"issued_at\": [0-9]+"),
                           "\"issued_at\": " + std::to_string(now_ms - (7200 - 100) * 1000));
    WriteTestFile(AuthJson(), text);
    return text;
  }

  // A portal that has issued the refresh token `issued` only.
  std::unique_ptr<RotatingTokens> Rotating(const std::string& issued) {
    return std::make_unique<RotatingTokens>(
        issued, [this](const std::string& a, const std::string& r) { return TokenBody(a, r); });
  }

  std::unique_ptr<RotatingTokens> tokens = Rotating("REFRESH-1");
  std::atomic<bool> refresh_page{false};  // refresh grants get a server's error page
};

// Two commands find the token in its refresh window together (a build's parallel steps). The
// portal answers the first refresh only once the second has been sent or waits for auth.lock,
// and refuses the reused token only after the first refresh is saved.
TEST_F(KeltRefresh, TwoCommandsRefreshingTogetherStaySignedIn) {
  const std::string aged = SignInNearTheEnd();
  tokens->HoldForRace(ToolDir() + "/auth.lock", [&] { return ReadTestFile(AuthJson()) != aged; });
  KeltProcess first({"--json", "auth", "status"}, Session());
  KeltProcess second({"--json", "auth", "status"}, Session());
  bool ended = false;
  for (KeltProcess* p : {&first, &second}) {
    KeltResult r = p->WaitWithin(60, ended);
    EXPECT_TRUE(ended);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kSignedIn);
  }
  EXPECT_EQ(tokens->Sent(), std::vector<std::string>{"REFRESH-1"});
  EXPECT_EQ(tokens->Refused(), 0);

  // The next command finds the refreshed sign-in and has nothing to refresh.
  KeltResult r = RunSession({"--json", "auth", "status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kSignedIn);
  EXPECT_EQ(tokens->Sent().size(), 1u);
}

// A refresh token the portal refuses ends the sign-in, and the command that found out already
// answers as for somebody who never signed in. A portal that fails names its status.
TEST_F(KeltRefresh, RefusedSignInIsGoneAtOnce) {
  const std::string never = RunSession({"auth", "status"}).out;
  EXPECT_EQ(never, "Not authenticated\nRun 'kelt auth login' to authenticate\n");

  SignInNearTheEnd();
  // This portal has issued REFRESH-1 to nobody, so it refuses it.
  tokens = Rotating("REFRESH-0");
  KeltResult r = RunSession({"auth", "status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, never);
  EXPECT_EQ(tokens->Refused(), 1);
  EXPECT_FALSE(std::filesystem::exists(AuthJson()));
  r = RunSession({"--json", "auth", "status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"authenticated\":false}\n");

  // The restricted sources after a sign-in answer 401, and the refresh meets an error page.
  refresh_page = true;
  Answer(content, 401, R"([{"errorCode":"INVALID_SESSION_ID"}])");
  r = RunSession({"auth", "login", "--no-open-browser"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Warning: failed to fetch restricted manifest remotes: failed to fetch "
                       "user content access: failed to call userContentAccess: request returned "
                       "401 and refresh failed: failed to refresh token: token request failed: "
                       "status 500: failed to parse token response: invalid JSON: "),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace kelt::testing
