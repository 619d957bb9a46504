// The web sign-in over a sign-in manager whose portal answers the test sets, the
// distraction cards and the per-operation Core's progress messages.
#include "kelt_web_server/service/auth/auth.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>

#include "kelt_web_server/client/recorder.h"
#include "kelt_web_server/service/distraction/distraction.h"
#include "kelt_web_server/service/fake_core.h"
#include "kelt_web_server/service/webutil/webutil.h"
#include "support/stderr_capture.h"
#include "support/test_env.h"

namespace kelt::testing::web {
namespace {

namespace ws = kelt::kelt_web_server;
namespace ka = kelt::kelt_core::auth;

// Each device code's login waits until the test lets it end with the given outcome.
ka::UserInfo Ada() {
  // These values appear word for word in the JSON expected by the sign-in and status tests, so a
  // change here has to be made there too.
  ka::UserInfo u;
  u.UserID = "u1";
  u.Email = "a@example.test";
  u.FirstName = "Ada";
  u.LastName = "Lovelace";
  return u;
}

// Sign-ins run in the background, so the test and several logins can be in here at once; mu guards
// the code counter, the outcomes and the saved tokens.
struct FakePortal : ka::AuthAPI {
  std::mutex mu;
  std::condition_variable cv;
  int codes = 0;
  std::map<std::string, std::optional<Error>> outcome;  // user code -> set when it may end
  std::vector<std::string> saved;                       // access tokens saved, in order
  bool deleted = false;

