/*
 * Checks sign-ins that live only in memory, started from a refresh token given by the caller.
 * Loading one exchanges the token at the portal and then asks for the content sources; from then
 * on the ordinary getters answer from the session. The tests watch the auth file and the keyring
 * throughout, since neither may change because of a session. They also cover a session placed over
 * a stored sign-in, its refresh near expiry, and failed starts.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "auth_fixture.h"
#include "base/fs.h"
#include "kelt_core/auth/manager.h"

namespace kelt::kelt_core::auth::testing {
namespace {

using kelt::testing::ReadTestFile;
using AuthEphemeral = AuthTest;

constexpr const char* kSessionRemotes =
    R"({"success":true,"message":"","errorCode":null,"data":[{"name":"CI","url":"https://ci.test/"}]})";

TEST_F(AuthEphemeral, NothingReachesDiskOrKeyring) {
  Script(kTokenPath, {{200, TokenBody("ACCESS-S", "")}});
  Script(kContentAccessPath, {{200, kSessionRemotes}});
  // Makes two requests in order: the token exchange, then the content access with the new token.
  // Both answers must be scripted beforehand.
  ASSERT_FALSE(DefaultManager()->LoadEphemeralFromRefreshToken("REFRESH-S"));
  EXPECT_TRUE(HasEphemeralSession());
  EXPECT_EQ(portal.Requests(kTokenPath)[0].body,
            "client_id=client-1&grant_type=refresh_token&refresh_token=REFRESH-S");
  EXPECT_EQ(portal.Requests(kContentAccessPath)[0].Header("Authorization"), "Bearer ACCESS-S");

  EXPECT_FALSE(fs::PathExists(AuthFile()));
  EXPECT_EQ(keyring->Size(), 0u);
  auto [token, err] = GetAccessToken();
  EXPECT_EQ(token, "ACCESS-S");
  EXPECT_EQ(GetRestrictedManifestRemotes().first,
            (std::vector<ManifestRemote>{{"CI", "https://ci.test/"}}));
  // The session counts as authenticated without a user, unlike a stored sign-in.
  auto [st, serr] = DefaultManager()->CheckAuthStatus();
  EXPECT_TRUE(st.Ephemeral);
  EXPECT_TRUE(st.Authenticated);
  EXPECT_FALSE(st.UserInfo);
  // Saving is refused with an error that callers can recognise by identity, not only by its text.
  EXPECT_TRUE(
      DefaultManager()->SaveAuth(TokenResponse{}, std::nullopt).SameIdentity(ErrEphemeralActive()));
  EXPECT_EQ(SaveRestrictedManifestRemotes({}).Message(),
            "refusing to persist restricted manifest remotes while an ephemeral session is active");
  // Succeeds without asking the portal again: the count below stays at the one request made when
  // the session was loaded.
  EXPECT_FALSE(FetchAndSaveUserContentAccess());
  EXPECT_EQ(portal.Count(kContentAccessPath), 1);
  EXPECT_FALSE(fs::PathExists(AuthFile()));
  EXPECT_EQ(keyring->Size(), 0u);
}

// While a session is active it hides the stored sign-in from the getters but leaves it intact
// underneath.
TEST_F(AuthEphemeral, SessionShadowsTheStoredSignIn) {
  StoreSignIn("ACCESS-1", "REFRESH-1");
  ASSERT_FALSE(SaveRestrictedManifestRemotes({{"HR", "https://hr.test/"}}));
  const std::string before = ReadTestFile(AuthFile());
  // The content access fails: the session stays, with no sources at all.
  Script(kTokenPath, {{200, TokenBody("ACCESS-S", "REFRESH-S2")}});
  Script(kContentAccessPath, {{500, "down"}});
  ASSERT_FALSE(LoadEphemeralFromRefreshToken("REFRESH-S"));
  // The stored HR source must not show through, or the session would be offered sources of another
  // sign-in.
  EXPECT_TRUE(GetRestrictedManifestRemotes().first.empty());
  auto [auth, err] = GetAuth();
  ASSERT_TRUE(auth && auth->Token);
  EXPECT_EQ(auth->Token->AccessToken, "ACCESS-S");
  EXPECT_FALSE(auth->UserInfo);
  auto [st, serr] = Status();
  EXPECT_TRUE(st.Ephemeral && st.Authenticated && !st.UserInfo);
  EXPECT_EQ(ReadTestFile(AuthFile()), before);
  EXPECT_EQ(keyring->Entry("access_token"), "ACCESS-1");

  // Logout still clears the stored sign-in; the session goes on.
  ASSERT_FALSE(DeleteAuth());
  EXPECT_FALSE(fs::PathExists(AuthFile()));
  EXPECT_EQ(keyring->Size(), 0u);
  EXPECT_TRUE(HasEphemeralSession());
  EXPECT_EQ(GetAccessToken().first, "ACCESS-S");
}

TEST_F(AuthEphemeral, SessionRefreshesNearTheEndAndKeepsItsSources) {
  // Both replies are built before the clock moves, so they carry the same issued_at.
  Script(kTokenPath, {{200, TokenBody("ACCESS-S", "")}, {200, TokenBody("ACCESS-S2", "")}});
  Script(kContentAccessPath, {{200, kSessionRemotes}});
  ASSERT_FALSE(LoadEphemeralFromRefreshToken("REFRESH-S"));
  // Leaves 301 s of a 7200 s lifetime, and the token is still used. One second more leaves 300 s,
  // and the next call refreshes it.
  now += std::chrono::seconds(7200 - 301);
  EXPECT_EQ(GetAccessToken().first, "ACCESS-S");
  now += std::chrono::seconds(1);
  EXPECT_EQ(GetAccessToken().first, "ACCESS-S2");
  // The refresh used the session's refresh token, kept from the first reply.
  EXPECT_EQ(portal.Requests(kTokenPath).back().body,
            "client_id=client-1&grant_type=refresh_token&refresh_token=REFRESH-S");
  EXPECT_EQ(GetRestrictedManifestRemotes().first.size(), 1u);
  // No idle limit applies to a session.
  now += std::chrono::hours(24 * 60);
  EXPECT_FALSE(IsRefreshTokenExpired().first);
  EXPECT_FALSE(PruneIfExpired().first);
  EXPECT_FALSE(fs::PathExists(AuthFile()));
}

// A session exists only after a reply with an access token: a refused exchange and a 200 without
// the token both leave none behind.
TEST_F(AuthEphemeral, FailuresStartNoSession) {
  struct Case {
    std::string token;
    std::vector<Answer> answers;
    std::string error;
  };
  std::vector<Case> cases = {
      {"", {}, "refresh token is empty"},
      {"REFRESH-S",
       {{400, R"({"error":"invalid_grant","error_description":"bad"})"}},
       "refresh token exchange: token request failed: status 400, error \"invalid_grant\": bad"},
      {"REFRESH-S",
       {{200, R"({"refresh_token":"REFRESH-x"})"}},
       "token response missing access_token"},
  };
  for (const auto& c : cases) {
    // Removes answers that an earlier case did not use, which would otherwise be served first.
    script.clear();
    Script(kTokenPath, c.answers);
    Error err = LoadEphemeralFromRefreshToken(c.token);
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_FALSE(HasEphemeralSession());
  }
}

}  // namespace
}  // namespace kelt::kelt_core::auth::testing
