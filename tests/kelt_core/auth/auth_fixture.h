// Shared set-up of the sign-in tests: a fake portal on 127.0.0.1 (HTTPS, test CA) whose
// answers are scripted per endpoint and which the configuration points at, an in-memory
// keyring, a settable clock and recorded sleeps.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kelt_core/auth/hooks.h"
#include "kelt_core/auth/keyring.h"
#include "kelt_core/auth/store.h"
#include "support/fixture_server.h"
#include "support/test_env.h"

namespace kelt::kelt_core::auth::testing {

// These paths key the scripted answers and the portal's request records; SetUp installs a handler
// for each of the four.
inline constexpr const char* kTokenPath = "/services/oauth2/token";
inline constexpr const char* kUserInfoPath = "/services/oauth2/userinfo";
inline constexpr const char* kContentAccessPath = "/services/apexrest/trovia/v1/userContentAccess";
inline constexpr const char* kArchiveURLPath = "/services/apexrest/trovia/v1/getArchiveURLForUser";

// An in-memory keyring; `fail` makes every call fail as an unreachable keyring does.
class FakeKeyring : public Keyring {
 public:
  std::pair<std::string, Error> Get(const std::string& service, const std::string& user) override {
    std::lock_guard l(mu);
    if (fail) return {"", Error::New("keyring lookup failed: no D-Bus session")};
    auto it = entries.find({service, user});
    if (it == entries.end()) return {"", ErrKeyringNotFound()};
    return {it->second, Error()};
  }
  Error Set(const std::string& service, const std::string& user,
            const std::string& secret) override {
    std::lock_guard l(mu);
    if (fail) return Error::New("keyring store failed: no D-Bus session");
    entries[{service, user}] = secret;
    return Error();
  }
  Error Delete(const std::string& service, const std::string& user) override {
    std::lock_guard l(mu);
    if (fail) return Error::New("keyring delete failed: no D-Bus session");
    // erase returns how many entries went, 0 or 1, so deleting a missing entry reports not found
    // instead of success.
    return entries.erase({service, user}) ? Error() : ErrKeyringNotFound();
  }
  std::string Entry(const std::string& user) {
    std::lock_guard l(mu);
    auto it = entries.find({kKeyringService, user});
    return it == entries.end() ? "<none>" : it->second;
  }
  size_t Size() {
    std::lock_guard l(mu);
    return entries.size();
  }

