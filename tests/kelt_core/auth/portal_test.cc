/*
 * Checks the calls made to the portal with a signed-in user's token: user info, content access,
 * archive links and the raw request underneath. Tests store a sign-in, script the endpoint's
 * answers, then compare the returned values, the error texts and the requests the portal received.
 * A 401 leads to one token refresh and one repeat of the call, so those tests script the token
 * endpoint as well. The remaining tests cover how long replies are quoted, what is refused before
 * sending, and what is saved.
 */
#include "kelt_core/auth/portal.h"

#include <gtest/gtest.h>

#include <functional>

#include "auth_fixture.h"
#include "kelt_core/auth/oauth.h"

namespace kelt::kelt_core::auth::testing {
namespace {

using kelt::testing::ReadTestFile;
using AuthPortal = AuthTest;

constexpr const char* kRemotes =
    R"({"success":true,"message":"","errorCode":null,"data":[{"name":"HR","url":"https://hr.test/"}]})";
constexpr const char* kArchive =
    R"({"success":true,"message":"ok","data":{"url":"https://dl.test/a.zip?sig=1"}})";

// An error quotes the start of what the portal answered, on one line, never the whole reply.
TEST_F(AuthPortal, ErrorsQuoteOnlyTheStartOfAPortalReply) {
  const std::string page = "<html>\n<body>" + std::string(300, 'p') + "\nEND</body></html>";
  // "<html> <body>" has 13 characters, its line break turned into a space, and 187 more make 200.
  const std::string quoted = "<html> <body>" + std::string(187, 'p');  // 200 characters
  // The page has 13 + 300 + 18 = 331 bytes, so the note reads "[131 more bytes]".
  const std::string left_out = " ... [" + std::to_string(page.size() - 200) + " more bytes]";
  // The content access call needs a stored sign-in; without one it would fail before reaching the
  // portal.
  StoreSignIn();
  struct Case {
    const char* path;
    // The calls return different result types, so each is reduced to its error to fit one table.
    std::function<Error()> call;
    std::string says;
  };
  const Case cases[] = {
      {kTokenPath, [] { return FetchDeviceCode().second; },
       "device code request failed: status 500, body: "},
      {kUserInfoPath, [] { return GetUserInfo("ACCESS-1").second; },
       "userinfo request failed: status 500, body: "},
      {kContentAccessPath, [] { return GetUserContentAccess().second; },
       "userContentAccess returned status 500: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Script(c.path, {{500, page}});
    EXPECT_EQ(c.call().Message(), c.says + quoted + left_out);
  }
}

TEST_F(AuthPortal, CallsCarryTheStoredToken) {
  StoreSignIn();
  Script(kContentAccessPath, {{200, kRemotes}});
  Script(kArchiveURLPath, {{200, kArchive}});

  auto [remotes, err] = GetUserContentAccess();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(remotes, (std::vector<ManifestRemote>{{"HR", "https://hr.test/"}}));
  auto [env, aerr] = GetArchiveURLForUser("p2://restricted/a.zip");
  ASSERT_FALSE(aerr) << aerr.Message();
  EXPECT_EQ(env.Data.URL, "https://dl.test/a.zip?sig=1");

  // The stored instance URL ends in "/" and the paths begin with one: joined with one "/".
  auto content = portal.Requests(kContentAccessPath);
  ASSERT_EQ(content.size(), 1u);
  EXPECT_EQ(content[0].method, "POST");
  EXPECT_EQ(content[0].body, "{}");
  EXPECT_EQ(content[0].Header("Authorization"), "Bearer ACCESS-1");
  EXPECT_EQ(content[0].Header("Accept"), "application/json");
  EXPECT_EQ(content[0].Header("Content-Type"), "application/json");
  auto archive = portal.Requests(kArchiveURLPath);
  ASSERT_EQ(archive.size(), 1u);
  // The link is passed on as given, inside a JSON object; the content access call above sends an
  // empty object.
  EXPECT_EQ(archive[0].body, R"({"archiveP2Links":"p2://restricted/a.zip"})");
  // The token was issued at the fixture's current time, so no refresh comes before the calls.
  EXPECT_EQ(portal.Count(kTokenPath), 0);
}

TEST_F(AuthPortal, RawBodiesAndCallerHeaders) {
  StoreSignIn();
  Script(kContentAccessPath, {{200, "{}"}}, true);
  SalesforceRequestOptions opts;
  opts.Method = "POST";
  // Has no leading "/", and yet the request reaches the same endpoint as the paths that begin with
  // one.
  opts.Path = "services/apexrest/trovia/v1/userContentAccess";
  // A string body is sent byte for byte and is not encoded as JSON.
  opts.Body = std::string("raw=1");
  // The lower-case "accept" must replace the default Accept header, so header names are matched
  // without regard to case.
  opts.Headers = {{"accept", "text/plain"}, {"X-Extra", "1"}};
  auto [resp, err] = MakeAuthenticatedRequest(opts);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(resp.StatusCode, 200);
  EXPECT_EQ(resp.Body, "{}");
  auto req = portal.Requests(kContentAccessPath).back();
  EXPECT_EQ(req.body, "raw=1");
  EXPECT_EQ(req.Header("Accept"), "text/plain");
  EXPECT_EQ(req.Header("X-Extra"), "1");
  EXPECT_EQ(req.headers.count("Content-Type"), 0u) << "no content type for a raw body";

  SalesforceResponse empty;
  json::Value v;
  EXPECT_EQ(empty.ParseJSONResponse(v).Message(), "response body is empty");
}

// Each case lists the answers of the content access call, and their number is also the number of
// requests expected. A second 401 is returned as the error, and a rejected refresh means that the
// call is not repeated.
TEST_F(AuthPortal, OneRefreshAndRetryAfter401) {
  struct Case {
    std::string name;
    std::vector<Answer> content;  // answers of the content-access call
    Answer refresh;
    std::string error;  // "" for success
  };
  std::vector<Case> cases = {
      {"401 then 200", {{401, "expired"}, {200, kRemotes}}, {200, ""}, ""},
      {"401 twice",
       {{401, "expired"}, {401, R"([{"errorCode":"INVALID_SESSION_ID"}])"}},
       {200, ""},
       R"(userContentAccess returned status 401: [{"errorCode":"INVALID_SESSION_ID"}])"},
      {"refresh rejected",
       {{401, "expired"}},
       {400, R"({"error":"invalid_grant","error_description":"bad"})"},
       "failed to call userContentAccess: request returned 401 and refresh failed: failed to "
       "refresh token: token request failed: status 400, error \"invalid_grant\": bad"},
      {"other status", {{503, "busy"}}, {200, ""}, "userContentAccess returned status 503: busy"},
      {"not an envelope",
       {{200, "[1]"}},
       {200, ""},
       "failed to parse userContentAccess response: json: cannot unmarshal array"},
      {"refused",
       {{200, R"({"success":false,"message":"no access","errorCode":"E1"})"}},
       {200, ""},
       "userContentAccess: no access (errorCode: E1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts the case without the state of the one before; StoreSignIn then puts ACCESS-1 back in
    // place of a refreshed ACCESS-2.
    internal::ResetState();
    StoreSignIn();
    script.clear();
    events.clear();
    Script(kContentAccessPath, c.content);
    Answer refresh = c.refresh;
    // In the table a refresh status of 200 only means success; its body is filled in here, with a
    // new access token and no refresh token.
    if (refresh.status == 200) refresh.body = TokenBody("ACCESS-2", "");
    Script(kTokenPath, {refresh});
    // The portal keeps the requests of earlier cases, so this case's begin at this index.
    const size_t before = portal.Requests(kContentAccessPath).size();

    auto [remotes, err] = GetUserContentAccess();
    if (c.error.empty()) {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(remotes.size(), 1u);
    } else {
      EXPECT_TRUE(err.Message().starts_with(c.error)) << err.Message();
      ExpectNoSecret(err.Message());
    }
    auto requests = portal.Requests(kContentAccessPath);
    // An exact match, so a further retry after the second 401 would fail here. It must also stop
    // the test, as the indexing below relies on it.
    ASSERT_EQ(requests.size() - before, c.content.size());
    // Two answers mean that a refresh took place: the first request carries the old token and the
    // second the new one, with the token request between them.
    if (c.content.size() == 2) {
      EXPECT_EQ(requests[before].Header("Authorization"), "Bearer ACCESS-1");
      EXPECT_EQ(requests[before + 1].Header("Authorization"), "Bearer ACCESS-2");
      EXPECT_EQ(Events(), (std::vector<std::string>{"POST " + std::string(kContentAccessPath),
                                                    "POST /services/oauth2/token",
                                                    "POST " + std::string(kContentAccessPath)}));
    }
  }
}

// Unlike the content access call, this one looks for an envelope in the body before it judges the
// status. Only when the body cannot be parsed does the status appear in the error.
TEST_F(AuthPortal, ArchiveURLReadsTheEnvelopeWhateverTheStatus) {
  StoreSignIn();
  Script(kTokenPath, {{200, TokenBody("ACCESS-2", "")}});
  // After a refresh the second 401 still carries an envelope; it is read.
  Script(kArchiveURLPath, {{401, "expired"}, {401, kArchive}});
  auto [env, err] = GetArchiveURLForUser("p2://a");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(env.Data.URL, "https://dl.test/a.zip?sig=1");

  Script(kArchiveURLPath,
         {{403, R"({"success":false,"message":"not entitled","errorCode":null})"}});
  auto [env2, err2] = GetArchiveURLForUser("p2://a");
  // A null errorCode is printed as nothing between the parentheses.
  EXPECT_EQ(err2.Message(), "getArchiveURLForUser: not entitled (errorCode: )");
  EXPECT_EQ(env2.Message, "not entitled") << "the envelope comes back with the error";

  Script(kArchiveURLPath, {{502, "<html>bad gateway</html>"}});
  auto [env3, err3] = GetArchiveURLForUser("p2://a");
  EXPECT_TRUE(err3.Message().starts_with(
      "getArchiveURLForUser returned status 502: failed to parse getArchiveURLForUser response: "))
      << err3.Message();
}

// Both refusals happen before anything is sent, which the zero request count at the end confirms.
TEST_F(AuthPortal, RefusedWithoutSignInOrSecureInstance) {
  auto [remotes, err] = GetUserContentAccess();
  EXPECT_EQ(err.Message(), "failed to call userContentAccess: not authenticated");
  EXPECT_TRUE(err.Is(ErrNotAuthenticated()));

  TokenResponse t;
  t.AccessToken = "ACCESS-1";
  t.TokenType = "Bearer";
  t.InstanceURL = "http://portal.test/";
  UserInfo u;
  u.Email = "ada@example.com";
  // Saving accepts an instance URL with plain http; the check comes when a request is built from
  // it.
  ASSERT_FALSE(SaveAuth(t, u));
  auto [env, aerr] = GetArchiveURLForUser("p2://a");
  EXPECT_EQ(aerr.Message(),
            "failed to call getArchiveURLForUser: failed to create request: refusing to send "
            "credentials to \"http://portal.test/services/apexrest/trovia/v1/"
            "getArchiveURLForUser\": the portal URL must use https");
  EXPECT_EQ(portal.TotalCount(), 0);
}

TEST_F(AuthPortal, FetchAndSaveUserContentAccess) {
  StoreSignIn();
  // Three answers for three calls in turn: one source, a successful reply with none, and a
  // failure.
  Script(kContentAccessPath, {{200, kRemotes}, {200, R"({"success":true,"data":[]})"}, {500, "x"}});
  ASSERT_FALSE(FetchAndSaveUserContentAccess());
  EXPECT_EQ(GetRestrictedManifestRemotes().first,
            (std::vector<ManifestRemote>{{"HR", "https://hr.test/"}}));
  // An empty answer leaves the stored list as it was.
  ASSERT_FALSE(FetchAndSaveUserContentAccess());
  EXPECT_EQ(GetRestrictedManifestRemotes().first.size(), 1u);
  // The failure is returned with its own prefix in front of the message from the content access
  // call.
  EXPECT_EQ(FetchAndSaveUserContentAccess().Message(),
            "failed to fetch user content access: userContentAccess returned status 500: x");
  // The getter alone could be answered from memory, so the file is read to show that the list was
  // written.
  EXPECT_NE(ReadTestFile(AuthFile()).find("\"manifest_remotes\""), std::string::npos);
}

}  // namespace
}  // namespace kelt::kelt_core::auth::testing