  // The outcome is stored before waking anyone, so a Finish that comes before the login starts to
  // wait is not lost. All waiters are woken because logins for different codes share one condition
  // variable, and each checks its own code again.
  void Finish(const std::string& code, Error e) {
    std::lock_guard lk(mu);
    outcome[code] = e;
    cv.notify_all();
  }
  // Codes count up from 1 for each portal: the first fetch gives CODE1 with device code dev-CODE1,
  // the second CODE2. Tests name their sign-ins by this order.
  std::pair<ka::DeviceCodeResponse, Error> FetchDeviceCode() override {
    std::lock_guard lk(mu);
    ka::DeviceCodeResponse dc;
    dc.UserCode = "CODE" + std::to_string(++codes);
    dc.DeviceCode = "dev-" + dc.UserCode;
    dc.VerificationUri = "https://portal.example.test/activate";
    return {dc, Error()};
  }
  std::string GetVerificationURLWithUserCode(const std::string& uri,
                                             const std::string& code) override {
    return uri + "?user_code=" + code;
  }
  // An empty Error gives a token and Ada as the user; "user info failed" gives the token without a
  // user; any other error gives neither. The token is named after the user code, for example
  // token-CODE1, so the saved list shows which sign-in was kept.
  std::pair<ka::LoginResult, Error> CompleteDeviceCodeLogin(const ka::DeviceCodeResponse& dc,
                                                            const ka::StatusCallback&) override {
    std::unique_lock lk(mu);
    // The wait releases mu, so Finish and further device code fetches can go on meanwhile. Looking
    // up a code that has no entry yet adds an empty one, which counts as not finished.
    cv.wait(lk, [&] { return outcome[dc.UserCode].has_value(); });
    ka::LoginResult r;
    r.Token.AccessToken = "token-" + dc.UserCode;
    Error e = *outcome[dc.UserCode];
    if (!e || e.Message() == "user info failed") {
      if (!e) r.UserInfo = Ada();
    } else {
      r.Token.AccessToken.clear();
    }
    return {r, e};
  }
  Error SaveAuth(const std::optional<ka::TokenResponse>& t,
                 const std::optional<ka::UserInfo>&) override {
    std::lock_guard lk(mu);
    // A save without a token is recorded as an empty string, so it still shows up in the list.
    saved.push_back(t ? t->AccessToken : "");
    return Error();
  }
  Error DeleteAuth() override {
    deleted = true;
    return Error();
  }
  // The answer is fixed and does not depend on DeleteAuth, so a test can ask for the status even
  // after logging out.
  std::pair<ka::AuthStatus, Error> CheckAuthStatus() override {
    ka::AuthStatus st;
    st.Authenticated = true;
    st.UserInfo = Ada();
    return {st, Error()};
  }
  std::pair<ka::LoginResult, Error> LoginWithDeviceCode(const ka::DeviceCodeResponse&,
                                                        const ka::StatusCallback&) override {
    // The service is expected to sign in through CompleteDeviceCodeLogin; this route answers with
    // an error, so using it could not pass for a success.
    return {{}, Error::New("unused")};
  }
  std::pair<std::string, Error> GetAccessToken() override { return {"", Error()}; }
  Error LoadEphemeralFromRefreshToken(const std::string&) override { return Error(); }
  std::pair<std::string, Error> LoginAndReturnRefreshToken(const ka::DeviceCodeResponse&,
                                                           const ka::StatusCallback&) override {
    return {"", Error()};
  }
};

struct AuthTest : ::testing::Test {
  std::shared_ptr<FakePortal> portal = std::make_shared<FakePortal>();
  WsRecorder sent;
  int cleared = 0;
  Error contentAccess;
  // Declared last so that it is destroyed first: its destruction waits for the background
  // sign-ins, which still use the recorder and the fields above through the callbacks.
  std::unique_ptr<ws::service::auth::Service> svc;
  void SetUp() override {
    ws::service::auth::Options o;
    o.auth = portal;
    o.send = sent.Fn();
    // The field is read when the callback runs, not when it is set up, so a test can still choose
    // the error after SetUp.
    o.fetchUserContentAccess = [this] { return contentAccess; };
    o.clearEngineAuth = [this] {
      ++cleared;
      return Error();
    };
    o.checkKeyring = [] { return Error(); };
    svc = std::make_unique<ws::service::auth::Service>(std::move(o));
  }
};

TEST_F(AuthTest, DeviceCodeAtOnceThenBroadcasts) {
  // This returns while the login is still waiting, since nothing has finished CODE1 yet. The page
  // therefore gets its code without waiting for the user to approve it.
  auto [dc, err] = svc->FetchDeviceCode();
  ASSERT_FALSE(err);
  EXPECT_EQ(dc.UserCode, "CODE1");
  // The address is the portal's plain one passed through GetVerificationURLWithUserCode, so the
  // user need not type the code.
  EXPECT_EQ(dc.VerificationUri, "https://portal.example.test/activate?user_code=CODE1");
  portal->Finish("CODE1", Error());
  auto types = sent.WaitTypes(2);
  EXPECT_EQ(types, (std::vector<std::string>{"auth_success", "remotes_updated"}));
  std::lock_guard lk(sent.mu);
  EXPECT_EQ(sent.msgs[0].first, "");  // to every page
  EXPECT_EQ(
      json::Dump(sent.msgs[0].second.Data),
      R"({"user_id":"u1","email":"a@example.test","given_name":"Ada","family_name":"Lovelace"})");
}

TEST_F(AuthTest, StaleSignInEndingAfterANewerSuccessSaysNothing) {
  svc->FetchDeviceCode();  // CODE1, the stale one
  svc->FetchDeviceCode();  // CODE2
  // The newer sign-in ends first, and both of its messages are awaited before CODE1 is released.
  // That fixes the order the test is about.
  portal->Finish("CODE2", Error());
  EXPECT_EQ(sent.WaitTypes(2), (std::vector<std::string>{"auth_success", "remotes_updated"}));
  portal->Finish("CODE1", Error());  // succeeds later: would overwrite CODE2's sign-in
  svc.reset();                       // waits for both background sign-ins
  // With the service gone no background thread is left, so the messages and saved tokens can be
  // read without their locks.
  EXPECT_EQ(sent.msgs.size(), 2u);
  EXPECT_EQ(portal->saved, std::vector<std::string>{"token-CODE2"});
}

TEST_F(AuthTest, FailuresReachEveryPage) {
  svc->FetchDeviceCode();
  portal->Finish("CODE1", Error::New("user info failed"));
  EXPECT_EQ(sent.WaitTypes(1), std::vector<std::string>{"auth_error"});
  {
    std::lock_guard lk(sent.mu);
    EXPECT_EQ(sent.msgs[0].first, "");
    // The page gets a readable sentence, not the portal's own error text.
    EXPECT_EQ(json::Dump(sent.msgs[0].second.Data),
              R"({"error":"Sign-in failed: the portal did not return the user's details."})");
  }
  // The token without user is kept, so the engines can still use it.
  std::lock_guard lk(portal->mu);
  // Only the error message has been awaited, so this check relies on the token being saved before
  // auth_error is sent.
  EXPECT_EQ(portal->saved, std::vector<std::string>{"token-CODE1"});
}

TEST_F(AuthTest, FailedContentAccessIsOnlyLogged) {
  contentAccess = Error::New("portal busy");
  svc->FetchDeviceCode();
  portal->Finish("CODE1", Error());
  svc.reset();
  // The sign-in itself still counts as a success, but remotes_updated is left out when the content
  // access could not be fetched. Resetting the service first makes sure that no later message is
  // missed.
  ASSERT_EQ(sent.msgs.size(), 1u);
  EXPECT_EQ(sent.msgs[0].second.Type, "auth_success");
}

TEST_F(AuthTest, LogoutAndStatus) {
  ASSERT_FALSE(svc->Logout());
  EXPECT_TRUE(portal->deleted);
  EXPECT_EQ(cleared, 1);  // the engines' remote sign-ins go too
  // Logging out sends the same message as a completed sign-in, so that pages learn of the changed
  // remotes either way.
  EXPECT_EQ(sent.WaitTypes(1), std::vector<std::string>{"remotes_updated"});
  auto [st, err] = svc->CheckAuthStatus();
  ASSERT_FALSE(err);
  EXPECT_EQ(
      json::Dump(json::ToValue(st)),
      R"({"authenticated":true,"user_info":{"user_id":"u1","email":"a@example.test","given_name":"Ada","family_name":"Lovelace"}})");
}

TEST(Distractions, ReadFromTheMirroredContent) {
  auto failed = std::make_shared<FakeAssets>();
  ws::service::distraction::Service none(failed);
  // The failed sync does not stop the service from being made; it leaves the folder empty, and the
  // path is that empty folder followed by /distractions.json.
  EXPECT_EQ(none.FetchDistractions().second.Message(),
            "cannot find distraction file /distractions.json");

  auto assets = std::make_shared<FakeAssets>();
  assets->dir = MakeTempDir("gui");
  ws::service::distraction::Service svc(assets);
  // The file is written after the service is made and replaced further down, and both fetches see
  // the current text: the cards are read on each request, not kept from the start.
  WriteTestFile(assets->dir + "/distractions.json",
                R"([{"id":"d1","url":"https://x.example","label":"L","buttonLabel":"Go"}])");
  auto [list, err] = svc.FetchDistractions();
  ASSERT_FALSE(err);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ButtonLabel, "Go");
  WriteTestFile(assets->dir + "/distractions.json", R"({"not":"a list"})");
  // A search backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the parser's own wording open.
  EXPECT_EQ(svc.FetchDistractions().second.Message().rfind(
                "could not unmarshal distractions with error: ", 0),
            0u);
}

// An interface archive without its top folder leaves no content: that is logged when the
// service starts, not only hinted at by every card request.
TEST(Distractions, AnArchiveWithoutItsFolderIsLogged) {
  auto assets = std::make_shared<FakeAssets>();
  // Only the parent folder is created, so the gui path names a folder that does not exist.
  assets->dir = MakeTempDir("assets") + "/gui";
  std::string log = CapturedStderr([&] { ws::service::distraction::Service svc(assets); });
  EXPECT_NE(log.find("the interface content archive holds no folder gui: " + assets->dir +
                     " does not exist"),
            std::string::npos)
      << log;
  // An existing folder is enough to keep the log quiet, even though it holds no distractions.json.
  assets->dir = MakeTempDir("gui");
  EXPECT_EQ(CapturedStderr([&] { ws::service::distraction::Service svc(assets); }), "");
}

TEST(WebUtil, CoreProgressGoesToItsOwnClient) {
  WsRecorder sent;
  auto core = std::make_shared<FakeCore>();
  // The version is set through a free function, not on the WebUtil object, and GetCoreInstance
  // hands it to the Core it returns.
  ws::service::webutil::SetKeltVersion("9.9.9");
  ws::service::webutil::WebUtil wu(
      sent.Fn(), [core] { return core; }, std::make_shared<FakeAssets>());
  ws::presenter::Progress start;
  start.OperationId = "op";
  start.Status = "inProgress";
  start.Label = "Installing";
  start.SubLabel = "Starting install";
  start.TimeStarted = 1234;
  // The client id and the start record are bound to this Core's progress: each later report goes
  // to client-7 as a copy of the record with a new subLabel, while label and timeStarted stay as
  // given.
  auto [c, err] = wu.GetCoreInstance("client-7", start);
  ASSERT_FALSE(err);
  EXPECT_EQ(core->version, "9.9.9");
  core->Report(0, "Building dependencies...");
  ASSERT_EQ(sent.msgs.size(), 1u);
  EXPECT_EQ(sent.msgs[0].first, "client-7");
  EXPECT_EQ(sent.msgs[0].second.Type, "install_progress");
  EXPECT_EQ(
      json::Dump(sent.msgs[0].second.Data),
      R"({"operationId":"op","status":"inProgress","progress":0,"result":null,"error":"","label":"Installing","subLabel":"Building dependencies...","timeStarted":1234,"timeEnded":0})");
  // The assets were made without a folder, so their "offline" error comes back wrapped with the
  // asset type.
  EXPECT_EQ(wu.GetGuiDir().second.Message(), "could not sync AssetTypeGui with error: offline");

  // A download trying again reaches the page and the daemon's log; other lines only the page.
  std::string log = CapturedStderr([&] {
    core->Report(10, "14%: Downloaded 0.38 MB out of 2.70 MB..\r");
    core->Report(10, "No data from 127.0.0.1 for 30 s; trying again (2 of 5)\n");
  });
  ASSERT_EQ(sent.msgs.size(), 3u);
  // The text reaches the page unchanged, with its trailing line break.
  EXPECT_EQ(sent.msgs[2].second.Data["subLabel"],
            "No data from 127.0.0.1 for 30 s; trying again (2 of 5)\n");
  EXPECT_EQ(log.find("Downloaded"), std::string::npos) << log;
  // The log line carries the operation id, here op, before the text.
  EXPECT_NE(log.find(" op: No data from 127.0.0.1 for 30 s; trying again (2 of 5)\n"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace kelt::testing::web
