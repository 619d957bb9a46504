/*
 * Takes the device sign-in through its steps against the scripted portal: fetch a device code,
 * poll the token endpoint until it grants or refuses, read the user info, store the result. The
 * device code and the polls share one endpoint, so the order of the scripted answers decides which
 * step gets which reply. Waits go to the fixture's event list instead of passing in real time,
 * which lets the tests check them exactly. Failure cases compare the auth file and the keyring
 * with their earlier contents. The last three tests need no portal and check the verification link
 * and the token reply parser alone.
 */
#include <gtest/gtest.h>

#include "auth_fixture.h"
#include "base/fs.h"
#include "kelt_core/auth/oauth.h"

namespace kelt::kelt_core::auth::testing {
namespace {

using AuthDeviceFlow = AuthTest;

// %INTERVAL% is replaced by raw JSON text, so a test can also send null or a number at the edge of
// the integer range.
constexpr const char* kDeviceCode =
    R"({"user_code":"WXYZ-1234","device_code":"DEVICE-9","interval":%INTERVAL%,)"
    R"("verification_uri":"https://portal.test/setup/connect","expires_in":600})";

std::string DeviceCodeBody(const std::string& interval) {
  std::string b = kDeviceCode;
  // 10 is the length of "%INTERVAL%" with both percent signs; it must change if the placeholder
  // does.
  return b.replace(b.find("%INTERVAL%"), 10, interval);
}

TEST_F(AuthDeviceFlow, SignsInEndToEndAndStoresTheResult) {
  // The first answer goes to the device code request and the other three to the polls: two
  // pending, then the grant.
  Script(kTokenPath, {{200, DeviceCodeBody("2")},
                      {400, R"({"error":"authorization_pending"})"},
                      {400, R"({"error":"authorization_pending","error_description":"x"})"},
                      {200, TokenBody("ACCESS-1", "REFRESH-1")}});
  Script(kUserInfoPath, {{200, kUserBody}});

  auto [dc, err] = FetchDeviceCode();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(dc.UserCode, "WXYZ-1234");
  EXPECT_EQ(dc.DeviceCode, "DEVICE-9");
  EXPECT_EQ(dc.Interval, 2);

  std::vector<std::string> lines;
  auto [result, lerr] = LoginWithDeviceCode(dc, [&](const std::string& l) { lines.push_back(l); });
  ASSERT_FALSE(lerr) << lerr.Message();
  // The code is shown twice, inside the link and on a line of its own, and the name in the last
  // line comes from the user info reply.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Visit: https://portal.test/setup/connect?user_code=WXYZ-1234",
                       "Enter code: WXYZ-1234", "Waiting for authorization...",
                       "Successfully logged in as ada@example.com"}));
  // Stops the test here if there is no user, since the next line dereferences it.
  ASSERT_TRUE(result.UserInfo);
  EXPECT_EQ(result.UserInfo->FirstName, "Ada");
  EXPECT_EQ(result.Token.AccessToken, "ACCESS-1");

  // The first poll follows the device code at once; later ones wait the interval.
  EXPECT_EQ(Events(), (std::vector<std::string>{
                          "POST /services/oauth2/token", "POST /services/oauth2/token", "sleep 2s",
                          "POST /services/oauth2/token", "sleep 2s", "POST /services/oauth2/token",
                          "GET /services/oauth2/userinfo"}));
  auto token_requests = portal.Requests(kTokenPath);
  ASSERT_EQ(token_requests.size(), 4u);
  EXPECT_EQ(token_requests[0].body, "client_id=client-1&response_type=device_code");
  // A poll goes to the same path as the device code request and differs only in its form: the code
  // and grant_type=device take the place of response_type.
  EXPECT_EQ(token_requests[1].body, "client_id=client-1&code=DEVICE-9&grant_type=device");
  for (const auto& r : token_requests) {
    EXPECT_EQ(r.Header("Accept"), "*/*");
    EXPECT_EQ(r.Header("Content-Type"), "application/x-www-form-urlencoded");
  }
  auto user_requests = portal.Requests(kUserInfoPath);
  ASSERT_EQ(user_requests.size(), 1u);
  EXPECT_EQ(user_requests[0].Header("Authorization"), "Bearer ACCESS-1");
  EXPECT_EQ(user_requests[0].Header("Accept"), "application/json");

  EXPECT_EQ(keyring->Entry("access_token"), "ACCESS-1");
  EXPECT_EQ(keyring->Entry("refresh_token"), "REFRESH-1");
  // Reads the sign-in back through the public calls, which shows that it was stored and not merely
  // returned.
  auto [st, serr] = Status();
  ASSERT_FALSE(serr);
  EXPECT_TRUE(st.Authenticated);
  ASSERT_TRUE(st.UserInfo);
  EXPECT_EQ(st.UserInfo->Email, "ada@example.com");
  auto [token, terr] = GetAccessToken();
  EXPECT_EQ(token, "ACCESS-1");
}

