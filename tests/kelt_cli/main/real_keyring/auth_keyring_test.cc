// The stored sign-in end to end: the built program signs in at a fake portal, keeps the tokens
// in the real Secret Service (gnome-keyring in a private D-Bus session started by the
// run_with_keyring.sh wrapper) and reports, refreshes nothing and logs out. Without such a
// session these tests skip.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "real_keyring/keyring_portal.h"

namespace kelt::testing {
namespace {

class KeltStoredSignIn : public KeyringPortalTest {
 protected:
  std::string AuthJson() { return ReadTestFile(TestHome() + "/.varnel/kelt/auth.json"); }

  std::string SuccessJson() const {
    return "{\"message\":\"Logged in successfully\",\"status\":\"success\",\"user_info\":{"
           "\"email\":\"ada@example.com\",\"first_name\":\"Ada\",\"last_name\":\"Byron\","
           "\"user_id\":\"005U\"}}\n";
  }
};

TEST_F(KeltStoredSignIn, LoginStatusAndLogout) {
  KeltResult r = RunSession({"auth", "login"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "Opening verification URL in your default browser...\nStarting login process...\n"
            "Visit: " +
                VerificationUrl() +
                "\nEnter code: UC-1\nWaiting for authorization...\nFetching restricted "
                "manifest remotes...\nLogin successful!\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Opened(), "1\n" + VerificationUrl() + "\n");
  EXPECT_EQ(Calls(), (std::vector<std::string>{"device", "grant", "userinfo", "content"}));
  // The tokens went to the keyring, not to the file.
  std::string stored = AuthJson();
  EXPECT_EQ(stored.find("ACCESS-"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("REFRESH-"), std::string::npos) << stored;

  r = RunSession({"auth", "status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Authenticated\nUser ID: 005U\nEmail: ada@example.com\nName: Ada Byron\n");
  r = RunSession({"--json", "auth", "status"});
  EXPECT_EQ(r.out,
            "{\"authenticated\":true,\"user_info\":{\"email\":\"ada@example.com\",\"first_name\":"
            "\"Ada\",\"last_name\":\"Byron\",\"user_id\":\"005U\"}}\n");

  // Logout during an in-memory session removes the stored sign-in all the same.
  r = RunSession({"auth", "logout"}, Env({{"KELT_SECURE_TOKEN", "REFRESH-CI"}}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Logged out successfully!\n");
  r = RunSession({"auth", "status"});
  EXPECT_EQ(r.out, "Not authenticated\nRun 'kelt auth login' to authenticate\n");
}

TEST_F(KeltStoredSignIn, JsonLoginPrintsInstructionsThenSuccess) {
  // Restricted sources that cannot be fetched do not fail the sign-in.
  Answer(content, 500, "portal down");
  KeltResult r = RunSession({"--json", "auth", "login"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"message\":\"Visit the verification URI and enter the user code to complete "
            "authentication\",\"status\":\"instructions\",\"user_code\":\"UC-1\","
            "\"verification_uri\":\"" +
                VerificationUrl() + "\"}\n" + SuccessJson());
  EXPECT_EQ(r.err, "");

  // Text mode says so; an opener that fails is only a warning.
  StubBrowser(1);
  r = RunSession({"auth", "login"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Warning: Could not open browser automatically: exit status 1\nPlease "
                        "open the verification URL manually.\nStarting login process...\n",
                        0),
            0u)
      << r.out;
  EXPECT_NE(r.out.find("Fetching restricted manifest remotes...\nWarning: failed to fetch "
                       "restricted manifest remotes: failed to fetch user content access: "
                       "userContentAccess returned status 500: portal down\nLogin successful!\n"),
            std::string::npos)
      << r.out;
}

TEST_F(KeltStoredSignIn, SignInWithoutIdentityKeepsNothing) {
  Answer(userinfo, 500, "identity service down");
  KeltResult r = RunSession({"auth", "login", "--no-open-browser"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("\nError:\nlogin failed: failed to get user info: userinfo request "
                       "failed: status 500, body: identity service down\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Opened(), "");
  r = RunSession({"--json", "auth", "status"});
  EXPECT_EQ(r.out, "{\"authenticated\":false}\n");
  r = RunSession({"--json", "auth", "logout"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"status\": \"success\", \"message\": \"Logged out successfully\"}\n");
}

}  // namespace
}  // namespace kelt::testing