  std::mutex mu;
  std::map<std::pair<std::string, std::string>, std::string> entries;
  bool fail = false;
};

// Tokens and device codes in these tests all carry one of these marks.
inline void ExpectNoSecret(const std::string& text) {
  // The marks are prefixes, so one match anywhere is enough: "ACCESS-1" and "ACCESS-old" both trip
  // the first.
  for (const char* mark : {"ACCESS-", "REFRESH-", "DEVICE-"})
    EXPECT_EQ(text.find(mark), std::string::npos) << "secret in: " << text;
}

struct Answer {
  int status = 200;
  std::string body;
};

// The test files alias this fixture to their own suite names. SetUp replaces process-wide state
// (time zone, keyring, configuration, clock, sleep), so a new hook set here needs its counterpart
// in TearDown.
class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    internal::ResetState();
    keyring = std::make_shared<FakeKeyring>();
    SetKeyring(keyring);
    kelt_libs::util::internal::ResetConfigStateForTest();
    saved_now = nowFn;
    saved_sleep = sleepFn;
    // The base ends in "/services/", so that the client's token and user info requests land on
    // kTokenPath and kUserInfoPath.
    SetConfig("sfOauthBaseUrl", portal.Url("/services/"));
    SetConfig("sfClientId", "client-1");
    now = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));  // 2026-01-01
    // Reads the member at each call, so a test moves time simply by changing `now`.
    nowFn = [this] { return now; };
    // Records the wait and returns at once. The division drops fractions: 2000 ms and 2500 ms are
    // both recorded as "sleep 2s".
    sleepFn = [this](std::chrono::milliseconds d) {
      std::lock_guard l(mu);
      events.push_back("sleep " + std::to_string(d.count() / 1000) + "s");
    };
    for (const char* p : {kTokenPath, kUserInfoPath, kContentAccessPath, kArchiveURLPath})
      portal.Handle(p, [this, p](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard l(mu);
        events.push_back(req.method + " " + req.path);
        auto& q = script[p];
        // Sent when the queue is empty, so a request beyond the script gets a 404 and does not
        // hang.
        Answer a{404, "no scripted answer"};
        if (!q.empty()) {
          a = q.front();
          // The last answer stays only under keep_last: a queue of A, B then answers A, B, B and
          // so on, while without it the third call gets the 404.
          if (q.size() > 1 || !keep_last[p]) q.pop_front();
        }
        res.status = a.status;
        res.set_content(a.body, "application/json");
      });
  }

  void TearDown() override {
    internal::ResetState();
    SetKeyring(nullptr);
    kelt_libs::util::JoinTemplateTask();
    kelt_libs::util::internal::ResetConfigStateForTest();
    // Both replacement hooks capture this fixture, so the saved ones must be back before it is
    // destroyed.
    nowFn = saved_now;
    sleepFn = saved_sleep;
  }

  // Sets a configuration value for this test (in memory only).
  static void SetConfig(const std::string& key, const std::string& value) {
    // A failed ASSERT leaves only this function, not the test that called it.
    ASSERT_FALSE(Utils()->UpdateSettings({{key, value}}));
  }

  // Queues answers for an endpoint; with `repeat_last` the last one answers every later call.
  void Script(const std::string& path, std::vector<Answer> answers, bool repeat_last = false) {
    // Appends to answers still queued from an earlier call, so a test that loops over cases clears
    // `script` first. The repeat flag is overwritten for the whole endpoint.
    std::lock_guard l(mu);
    for (auto& a : answers) script[path].push_back(std::move(a));
    keep_last[path] = repeat_last;
  }

  std::vector<std::string> Events() {
    std::lock_guard l(mu);
    return events;
  }

  int64_t NowMillis() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  }

  std::string ToolDir() const { return kelt::testing::TestHome() + "/.varnel/kelt"; }
  std::string AuthFile() const { return ToolDir() + "/auth.json"; }

  // A token reply as the portal sends it.
  static std::string TokenBody(const std::string& access, const std::string& refresh,
                               const std::string& issued_at, const std::string& instance) {
    // issued_at is pasted in as raw JSON, so the caller decides whether it is a number or a quoted
    // string.
    std::string b = R"({"access_token":")" + access + R"(","token_type":"Bearer","scope":"api",)" +
                    R"("id":"https://portal/id/1","instance_url":")" + instance +
                    R"(","signature":"sig=","issued_at":)" + issued_at;
    // With no refresh token the member is left out altogether, not sent with an empty value.
    if (!refresh.empty()) b += R"(,"refresh_token":")" + refresh + "\"";
    return b + "}";
  }
  std::string TokenBody(const std::string& access, const std::string& refresh) const {
    // Stamps the reply with the fixture's time at this call, not at the time the portal sends it.
    // At the starting time that is "1767225600000", as a string.
    return TokenBody(access, refresh, "\"" + std::to_string(NowMillis()) + "\"", portal.Url("/"));
  }

  static constexpr const char* kUserBody =
      R"({"user_id":"005U","email":"ada@example.com","given_name":"Ada","family_name":"Byron",)"
      R"("updated_at":"2025-06-01T10:00:00Z","extra":1})";

  // Signs in through the store as a finished device flow would.
  void StoreSignIn(const std::string& access = "ACCESS-1", const std::string& refresh = "REFRESH-1",
                   int64_t issued_at_ms = -1) {
    TokenResponse t;
    t.AccessToken = access;
    t.RefreshToken = refresh;
    t.TokenType = "Bearer";
    t.InstanceURL = portal.Url("/");
    // A negative argument, the default, stands for the fixture's current time; zero is taken
    // literally.
    t.IssuedAt = issued_at_ms < 0 ? NowMillis() : issued_at_ms;
    UserInfo u;
    u.UserID = "005U";
    u.Email = "ada@example.com";
    ASSERT_FALSE(SaveAuth(t, u)) << "stored sign-in";
  }

  kelt::testing::FixtureServer portal;
  std::shared_ptr<FakeKeyring> keyring;
  std::chrono::system_clock::time_point now;

  // Taken by the portal's handlers, by sleepFn, and by Script and Events, because requests are
  // answered on the server's threads while the test runs on its own.
  std::mutex mu;
  std::vector<std::string> events;
  std::map<std::string, std::deque<Answer>> script;
  std::map<std::string, bool> keep_last;

 private:
  decltype(nowFn) saved_now;
  decltype(sleepFn) saved_sleep;
};

}  // namespace kelt::kelt_core::auth::testing
