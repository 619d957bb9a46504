// Refreshes that meet: at a portal that accepts each refresh token once, a refresh must never
// send a token another refresh already used, nor delete a sign-in it did not refuse.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <regex>
#include <thread>

#include "auth_fixture.h"
#include "base/fs.h"
#include "support/rotating_tokens.h"

namespace kelt::kelt_core::auth::testing {
namespace {

using kelt::testing::ReadTestFile;
using kelt::testing::RotatingTokens;
using kelt::testing::WriteTestFile;
using AuthRefreshRace = AuthTest;

constexpr int64_t kLifeMs = 7200 * 1000;

class AuthRefreshRotating : public AuthTest {
 protected:
  void SetUp() override {
    AuthTest::SetUp();
    portal.Handle(kTokenPath, [this](const httplib::Request& req, httplib::Response& res) {
      tokens->Handle(req, res);
    });
  }

  // A portal that has issued only REFRESH-1 (between cases: no request is out then).
  void NewPortalTokens() {
    tokens = std::make_unique<RotatingTokens>(
        "REFRESH-1",
        [this](const std::string& a, const std::string& r) { return TokenBody(a, r); });
  }

  // auth.json with its issue time replaced, as another process's save leaves it.
  void SetStoredIssuedAt(int64_t ms) {
    std::string text = ReadTestFile(AuthFile());
    text = std::regex_replace(text, std::regex("\"issued_at\": [0-9]+"),
                              "\"issued_at\": " + std::to_string(ms));
    WriteTestFile(AuthFile(), text);
  }

  std::unique_ptr<RotatingTokens> tokens = std::make_unique<RotatingTokens>(
      "REFRESH-1", [this](const std::string& a, const std::string& r) { return TokenBody(a, r); });
};

// Two callers find the token in its refresh window together. The first refresh is answered
// only once the second has been sent or waits for auth.lock, and the refusal of a reused
// token only once the first refresh is saved: the order in which a portal that rotates its
// tokens signs the user out.
TEST_F(AuthRefreshRotating, TwoCallersInTheRefreshWindowSendOneRefresh) {
  StoreSignIn("ACCESS-1", "REFRESH-1", NowMillis() - kLifeMs + 100000);
  const std::string saved_issue = "\"issued_at\": " + std::to_string(NowMillis()) + ",";
  tokens->HoldForRace(ToolDir() + "/auth.lock", [&] {
    return fs::PathExists(AuthFile()) &&
           ReadTestFile(AuthFile()).find(saved_issue) != std::string::npos;
  });
  std::pair<std::string, Error> got[2];
  std::thread callers[2];
  for (int i = 0; i < 2; ++i) callers[i] = std::thread([&, i] { got[i] = GetAccessToken(); });
  for (auto& t : callers) t.join();

  for (const auto& [token, err] : got) {
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(token, "ACCESS-2");
  }
  EXPECT_EQ(tokens->Sent(), std::vector<std::string>{"REFRESH-1"});
  EXPECT_EQ(tokens->Refused(), 0);
  EXPECT_EQ(keyring->Entry("access_token"), "ACCESS-2");
  EXPECT_EQ(keyring->Entry("refresh_token"), "REFRESH-2");
  auto [st, serr] = CheckAuthStatus();
  EXPECT_TRUE(st.Authenticated);
  ASSERT_TRUE(st.UserInfo);
  EXPECT_EQ(st.UserInfo->Email, "ada@example.com");
}

// What a process loaded may be old by the time it refreshes: another process has refreshed
// or signed out since. The store as it is once auth.lock is held decides.
TEST_F(AuthRefreshRotating, TheStoreAsItIsUnderTheLockDecides) {
  struct Case {
    std::string name;
    std::function<void()> other_process;
    Error want;
    std::string access;  // the token handed out afterwards
    std::vector<std::string> sent;
  };
  std::vector<Case> cases = {
      {"refreshed meanwhile",
       [&] {
         (void)keyring->Set(kKeyringService, kKeyringAccessToken, "ACCESS-7");
         (void)keyring->Set(kKeyringService, kKeyringRefreshToken, "REFRESH-7");
         SetStoredIssuedAt(NowMillis());
       },
       Error(),
       "ACCESS-7",
       {}},
      {"refreshed meanwhile, and that token is old too",
       [&] {
         (void)keyring->Set(kKeyringService, kKeyringAccessToken, "ACCESS-7");
         SetStoredIssuedAt(NowMillis() - kLifeMs);
       },
       Error(),
       "ACCESS-2",
       {"REFRESH-1"}},
      {"signed out meanwhile",
       [&] {
         (void)keyring->Delete(kKeyringService, kKeyringAccessToken);
         (void)keyring->Delete(kKeyringService, kKeyringRefreshToken);
         ::unlink(AuthFile().c_str());
       },
       ErrNoRefreshToken(),
       "",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    internal::ResetState();
    NewPortalTokens();
    StoreSignIn("ACCESS-1", "REFRESH-1", NowMillis() - kLifeMs + 100000);
    ASSERT_TRUE(GetAuth().first) << "this process's view, now cached";
    c.other_process();

    Error err = RefreshAccessToken();
    EXPECT_TRUE(c.want ? err.SameIdentity(c.want) : !err) << err.Message();
    EXPECT_EQ(tokens->Sent(), c.sent);
    auto [token, terr] = GetAccessToken();
    EXPECT_FALSE(terr) << terr.Message();
    EXPECT_EQ(token, c.access);
    EXPECT_EQ(fs::PathExists(AuthFile()), !c.access.empty()) << "nothing brought back";
  }
}

// A refusal deletes the sign-in only while the refused token is the stored one; one saved
// while the refresh was out (by a writer that did not wait for the lock) stays.
TEST_F(AuthRefreshRace, RefusalKeepsASignInStoredSince) {
  StoreSignIn("ACCESS-1", "REFRESH-1", NowMillis() - kLifeMs + 100000);
  portal.Handle(kTokenPath, [this](const httplib::Request&, httplib::Response& res) {
    (void)keyring->Set(kKeyringService, kKeyringAccessToken, "ACCESS-9");
    (void)keyring->Set(kKeyringService, kKeyringRefreshToken, "REFRESH-9");
    res.status = 400;
    res.set_content(R"({"error":"invalid_grant","error_description":"token reused"})",
                    "application/json");
  });
  Error err = RefreshAccessToken();
  EXPECT_EQ(err.Message(),
            "failed to refresh token: token request failed: status 400, error \"invalid_grant\": "
            "token reused");
  EXPECT_TRUE(fs::PathExists(AuthFile()));
  EXPECT_EQ(keyring->Entry("access_token"), "ACCESS-9");
  EXPECT_EQ(keyring->Entry("refresh_token"), "REFRESH-9");
}

// The lock is held across a request to the portal, so no other account may open it: a
// stranger's flock would keep every sign-in operation waiting. One left readable by others
// is narrowed; the file itself stays (a flock file is never removed).
TEST_F(AuthRefreshRace, LockFileOpensOnlyForItsOwner) {
  const std::string lock = ToolDir() + "/auth.lock";
  auto mode = [&] {
    struct stat st {};
    return ::stat(lock.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  };
  StoreSignIn();
  EXPECT_EQ(mode(), 0600);
  ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
  ASSERT_FALSE(DeleteAuth());
  EXPECT_EQ(mode(), 0600);
}

}  // namespace
}  // namespace kelt::kelt_core::auth::testing
