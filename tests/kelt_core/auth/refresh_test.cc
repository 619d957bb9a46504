#include <gtest/gtest.h>

#include "auth_fixture.h"
#include "base/fs.h"

namespace kelt::kelt_core::auth::testing {
namespace {

using kelt::testing::ReadTestFile;
using AuthRefresh = AuthTest;

constexpr int64_t kLifeMs = 7200 * 1000;

TEST_F(AuthRefresh, RefreshesOnlyWithin300SecondsOfTheEnd) {
  struct Case {
    int64_t left_ms;  // token life left when the check runs
    bool refreshes;
  };
  std::vector<Case> cases = {
      {301000, false}, {300001, false}, {300000, true}, {1, true}, {-3600000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE("left " + std::to_string(c.left_ms) + " ms");
    internal::ResetState();
    const int before = portal.Count(kTokenPath);
    StoreSignIn("ACCESS-1", "REFRESH-1", NowMillis() - kLifeMs + c.left_ms);
    script.clear();
    // The portal keeps the refresh token as it is and sends no new one.
    Script(kTokenPath, {{200, TokenBody("ACCESS-2", "")}});
    ASSERT_FALSE(EnsureValidAccessToken());
    ASSERT_EQ(portal.Count(kTokenPath) - before, c.refreshes ? 1 : 0);
    auto [token, err] = GetAccessToken();
    ASSERT_FALSE(err);
    if (!c.refreshes) {
      EXPECT_EQ(token, "ACCESS-1");
      continue;
    }
    EXPECT_EQ(token, "ACCESS-2");
    EXPECT_EQ(portal.Requests(kTokenPath).back().body,
              "client_id=client-1&grant_type=refresh_token&refresh_token=REFRESH-1");
    EXPECT_EQ(keyring->Entry("access_token"), "ACCESS-2");
    EXPECT_EQ(keyring->Entry("refresh_token"), "REFRESH-1");
    // The user stays; the token data is the new reply's.
    auto [st, serr] = Status();
    EXPECT_TRUE(st.Authenticated);
    ASSERT_TRUE(st.UserInfo);
    EXPECT_EQ(st.UserInfo->Email, "ada@example.com");
    auto [auth, aerr] = GetAuth();
    EXPECT_EQ(auth->Token->IssuedAt, NowMillis());
    EXPECT_EQ(auth->Token->Signature, "sig=");
  }
}

TEST_F(AuthRefresh, SignInLapsesAfter30DaysUnused) {
  StoreSignIn();
  // 30 days on, to the nanosecond, is not yet past the limit...
  now += std::chrono::hours(24 * 30);
  Script(kTokenPath, {{200, TokenBody("ACCESS-2", "REFRESH-2")}});
  auto [st, err] = CheckAuthStatus();
  EXPECT_FALSE(err);
  EXPECT_TRUE(st.Authenticated);
  // ... (and that check refreshed the long-expired access token, which restarts the clock).
  EXPECT_EQ(keyring->Entry("access_token"), "ACCESS-2");
  EXPECT_NE(ReadTestFile(AuthFile()).find("\"refresh_token_last_used\": \"2026-01-31T00:00:00Z\""),
            std::string::npos);

  // One moment past the limit the next check deletes the stored sign-in.
  now += std::chrono::hours(24 * 30) + std::chrono::nanoseconds(1);
  auto [st2, err2] = CheckAuthStatus();
  EXPECT_FALSE(err2);
  EXPECT_FALSE(st2.Authenticated);
  EXPECT_FALSE(fs::PathExists(AuthFile()));
  EXPECT_EQ(keyring->Size(), 0u);
  EXPECT_EQ(portal.Count(kTokenPath), 1);

  // A refresh asked for directly says why.
  internal::ResetState();
  now = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));
  StoreSignIn();
  now += std::chrono::hours(24 * 31);
  EXPECT_TRUE(RefreshAccessToken().SameIdentity(ErrRefreshTokenExpired()));
  EXPECT_FALSE(fs::PathExists(AuthFile()));
}

// Only the portal's OAuth rejection of the refresh token ends the sign-in; a failure to
// reach the portal, a server error or a proxy's error page keeps it, so a network blip does
// not throw away a 30-day sign-in. A 200 without an access token refreshed nothing.
TEST_F(AuthRefresh, FailedRefresh) {
  std::string unreachable;
  {
    kelt::testing::FixtureServer gone;
    unreachable = gone.Url("/services/");
  }
  struct Case {
    std::string name;
    Answer answer;
    bool reach_portal;
    std::string error;
    bool deleted;
  };
  std::vector<Case> cases = {
      {"invalid_grant",
       {400, R"({"error":"invalid_grant","error_description":"expired access/refresh token"})"},
       true,
       "failed to refresh token: token request failed: status 400, error \"invalid_grant\": "
       "expired access/refresh token",
       true},
      {"invalid_client",
       {401, R"({"error":"invalid_client","error_description":"unknown client"})"},
       true,
       "failed to refresh token: token request failed: status 401, error \"invalid_client\": "
       "unknown client",
       true},
      {"401 without a body",
       {401, ""},
       true,
       "failed to refresh token: token request failed: status 401",
       false},
      {"proxy's 401 page",
       {401, "<html><body>Sign in to the proxy</body></html>"},
       true,
       "failed to refresh token: token request failed: status 401: failed to parse token "
       "response: invalid JSON: ",
       false},
      {"portal busy",
       {503, R"({"error":"temporarily_unavailable","error_description":"later"})"},
       true,
       "failed to refresh token: token request failed: status 503, error "
       "\"temporarily_unavailable\": later",
       false},
      {"server error",
       {500, "<html>"},
       true,
       "failed to refresh token: token request failed: status 500: failed to parse token "
       "response: invalid JSON: ",
       false},
      {"200 without access token",
       {200, R"({"token_type":"Bearer","issued_at":"1"})"},
       true,
       "failed to refresh token: token response missing access_token",
       false},
      {"no network", {}, false, "failed to refresh token: token request failed: Post ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    internal::ResetState();
    SetConfig("sfOauthBaseUrl", portal.Url("/services/"));
    // 100 s of life left: inside the refresh window, not yet expired.
    StoreSignIn("ACCESS-1", "REFRESH-1", NowMillis() - kLifeMs + 100000);
    const std::string stored = ReadTestFile(AuthFile());
    script.clear();
    Script(kTokenPath, {c.answer}, true);
    if (!c.reach_portal) SetConfig("sfOauthBaseUrl", unreachable);

    Error err = RefreshAccessToken();
    EXPECT_TRUE(err.Message().starts_with(c.error)) << err.Message();
    ExpectNoSecret(err.Message());
    EXPECT_EQ(fs::PathExists(AuthFile()), !c.deleted);
    if (!c.deleted) {
      EXPECT_EQ(ReadTestFile(AuthFile()), stored) << "the stored sign-in is kept";
    }
    EXPECT_EQ(keyring->Entry("access_token"), c.deleted ? "<none>" : "ACCESS-1");
    auto [token, terr] = GetAccessToken();
    EXPECT_TRUE(terr || c.deleted) << "a kept sign-in reports the failed refresh";
    if (!terr) {
      EXPECT_EQ(token, "");
    }

    // A kept sign-in whose token is still within its two hours answers signed in. One that
    // the portal refused is gone at once: the check that deleted it answers as for somebody
    // who never signed in, and so does the next.
    if (c.deleted) StoreSignIn("ACCESS-1", "REFRESH-1", NowMillis() - kLifeMs + 100000);
    for (int check = 0; check < 2; ++check) {
      auto [st, serr] = CheckAuthStatus();
      EXPECT_FALSE(serr);
      EXPECT_EQ(st.Authenticated, !c.deleted);
      EXPECT_FALSE(st.Ephemeral);
      EXPECT_EQ(st.UserInfo.has_value(), !c.deleted);
      if (st.UserInfo) {
        EXPECT_EQ(st.UserInfo->Email, "ada@example.com");
      }
    }
    EXPECT_EQ(fs::PathExists(AuthFile()), !c.deleted);
  }
}

TEST_F(AuthRefresh, GraceEndsWithTheTokensLife) {
  StoreSignIn("ACCESS-1", "REFRESH-1", NowMillis() - kLifeMs);
  Script(kTokenPath, {{500, "{}"}}, true);
  auto [st, err] = CheckAuthStatus();
  EXPECT_TRUE(st.Authenticated) << "exactly at its end the token is not yet fully expired";
  now += std::chrono::milliseconds(1);
  auto [st2, err2] = CheckAuthStatus();
  EXPECT_FALSE(st2.Authenticated);
  EXPECT_TRUE(fs::PathExists(AuthFile()));
}

TEST_F(AuthRefresh, WithoutRefreshTokenTheSignInEndsWithTheAccessToken) {
  StoreSignIn("ACCESS-1", "");
  EXPECT_EQ(keyring->Entry("refresh_token"), "<none>");
  auto [token, err] = GetAccessToken();
  EXPECT_EQ(token, "ACCESS-1");
  EXPECT_TRUE(CheckAuthStatus().first.Authenticated);

  now += std::chrono::seconds(7200 - 300);
  EXPECT_TRUE(EnsureValidAccessToken().SameIdentity(ErrNoRefreshToken()));
  auto [token2, err2] = GetAccessToken();
  EXPECT_FALSE(err2);
  EXPECT_EQ(token2, "");
  auto [st, serr] = CheckAuthStatus();
  EXPECT_FALSE(serr);
  EXPECT_FALSE(st.Authenticated);
  EXPECT_TRUE(RefreshAccessToken().SameIdentity(ErrNoRefreshToken()));
  EXPECT_EQ(portal.Count(kTokenPath), 0);
  EXPECT_TRUE(CurrentSessionIsLoggedIn()) << "no expiry test there";
}

// A token reply that does not parse must not bring any part of a token into the message, even
// one holding the "; " or the quote that end the parser's quotation of its input.
TEST(AuthTokenReply, ParseErrorsShowNoPartOfAToken) {
  for (const std::string body : {"{\"access_token\":\"ACCESS-a; REFRESH-b\n\"}",
                                 "{\"access_token\":\"ACCESS-a'; REFRESH-b\x01\"}",
                                 "{\"refresh_token\":\"REFRESH-a; last read: ACCESS-b\t\"}"}) {
    TokenResponse reply;
    Error err = ParseTokenResponse(body, reply);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with("invalid JSON: ")) << err.Message();
    ExpectNoSecret(err.Message());
  }
}

}  // namespace
}  // namespace kelt::kelt_core::auth::testing