// Checks how the wait between polls is derived from the portal's interval. There is no wait before
// the first poll, so n answers give n - 1 sleeps. A missing, zero or negative interval becomes 5
// s, slow_down adds 5 s, and the result is held to 300 s.
TEST_F(AuthDeviceFlow, PollIntervalDefaultsAndSlowDown) {
  struct Case {
    std::string interval;
    std::vector<Answer> polls;
    std::vector<std::string> sleeps;
  };
  const std::string pending = R"({"error":"authorization_pending"})";
  const std::string slow = R"({"error":"slow_down"})";
  // Traced for "5": slow_down makes it 10, pending keeps 10, the second slow_down makes it 15. For
  // "298", slow_down would give 303, which is clamped to 300.
  std::vector<Case> cases = {
      {"null", {{400, pending}, {200, ""}}, {"sleep 5s"}},
      {"0", {{400, pending}, {200, ""}}, {"sleep 5s"}},
      {"-3", {{400, pending}, {200, ""}}, {"sleep 5s"}},
      {"7", {{400, pending}, {200, ""}}, {"sleep 7s"}},
      // slow_down backs off for good: every later wait is longer too.
      {"5",
       {{400, slow}, {400, pending}, {400, slow}, {200, ""}},
       {"sleep 10s", "sleep 10s", "sleep 15s"}},
      // A huge interval is clamped (it used to overflow the clock); so is slow_down's.
      {"9223372036854775807",
       {{400, slow}, {400, pending}, {200, ""}},
       {"sleep 300s", "sleep 300s"}},
      {"298", {{400, slow}, {200, ""}}, {"sleep 300s"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("interval " + c.interval);
    // All cases run in one fixture, so the recorded events and leftover answers must go before the
    // next one starts.
    events.clear();
    script.clear();
    // The portal's count runs on across the cases, so only the difference belongs to this one.
    const int before = portal.Count(kTokenPath);
    Script(kTokenPath, c.polls);
    DeviceCodeResponse dc;
    // Goes through the JSON decoder instead of setting the field, so that null and the largest
    // 64-bit value are tested as the portal would send them.
    ASSERT_FALSE(json::Unmarshal(DeviceCodeBody(c.interval), dc));
    auto [token, err] = PollForToken(dc, nullptr);
    ASSERT_FALSE(err) << err.Message();
    // A 200 is the result whatever it holds.
    EXPECT_EQ(token.AccessToken, "");
    std::vector<std::string> sleeps;
    // Drops the recorded requests and keeps the waits in their order.
    for (const auto& e : Events())
      if (e.starts_with("sleep")) sleeps.push_back(e);
    EXPECT_EQ(sleeps, c.sleeps);
    // As many requests as scripted answers: polling went on through pending and slow_down and
    // stopped at the 200.
    EXPECT_EQ(portal.Count(kTokenPath) - before, static_cast<int>(c.polls.size()));
  }
}

// Runs one failing poll per case over an existing sign-in. The old tokens in the keyring and the
// bytes of the auth file must survive each of them.
TEST_F(AuthDeviceFlow, FailedSignInsReportTheirCauseAndLeaveTheStoreAlone) {
  struct Case {
    std::string name;
    Answer poll;
    std::string error;
  };
  // The errors are prefixes, because those ending in "invalid JSON: " are followed by the parser's
  // own detail. A JSON reply without an error code is reported by its status alone, while an
  // unreadable error page is reported with both its status and the parse failure.
  std::vector<Case> cases = {
      {"denied",
       {400, R"({"error":"access_denied","error_description":"user said no"})"},
       "failed to get token: authorization error: access_denied"},
      {"lapsed",
       {400, R"({"error":"expired_token"})"},
       "failed to get token: authorization error: expired_token"},
      {"no error code", {500, R"({})"}, "failed to get token: unexpected response: status 500"},
      {"empty reply", {503, ""}, "failed to get token: unexpected response: status 503"},
      {"no access token",
       {200, R"({"refresh_token":"REFRESH-new","issued_at":5})"},
       "token response missing access_token"},
      {"bad issued_at",
       {200, R"({"access_token":"ACCESS-new","issued_at":"soon"})"},
       "failed to get token: failed to parse token response: parse issued_at \"soon\": "
       "strconv.ParseInt: parsing \"soon\": invalid syntax"},
      {"not JSON",
       {200, R"({"access_token":"ACCESS-new" "refresh_token"})"},
       "failed to get token: failed to parse token response: invalid JSON: "},
      {"server error page",
       {500, "<html><body>Internal Server Error</body></html>"},
       "failed to get token: token request failed: status 500: failed to parse token response: "
       "invalid JSON: "},
  };
  // The old tokens differ from those in the replies, so a partial overwrite would show.
  StoreSignIn("ACCESS-old", "REFRESH-old");
  const std::string before = kelt::testing::ReadTestFile(AuthFile());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script.clear();
    Script(kTokenPath, {c.poll});
    DeviceCodeResponse dc;
    dc.DeviceCode = "DEVICE-9";
    dc.Interval = 1;
    auto [result, err] = LoginWithDeviceCode(dc, nullptr);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with(c.error)) << err.Message();
    // Several replies carry ACCESS-new or REFRESH-new, so an error that quoted its reply would
    // fail here.
    ExpectNoSecret(err.Message());
    // Nothing of a failed sign-in is kept, not even a reply without an access token.
    EXPECT_EQ(kelt::testing::ReadTestFile(AuthFile()), before);
    EXPECT_EQ(keyring->Entry("access_token"), "ACCESS-old");
    EXPECT_EQ(keyring->Entry("refresh_token"), "REFRESH-old");
  }
  // The user info is not requested unless the token step has succeeded.
  EXPECT_EQ(portal.Count(kUserInfoPath), 0);
}

