/*
 * Checks how a sign-in is split between auth.json, which holds token data, user and manifest
 * sources, and the keyring, which alone holds the tokens. Most tests seed a sign-in with
 * StoreSignIn, act through calls such as SaveAuth, GetAuth or DeleteAuth, and then look at the
 * file and the in-memory keyring directly. GetAuth keeps its answer in a process-wide cache, so a
 * test that changes the store behind its back calls ResetState or ClearAuthCache before it expects
 * a fresh read. Time comes from the fixture's clock, now, which tests move by hand. The last test
 * adds a second process to exercise auth.lock.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "auth_fixture.h"
#include "base/fs.h"
#include "base/process.h"

namespace kelt::kelt_core::auth::testing {
namespace {

using kelt::testing::ReadTestFile;
using kelt::testing::WriteTestFile;
using AuthStore = AuthTest;

TEST_F(AuthStore, WritesAuthJsonExactlyAndNeverATokenInIt) {
  // The fraction shows that trailing zeros are dropped: 123456700 ns is written as .1234567.
  now += std::chrono::nanoseconds(123456700);
  // The issue time lies ten minutes before the clock's 1767225600 s, so issued_at in the file must
  // come from the reply while the other three times come from the save.
  StoreSignIn("ACCESS-1", "REFRESH-1", 1767225000000);
  const std::string want = R"({
  "token_type": "Bearer",
  "instance_url": ")" + portal.Url("/") +
                           R"(",
  "issued_at": 1767225000000,
  "token_updated_at": "2026-01-01T00:00:00.1234567Z",
  "refresh_token_last_used": "2026-01-01T00:00:00.1234567Z",
  "user_id": "005U",
  "email": "ada@example.com",
  "user_updated_at": "2026-01-01T00:00:00.1234567Z"
})";
  EXPECT_EQ(ReadTestFile(AuthFile()), want);
  struct stat st {};
  ASSERT_EQ(::stat(AuthFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Saves go through a temp file beside auth.json, and a successful one must leave none behind.
  EXPECT_FALSE(fs::PathExists(AuthFile() + ".tmp"));
  EXPECT_TRUE(fs::PathExists(ToolDir() + "/auth.lock"));
  EXPECT_EQ(keyring->Entry("access_token"), "ACCESS-1");
  EXPECT_EQ(keyring->Entry("refresh_token"), "REFRESH-1");

  // Sources are kept by later saves; the file stays free of tokens.
  ASSERT_FALSE(SaveRestrictedManifestRemotes({{"AR", "https://site.test/ar/"}}));
  TokenResponse again;
  again.AccessToken = "ACCESS-2";
  again.TokenType = "Bearer";
  again.IssuedAt = 1767225600000;
  ASSERT_FALSE(SaveAuth(again, std::nullopt));
  const std::string text = ReadTestFile(AuthFile());
  // Only the tail is compared, because manifest_remotes is written last and the second save
  // changed fields before it.
  EXPECT_TRUE(text.ends_with(R"(  "manifest_remotes": [
    {
      "name": "AR",
      "url": "https://site.test/ar/"
    }
  ]
})")) << text;
  ExpectNoSecret(text);
  // An empty refresh token in a save removes the stored one.
  EXPECT_EQ(keyring->Entry("refresh_token"), "<none>");
  auto [remotes, rerr] = GetRestrictedManifestRemotes();
  EXPECT_EQ(remotes, (std::vector<ManifestRemote>{{"AR", "https://site.test/ar/"}}));
}

TEST(AuthTime, WritesAndReadsRFC3339) {
  struct Case {
    const char* tz;
    int64_t sec;
    int32_t nsec;
    std::string text;
  };
  // POSIX TZ strings count hours west of UTC, so "IST-5:30" gives +05:30 and "EST5" gives -05:00.
  // In the last row midnight UTC becomes 19:00 on the previous day.
  std::vector<Case> cases = {
      {"UTC", 1767225600, 0, "2026-01-01T00:00:00Z"},
      {"UTC", 1767225600, 500000000, "2026-01-01T00:00:00.5Z"},
      {"UTC", 951782400, 1, "2000-02-29T00:00:00.000000001Z"},
      {"IST-5:30", 1767225600, 0, "2026-01-01T05:30:00+05:30"},
      {"EST5", 1767225600, 120000000, "2025-12-31T19:00:00.12-05:00"},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    // The C library takes up the changed TZ here; without the call local times could still use the
    // previous zone.
    tzset();
    Time t = Time::Local(TimePoint(std::chrono::seconds(c.sec) + std::chrono::nanoseconds(c.nsec)));
    EXPECT_EQ(FormatRFC3339(t), c.text);
    auto [back, err] = ParseRFC3339(c.text);
    ASSERT_FALSE(err) << c.text;
    EXPECT_EQ(back.sec, c.sec);
    EXPECT_EQ(back.nsec, c.nsec);
    EXPECT_EQ(FormatRFC3339(back), c.text);
  }
  setenv("TZ", "UTC", 1);
  tzset();
  // A default Time is the first instant of year 1, not the Unix epoch, and its text must read back
  // as zero.
  EXPECT_EQ(FormatRFC3339(Time{}), "0001-01-01T00:00:00Z");
  auto [zero, zerr] = ParseRFC3339("0001-01-01T00:00:00Z");
  EXPECT_FALSE(zerr);
  EXPECT_TRUE(zero.IsZero());
  // Near misses: no time, no offset, month 13, 29 February in a common year (2000 above is a leap
  // year), a dot without digits, an offset without its colon, and trailing text.
  for (const char* bad :
       {"", "2026-01-01", "2026-01-01T00:00:00", "2026-13-01T00:00:00Z", "2025-02-29T00:00:00Z",
        "2026-01-01T00:00:00.Z", "2026-01-01T00:00:00+0500", "2026-01-01T00:00:00Zjunk"}) {
    EXPECT_TRUE(ParseRFC3339(bad).second) << bad;
  }
}

TEST_F(AuthStore, SaveWithoutUserKeepsTheUserOnFile) {
  StoreSignIn();
  TokenResponse t;
  t.AccessToken = "ACCESS-2";
  t.RefreshToken = "REFRESH-2";
  t.TokenType = "Bearer";
  ASSERT_FALSE(SaveAuth(t, std::nullopt));
  auto [st, err] = Status();
  ASSERT_FALSE(err);
  EXPECT_TRUE(st.Authenticated);
  ASSERT_TRUE(st.UserInfo);
  EXPECT_EQ(st.UserInfo->Email, "ada@example.com");
  auto [auth, aerr] = GetAuth();
  ASSERT_TRUE(auth && auth->Token);
  EXPECT_EQ(auth->Token->AccessToken, "ACCESS-2");
  // A zero issue time in the reply becomes the time of the save.
  EXPECT_EQ(auth->Token->IssuedAt, NowMillis());

  EXPECT_EQ(SaveAuth(std::nullopt, std::nullopt).Message(), "SaveAuth: token is nil");
}

TEST_F(AuthStore, SignedOutStates) {
  struct Case {
    std::string name;
    std::optional<std::string> file;  // auth.json content, none for no file
    bool keyring_access;
    bool has_user;
  };
  // A token counts only if the file has token data and the keyring has the access token. Token
  // data without its keyring entry hides even the user in the same file, so has_user is false
  // there, while a user without token data is still returned.
  std::vector<Case> cases = {
      {"nothing stored", std::nullopt, false, false},
      {"empty file", "", true, false},
      {"empty object", "{}", true, false},
      {"token data without keyring entry",
       R"({"token_type":"Bearer","issued_at":5,"user_id":"005U","email":"a@b"})", false, false},
      {"user only", R"({"user_id":"005U","email":"a@b"})", true, true},
      // A token in the file is not a sign-in: tokens live only in the keyring.
      {"token in the file", R"({"access_token":"ACCESS-x","user_id":"005U"})", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    internal::ResetState();
    // Each case starts from an empty keyring and tool folder, so nothing from the case before can
    // pass for a sign-in.
    keyring->entries.clear();
    kelt_libs::util::JoinTemplateTask();  // it writes into the tool folder
    std::filesystem::remove_all(ToolDir());
    if (c.file) WriteTestFile(AuthFile(), *c.file);
    if (c.keyring_access) keyring->entries[{kKeyringService, kKeyringAccessToken}] = "ACCESS-k";

    auto [auth, err] = GetAuth();
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(auth.has_value(), c.has_user);
    if (auth) {
      EXPECT_FALSE(auth->Token);
    }
    EXPECT_FALSE(CurrentSessionIsLoggedIn());
    auto [st, serr] = Status();
    EXPECT_FALSE(serr);
    EXPECT_FALSE(st.Authenticated);
    auto [cst, cerr] = CheckAuthStatus();
    EXPECT_FALSE(cerr);
    EXPECT_FALSE(cst.Authenticated);
    EXPECT_FALSE(cst.Ephemeral);
    auto [token, terr] = GetAccessToken();
    EXPECT_FALSE(terr);
    EXPECT_EQ(token, "");
  }
  // None of these states may lead to a request, since there is no usable sign-in to refresh.
  EXPECT_EQ(portal.TotalCount(), 0);
}

TEST_F(AuthStore, CorruptAuthJsonReadsAsNotSignedIn) {
  struct Case {
    std::string text;
    std::string error;
  };
  std::vector<Case> cases = {
      {"{\"token_type\": \"Bearer\",", "failed to read auth data: failed to parse auth.json: "},
      {"[1, 2]", "failed to read auth data: failed to parse auth.json: json: cannot unmarshal"},
      {R"({"token_type":"Bearer","token_updated_at":"yesterday"})",
       "failed to read auth data: failed to parse auth.json: parsing time \"yesterday\""},
      {R"({"issued_at":"5"})", "failed to read auth data: failed to parse auth.json: json: "},
  };
  // With an access token in the keyring, the unreadable file is the only thing that keeps each
  // case from being signed in.
  keyring->entries[{kKeyringService, kKeyringAccessToken}] = "ACCESS-k";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    internal::ResetState();
    WriteTestFile(AuthFile(), c.text);
    auto [auth, err] = GetAuth();
    EXPECT_TRUE(err.Message().starts_with(c.error)) << err.Message();
    EXPECT_FALSE(auth);
    // Status passes the read error on, while CheckAuthStatus below answers plainly that nobody is
    // signed in.
    EXPECT_TRUE(Status().second);
    auto [st, cerr] = CheckAuthStatus();
    EXPECT_FALSE(cerr);
    EXPECT_FALSE(st.Authenticated);
    EXPECT_FALSE(CurrentSessionIsLoggedIn());
    // A failed read is not cached: the next call reads again.
    EXPECT_TRUE(GetAuth().second);
    // A save does not overwrite what it cannot read.
    TokenResponse t;
    t.AccessToken = "ACCESS-2";
    EXPECT_TRUE(SaveAuth(t, std::nullopt).Message().starts_with(c.error));
    EXPECT_EQ(ReadTestFile(AuthFile()), c.text);
  }
}

TEST_F(AuthStore, UnreachableKeyring) {
  StoreSignIn();
  const std::string before = ReadTestFile(AuthFile());
  // With the sign-in still cached, GetAuth would not need the keyring and the failure would not
  // show.
  internal::ResetState();
  keyring->fail = true;
  auto [auth, err] = GetAuth();
  EXPECT_EQ(err.Message(),
            "failed to get access token from keyring: keyring lookup failed: no "
            "D-Bus session");
  auto [st, cerr] = CheckAuthStatus();
  EXPECT_FALSE(cerr);
  EXPECT_FALSE(st.Authenticated);
  TokenResponse t;
  t.AccessToken = "ACCESS-2";
  EXPECT_EQ(SaveAuth(t, std::nullopt).Message(),
            "failed to save access token to keyring: keyring store failed: no D-Bus session");
  // A save that cannot store the token must stop before it replaces auth.json, and must not put
  // the token there instead.
  EXPECT_EQ(ReadTestFile(AuthFile()), before);
  // Deleting says that the tokens stayed in the keyring, and still removes the file.
  EXPECT_EQ(DeleteAuth().Message(),
            "failed to delete tokens from keyring: keyring delete failed: no D-Bus session");
  EXPECT_FALSE(fs::PathExists(AuthFile()));
  // Once it answers, a sign-out removes what it held.
  keyring->fail = false;
  // The entry outlived the failed save and the failed delete unchanged.
  EXPECT_EQ(keyring->Entry("access_token"), "ACCESS-1");
  EXPECT_FALSE(DeleteAuth());
  EXPECT_EQ(keyring->Size(), 0u);
}

TEST_F(AuthStore, CacheHidesChangesByOthersUntilOwnSaveOrDelete) {
  StoreSignIn();
  ASSERT_TRUE(GetAuth().first);
  // Another process signs out.
  std::filesystem::remove(AuthFile());
  keyring->entries.clear();
  EXPECT_TRUE(GetAuth().first) << "cached";
  EXPECT_TRUE(CurrentSessionIsLoggedIn());
  // Nothing is left in the store to delete, yet the call must still drop the cached sign-in.
  ASSERT_FALSE(DeleteAuth());
  EXPECT_FALSE(GetAuth().first);

  // Another process signs in while this one has cached "nobody".
  StoreSignIn();
  internal::ResetState();
  // Moving the file away lets this process load and cache "nobody"; moving it back stands for the
  // other process's sign-in.
  std::filesystem::rename(AuthFile(), AuthFile() + ".away");
  EXPECT_FALSE(GetAuth().first);
  std::filesystem::rename(AuthFile() + ".away", AuthFile());
  EXPECT_FALSE(GetAuth().first) << "the absence of a sign-in is cached too";
  ClearAuthCache();
  EXPECT_TRUE(GetAuth().first);
}

// A load that read the store before a save finished must not put the old sign-in back into
// the cache after that save cleared it: it would stay there for the life of the process.
TEST_F(AuthStore, LoadRacingASaveNeverCachesTheOldSignIn) {
  StoreSignIn("ACCESS-1", "REFRESH-1");
  ClearAuthCache();
  bool saved = false;
  // The hook runs after GetAuth has read the store and before it returns, which places a complete
  // save inside the load. The flag is set before StoreSignIn, so a load that runs the hook again
  // returns at once instead of saving again.
  internal::afterAuthLoadFn = [&] {
    if (saved) return;
    saved = true;
    StoreSignIn("ACCESS-2", "REFRESH-2");
  };
  auto [racing, err] = GetAuth();
  // The hook refers to a local variable of this test, so it must not outlive it.
  internal::afterAuthLoadFn = nullptr;
  ASSERT_FALSE(err);
  ASSERT_TRUE(saved);
  EXPECT_EQ(racing->Token->AccessToken, "ACCESS-1") << "what it read before the save";
  auto [after, err2] = GetAuth();
  ASSERT_FALSE(err2);
  EXPECT_EQ(after->Token->AccessToken, "ACCESS-2");
  EXPECT_EQ(after->Token->RefreshToken, "REFRESH-2");
}

TEST_F(AuthStore, FailedWriteKeepsThePreviousFile) {
  StoreSignIn();
  const std::string before = ReadTestFile(AuthFile());
  // A directory under the temp file's name makes opening it for writing fail, even for root, whom
  // a permission bit would not stop.
  std::filesystem::create_directory(AuthFile() + ".tmp");
  UserInfo u;
  u.Email = "eve@example.com";
  TokenResponse t;
  t.AccessToken = "ACCESS-2";
  t.RefreshToken = "REFRESH-2";
  Error err = SaveAuth(t, u);
  EXPECT_TRUE(err.Message().starts_with("failed to save auth data: failed to write temp file: "))
      << err.Message();
  ExpectNoSecret(err.Message());
  EXPECT_EQ(ReadTestFile(AuthFile()), before);
  // The prefix is 27 characters long; this call reports the write error without the "failed to
  // save auth data" that SaveAuth puts in front.
  EXPECT_EQ(SaveRestrictedManifestRemotes({{"X", "https://x.test/"}}).Message().substr(0, 27),
            "failed to write temp file: ");
  EXPECT_EQ(ReadTestFile(AuthFile()), before);
}

TEST_F(AuthStore, DeleteAuthRemovesTheSignInAndKeepsTheLock) {
  StoreSignIn();
  ASSERT_FALSE(SaveRestrictedManifestRemotes({{"AR", "https://site.test/ar/"}}));
  ASSERT_FALSE(DeleteAuth());
  EXPECT_FALSE(fs::PathExists(AuthFile()));
  // If the lock file were removed, one process could hold a lock on the old file while another
  // locked a new one under the same name.
  EXPECT_TRUE(fs::PathExists(ToolDir() + "/auth.lock"));
  EXPECT_EQ(keyring->Size(), 0u);
  EXPECT_FALSE(GetAuth().first);
  // The sources live in auth.json too, so signing out drops them with the user.
  EXPECT_TRUE(GetRestrictedManifestRemotes().first.empty());
  EXPECT_FALSE(DeleteAuth()) << "nothing to delete is no error";
}

// Another process that saves its sign-in over and over never undoes a change of the
// sources, because each read-modify-write of auth.json holds auth.lock throughout.
TEST_F(AuthStore, ConcurrentWritersKeepEachOthersUpdates) {
  StoreSignIn();
  const std::string stop = kelt::testing::TestHome() + "/stop";
  proc::Cmd child(KELT_AUTH_WRITER_CHILD, {stop});
  // Sharing HOME makes the child work on the same auth.json and auth.lock as this test.
  child.SetEnv(proc::EnvironWith({"HOME=" + kelt::testing::TestHome()}));
  ASSERT_FALSE(child.Start());
  auto child_saves = [&] {
    std::string text = ReadTestFile(AuthFile());
    size_t at = text.find("\"email\": \"child");
    // The searched text is 15 characters long, so the number starts right after "child" and stoi
    // stops at the closing quote: "child12" gives 12. Before the child's first save the result is
    // -1.
    return at == std::string::npos ? -1 : std::stoi(text.substr(at + 15));
  };
  for (int round = 0; round < 40; ++round) {
    // A new name each round exposes a lost update: if the child wrote back what it had read
    // earlier, round 5 would find KEEP-4 instead of KEEP-5.
    const std::string name = "KEEP-" + std::to_string(round);
    ASSERT_FALSE(SaveRestrictedManifestRemotes({{name, "https://r.test/"}}));
    // Wait until the child has finished two more saves, which began after ours ended.
    const int seen = child_saves();
    int polls = 0;
    // The loop spins without sleeping; the poll limit turns a stalled child into a failure instead
    // of a hang.
    while (child_saves() < seen + 2 && ++polls < 1000000) {
    }
    ASSERT_LT(polls, 1000000) << "the child made no progress";
    auto [remotes, err] = GetRestrictedManifestRemotes();
    ASSERT_FALSE(err);
    ASSERT_EQ(remotes.size(), 1u);
    EXPECT_EQ(remotes[0].Name, name) << "round " << round;
  }
  WriteTestFile(stop, "");
  // Wait must report no error, so a child that failed along the way also fails the test.
  EXPECT_FALSE(child.Wait());
}

}  // namespace
}  // namespace kelt::kelt_core::auth::testing
