// The token store against the real Secret Service (gnome-keyring in a private D-Bus
// session, started by run_with_keyring.sh). Elsewhere these tests skip.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/fs.h"
#include "kelt_core/auth/hooks.h"
#include "kelt_core/auth/keyring.h"
#include "kelt_core/auth/store.h"
#include "support/test_env.h"

namespace kelt::kelt_core::auth {
namespace {

// GoogleTest runs TearDown even when SetUp skips, so each test, run or skipped, ends with the
// module state reset and no Secret Service keyring installed for whatever runs next.
class AuthRealKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* marker = std::getenv("KELT_TEST_KEYRING");
    // getenv returns null for an unset variable, so the pointer is tested before a string is built
    // from it. Only the exact value "1" lets the tests run.
    if (!marker || std::string(marker) != "1")
      GTEST_SKIP() << "no D-Bus session with a test keyring (run through run_with_keyring.sh)";
    internal::ResetState();
    SetKeyring(NewSecretServiceKeyring());
  }
  void TearDown() override {
    internal::ResetState();
    SetKeyring(nullptr);
  }
};

TEST_F(AuthRealKeyring, GetSetDeleteWithNotFound) {
  auto kr = CurrentKeyring();
  const std::string service = "kelt-test-service";
  // This needs a keyring without the entry. The test deletes both of its entries at the end, so it
  // can run again in the same session.
  auto [missing, err] = kr->Get(service, "entry");
  EXPECT_TRUE(IsKeyringNotFound(err)) << err.Message();
  ASSERT_FALSE(kr->Set(service, "entry", "first secret"));
  // A second Set under the same service and name must replace the first value; "other" shows later
  // that Delete removes one name and not the whole service.
  ASSERT_FALSE(kr->Set(service, "entry", "second secret"));
  ASSERT_FALSE(kr->Set(service, "other", "other secret"));
  auto [value, gerr] = kr->Get(service, "entry");
  ASSERT_FALSE(gerr) << gerr.Message();
  EXPECT_EQ(value, "second secret");
  ASSERT_FALSE(kr->Delete(service, "entry"));
  EXPECT_TRUE(IsKeyringNotFound(kr->Get(service, "entry").second));
  // Deleting an absent entry reports not found rather than success, so a caller can tell the two
  // apart.
  EXPECT_TRUE(IsKeyringNotFound(kr->Delete(service, "entry")));
  EXPECT_EQ(kr->Get(service, "other").first, "other secret");
  EXPECT_FALSE(kr->Delete(service, "other"));
}

TEST_F(AuthRealKeyring, StoreKeepsTheTokensInTheKeyringOnly) {
  auto kr = CurrentKeyring();
  TokenResponse t;
  t.AccessToken = "access-token-value";
  t.RefreshToken = "refresh-token-value";
  t.TokenType = "Bearer";
  t.InstanceURL = "https://127.0.0.1:1/";
  UserInfo u;
  u.UserID = "005U";
  u.Email = "ada@example.com";
  ASSERT_FALSE(SaveAuth(t, u));
  EXPECT_EQ(kr->Get("kelt-oauth", "access_token").first, "access-token-value");
  EXPECT_EQ(kr->Get("kelt-oauth", "refresh_token").first, "refresh-token-value");
  const std::string file =
      kelt::testing::ReadTestFile(kelt::testing::TestHome() + "/.varnel/kelt/auth.json");
  // Both tokens end in "token-value", so this one search would find either of them in the file.
  EXPECT_EQ(file.find("token-value"), std::string::npos) << file;

  // Without the reset GetAuth could answer from the cache, and the tokens would not be shown to
  // come back from the keyring.
  internal::ResetState();  // a new process
  auto [auth, err] = GetAuth();
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(auth && auth->Token && auth->UserInfo);
  EXPECT_EQ(auth->Token->AccessToken, "access-token-value");
  EXPECT_EQ(auth->Token->RefreshToken, "refresh-token-value");
  EXPECT_EQ(auth->UserInfo->Email, "ada@example.com");

  ASSERT_FALSE(DeleteAuth());
  EXPECT_TRUE(IsKeyringNotFound(kr->Get("kelt-oauth", "access_token").second));
  EXPECT_TRUE(IsKeyringNotFound(kr->Get("kelt-oauth", "refresh_token").second));
  internal::ResetState();
  EXPECT_FALSE(GetAuth().first);
}

}  // namespace
}  // namespace kelt::kelt_core::auth