// Covers the half-finished case, where the token is granted but the user info cannot be read. The
// two entry points return the same error but differ in what they leave behind: one stores nothing,
// the other keeps the token.
TEST_F(AuthDeviceFlow, UserInfoFailureKeepsTheTokenWithoutUser) {
  // Both answers repeat because two complete logins follow.
  Script(kTokenPath, {{200, TokenBody("ACCESS-1", "REFRESH-1")}}, true);
  Script(kUserInfoPath, {{500, "portal down"}}, true);
  DeviceCodeResponse dc;
  dc.DeviceCode = "DEVICE-9";

  // The result is filled in beside the error, so a caller can still use the token after a failure.
  auto [partial, cerr] = CompleteDeviceCodeLogin(dc, nullptr);
  EXPECT_EQ(cerr.Message(),
            "failed to get user info: userinfo request failed: status 500, body: "
            "portal down");
  EXPECT_EQ(partial.Token.AccessToken, "ACCESS-1");
  EXPECT_FALSE(partial.UserInfo);
  EXPECT_FALSE(fs::PathExists(AuthFile())) << "CompleteDeviceCodeLogin stores nothing";

  // The same failure through the storing call: the error is returned, and yet the token is kept.
  auto [result, lerr] = LoginWithDeviceCode(dc, nullptr);
  EXPECT_EQ(lerr.Message(), cerr.Message());
  EXPECT_EQ(keyring->Entry("access_token"), "ACCESS-1");
  auto [auth, aerr] = GetAuth();
  ASSERT_FALSE(aerr);
  ASSERT_TRUE(auth && auth->Token);
  EXPECT_FALSE(auth->UserInfo);
  // Signed in without user: usable token, yet not reported as authenticated.
  auto [st, serr] = Status();
  // Status needs a user to report authenticated, while CurrentSessionIsLoggedIn is content with
  // the token.
  EXPECT_FALSE(st.Authenticated);
  EXPECT_TRUE(CurrentSessionIsLoggedIn());
}

// LoginAndReturnRefreshToken hands the refresh token to the caller and leaves no trace: no keyring
// entry, no auth file, no user info request.
TEST_F(AuthDeviceFlow, ExportOfTheRefreshToken) {
  Script(kTokenPath, {{200, TokenBody("ACCESS-1", "REFRESH-1")}, {200, TokenBody("ACCESS-2", "")}});
  DeviceCodeResponse dc;
  dc.DeviceCode = "DEVICE-9";
  auto [refresh, err] = LoginAndReturnRefreshToken(dc, nullptr);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(refresh, "REFRESH-1");
  EXPECT_EQ(keyring->Size(), 0u);
  EXPECT_FALSE(fs::PathExists(AuthFile()));
  EXPECT_EQ(portal.Count(kUserInfoPath), 0);

  // The second scripted reply has an access token but no refresh token. That is an error here,
  // although an ordinary login could use it.
  auto [none, err2] = LoginAndReturnRefreshToken(dc, nullptr);
  EXPECT_EQ(err2.Message(),
            "device-code response did not include a refresh_token (check the "
            "connected app's 'refresh_token' scope)");
}

TEST_F(AuthDeviceFlow, DeviceCodeRequestFailures) {
  // For the device code request an "error" member in the reply is not interpreted: the message
  // gives the status and the body as they came.
  Script(kTokenPath, {{500, R"({"error":"server_error"})"}});
  auto [dc, err] = FetchDeviceCode();
  EXPECT_EQ(err.Message(),
            R"(device code request failed: status 500, body: {"error":"server_error"})");
}

// A sign-in reply far over its bound (1 MiB) is cut where the bound is passed, with an error
// naming the portal's host and the bound; nothing is kept. The reply is owned by the portal's
// handlers: the portal may still be writing it after the client has gone and the test ended.
TEST_F(AuthDeviceFlow, SignInRepliesAreCutAtTheirBound) {
  // 48 MiB of text against a bound of 1 MiB. The token would be valid JSON if read to its end, so
  // the error can come only from the bound.
  const auto huge = std::make_shared<const std::string>(R"({"access_token":")" +
                                                        std::string(48 << 20, 'a') + R"("})");
  const std::string cut = "the answer from 127.0.0.1 is larger than 1 MiB";
  // Replaces the fixture's scripted handler for the path. The handlers copy the shared pointer,
  // which keeps the reply alive for as long as one of them may run.
  auto over = [&](const std::string& path) {
    portal.Handle(path, [huge](const httplib::Request&, httplib::Response& res) {
      // A chunked reply announces no length, so the client has to count the bytes as they arrive
      // and cannot refuse on a header.
      res.set_chunked_content_provider("application/json", [huge](size_t offset,
                                                                  httplib::DataSink& sink) {
        if (offset >= huge->size()) {
          sink.done();
          return true;
        }
        // Sends pieces of 64 KiB, so 16 of them make up the bound. A failed write returns false,
        // which ends the reply once the client has gone.
        return sink.write(huge->data() + offset, std::min<size_t>(64 << 10, huge->size() - offset));
      });
    });
  };
  // Stays in place for the device code request and for the poll after it, whose errors carry
  // different prefixes.
  over(kTokenPath);
  auto [dc, err] = FetchDeviceCode();
  EXPECT_EQ(err.Message(),
            "failed to read response: Post \"" + portal.Url(kTokenPath) + "\": " + cut);
  DeviceCodeResponse code;
  code.DeviceCode = "DEVICE-9";
  auto [result, lerr] = LoginWithDeviceCode(code, nullptr);
  EXPECT_EQ(lerr.Message(), "failed to get token: failed to read token response: Post \"" +
                                portal.Url(kTokenPath) + "\": " + cut);
  over(kUserInfoPath);
  auto [user, uerr] = GetUserInfo("ACCESS-1");
  EXPECT_EQ(uerr.Message(),
            "failed to read response: Get \"" + portal.Url(kUserInfoPath) + "\": " + cut);
  EXPECT_FALSE(fs::PathExists(AuthFile()));
}

// The rule has two parts: https is accepted, and plain http only when the host is this machine.
// The ftp case shows that a loopback address does not excuse another scheme.
TEST_F(AuthDeviceFlow, TokensGoOnlyOverHttpsExceptToLoopback) {
  // A second server that speaks plain http, so the allowed cases complete a real request instead
  // of only passing the check.
  kelt::testing::FixtureServer plain(kelt::testing::FixtureServer::Scheme::kHttp);
  plain.Serve(kTokenPath, DeviceCodeBody("1"));
  struct Case {
    std::string base;
    bool allowed;
  };
  std::vector<Case> cases = {
      {"http://portal.test/services/", false},
      {"ftp://127.0.0.1/services/", false},
      {"file:///tmp/services/", false},
      {plain.Url("/services/"), true},
      {"http://localhost:" + std::to_string(plain.Port()) + "/services/", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    SetConfig("sfOauthBaseUrl", c.base);
    auto [dc, err] = FetchDeviceCode();
    if (c.allowed) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(dc.UserCode, "WXYZ-1234");
    } else {
      EXPECT_TRUE(
          err.Message().starts_with("failed to create request: refusing to send "
                                    "credentials to "))
          << err.Message();
      // The refused URL stands between the two phrases, so they are checked separately.
      EXPECT_NE(err.Message().find("must use https"), std::string::npos);
    }
  }
  // None of these bases names the fixture's own portal; a request there would mean that the
  // address set in SetUp was still in use.
  EXPECT_EQ(portal.TotalCount(), 0);
}

// The query is taken apart and rebuilt, not appended to, and the cases fix what that does to an
// existing one.
TEST(AuthVerificationURL, CarriesTheUserCode) {
  struct Case {
    std::string uri, code, want;
  };
  // Keys come out sorted, so lang, a becomes a, lang, user_code. Old user_code values are all
  // replaced by one. Pairs with a semicolon or a bad escape are dropped, as with "x=1;y=2" and
  // "b=%zz". The code is form-encoded (a space turns into "+", "&" into "%26"), the fragment stays
  // at the end, and a URL that cannot be parsed comes back unchanged.
  std::vector<Case> cases = {
      {"https://p.test/connect", "AB-12", "https://p.test/connect?user_code=AB-12"},
      {"https://p.test/connect?lang=en&a=1", "AB 12",
       "https://p.test/connect?a=1&lang=en&user_code=AB+12"},
      {"https://p.test/connect?user_code=OLD&user_code=OLDER&z=%2F", "NEW",
       "https://p.test/connect?user_code=NEW&z=%2F"},
      {"https://p.test/c?x=1;y=2&b=%zz&ok=yes", "C", "https://p.test/c?ok=yes&user_code=C"},
      {"https://p.test/c#frag", "C&D", "https://p.test/c?user_code=C%26D#frag"},
      {"http://[::1", "AB", "http://[::1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetVerificationURLWithUserCode(c.uri, c.code), c.want) << c.uri;
    // The method on the response must give the same link as the free function.
    DeviceCodeResponse dc;
    dc.VerificationUri = c.uri;
    dc.UserCode = c.code;
    EXPECT_EQ(dc.VerificationURLWithUserCode(), c.want);
  }
}

// issued_at may arrive as a number or as a string of digits. A fraction is cut off (…123.9 gives
// …123), null or a missing member gives 0, and the key matches in either case.
TEST(AuthTokenReply, ReadsIssuedAtInEveryShape) {
  struct Case {
    std::string body;
    int64_t issued_at;
    std::string error;  // "" for none
  };
  // A string must be a plain integer, so "17e3" is refused although it reads as a number.
  // "99999999999999999999" has 20 digits and does not fit in 64 bits, whose largest signed value
  // has 19.
  std::vector<Case> cases = {
      {R"({"issued_at":1700000000123})", 1700000000123, ""},
      {R"({"issued_at":1700000000123.9})", 1700000000123, ""},
      {R"({"issued_at":-5})", -5, ""},
      {R"({"issued_at":"1700000000123"})", 1700000000123, ""},
      {R"({"issued_at":""})", 0, ""},
      {R"({"issued_at":null})", 0, ""},
      {R"({"access_token":"ACCESS-1"})", 0, ""},
      {R"({"ISSUED_AT":"42"})", 42, ""},
      {"", 0, ""},
      {R"({"issued_at":"17e3"})", 0,
       R"(parse issued_at "17e3": strconv.ParseInt: parsing "17e3": invalid syntax)"},
      {R"({"issued_at":true})", 0, "parse issued_at true: "},
      {R"({"issued_at":{"ms":1}})", 0, R"(parse issued_at {"ms":1}: )"},
      {R"({"issued_at":"99999999999999999999"})", 0,
       R"(parse issued_at "99999999999999999999": strconv.ParseInt: parsing )"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // A fresh reply for each case, so that a value left by the previous one cannot pass for this
    // one's.
    TokenResponse t;
    Error err = ParseTokenResponse(c.body, t);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(t.IssuedAt, c.issued_at);
    } else {
      EXPECT_TRUE(err.Message().starts_with(c.error)) << err.Message();
    }
  }
}

// The four bodies break in different places: cut off inside the token, stray text after it, a
// control character within it, and valid JSON of the wrong type. Each has the token near the
// fault, where a parser that quotes its context would reveal it.
TEST(AuthTokenReply, ParseErrorsNeverQuoteTheReply) {
  for (const std::string body :
       {R"({"access_token":"ACCESS-1)", R"({"access_token":"ACCESS-1" x})",
        "{\"access_token\":\"ACCESS-\x01\"}", R"({"access_token":["ACCESS-1"]})"}) {
    TokenResponse t;
    Error err = ParseTokenResponse(body, t);
    ASSERT_TRUE(err) << body;
    ExpectNoSecret(err.Message());
  }
}

}  // namespace
}  // namespace kelt::kelt_core::auth::testing
