// The sign-in commands through the built program, against a fake portal: the in-memory
// session from --token-file or $KELT_SECURE_TOKEN, and the refresh-token export (prompt,
// streams, the output file and its mode, the browser opener). The stored sign-in, which needs
// the system keyring, is in real_keyring/.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "engines_manager/fake_engine_fixture.h"
#include "portal_fixture.h"
#include "support/package_site.h"

namespace kelt::testing {
namespace {

class KeltAuth : public PortalTest {
 protected:
  static int Mode(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  }
  bool Contacted(const std::string& kind) {
    for (const auto& c : Calls())
      if (c == kind) return true;
    return false;
  }
};

constexpr const char* kWarning =
    "WARNING: 'kelt login --export-token' produces a refresh token that grants CI/CD\n"
    "access to your account (installing packages, accessing restricted content, etc.)\n"
    "until it's revoked or expires (expires after 30 days of inactivity). It is not a temporary "
    "password.\n\nRecommended handling:\n  - Write to a file with -o and verify mode 0600.\n"
    "  - Store the token only in a secrets manager (e.g. CI encrypted secrets).\n"
    "  - Never paste into chat, tickets, screen shares, or commit to a repo.\n\n"
    "Using the token on a build machine (either option):\n"
    "  - Set env var:   export KELT_SECURE_TOKEN=<refresh-token>\n"
    "  - Or use a file: kelt --token-file /path/to/token <command>\n";

constexpr const char* kNextSteps =
    "\nNext steps \xe2\x80\x94 use this refresh token on a build machine, either:\n"
    "  - Set it as an environment variable:\n      export KELT_SECURE_TOKEN=<refresh-token>\n"
    "  - Or save it to a file and pass the file path to kelt:\n"
    "      kelt --token-file /path/to/token <command>\n";

TEST_F(KeltAuth, TokenFromFileOrEnvironmentIsAnInMemorySession) {
  // Blanks alone are no token: nothing is asked of the portal.
  KeltResult r = Run({"auth", "status"}, Env({{"KELT_SECURE_TOKEN", " \t "}}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Not authenticated\nRun 'kelt auth login' to authenticate\n");
  EXPECT_TRUE(Calls().empty());

  r = Run({"--json", "auth", "status"}, Env({{"KELT_SECURE_TOKEN", " REFRESH-ENV\n"}}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"authenticated\":true,\"ephemeral\":true}\n");
  EXPECT_EQ(r.err, "");
  ASSERT_FALSE(Bodies().empty());
  EXPECT_NE(Bodies()[0].find("refresh_token=REFRESH-ENV"), std::string::npos) << Bodies()[0];

  // The file wins over the environment, which is then not read at all.
  std::string file = MakeTempDir("tok") + "/token";
  WriteTestFile(file, "\n  REFRESH-FILE  \n");
  size_t before = Bodies().size();
  r = Run({"--token-file", file, "auth", "status"}, Env({{"KELT_SECURE_TOKEN", "REFRESH-ENV"}}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "Authenticated (ephemeral, not persisted)\nSource: --token-file or $KELT_SECURE_TOKEN\n");
  auto bodies = Bodies();
  ASSERT_GT(bodies.size(), before);
  for (size_t i = before; i < bodies.size(); i++)
    EXPECT_EQ(bodies[i].find("REFRESH-ENV"), std::string::npos) << bodies[i];
  EXPECT_NE(bodies[before].find("refresh_token=REFRESH-FILE"), std::string::npos);

  // No interactive sign-in over a session; no device code is asked for.
  r = Run({"auth", "login", "--no-open-browser"}, Env({{"KELT_SECURE_TOKEN", "REFRESH-ENV"}}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "\nError:\ncannot run interactive login while --token-file / $KELT_SECURE_TOKEN is "
            "active\n");
  EXPECT_FALSE(Contacted("device"));
  EXPECT_FALSE(std::filesystem::exists(TestHome() + "/.varnel/kelt/auth.json"));
}

// No installed engine keeps the session's credentials after the run, however the run ends:
// the clean-up follows a failed command as it follows a successful one, and only a run with a
// session has one.
TEST_F(KeltAuth, EnginesForgetTheSessionOnEveryWayOut) {
  using kelt_engines::engines_manager::testing::EngineFiles;
  using kelt_engines::engines_manager::testing::WriteEngineFolder;
  PackageSite site;
  site.Configure(TestHome(), PortalSettings() + "engines = archive conan\n");
  site.Publish({ArchiveEntry(
      "tool", "1.0.0", site.Archive("tool.zip", {{"tool/bin/tool.sh", "#!/bin/sh\n", 0755}}))});
  // An external engine is installed when kelt.ini names it, the package database holds its
  // record (at the tool's own version, so no run updates it) and its folder is in the tool's.
  const std::string engine = TestHome() + "/.varnel/kelt/engines/conan";
  WriteEngineFolder(engine, EngineFiles("conan", {}));
  WriteTestFile(TestHome() + "/.varnel/kelt/local.json",
                R"([{"id":"conan","installerType":"archive","version":"0.1.0","hidden":true,)"
                R"("path":")" +
                    engine + R"("}])");
  const std::string token = MakeTempDir("tok") + "/token";
  WriteTestFile(token, "REFRESH-FILE\n");
  // The functions the engine was called with, in order; the record starts anew.
  auto engine_calls = [&] {
    std::vector<std::string> fns;
    const std::string log = engine + "/calls.log";
    if (!std::filesystem::exists(log)) return fns;
    std::istringstream in(ReadTestFile(log));
    for (std::string line; std::getline(in, line);)
      if (line.rfind("CALL ", 0) == 0) fns.push_back(line.substr(5));
    std::filesystem::remove(log);
    return fns;
  };
  const std::string missing =
      "could not partition packages by engine: Package: no-such-package not found in the "
      "manifest";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string err;  // all of standard error
    int clears;       // remote-clear-auth calls
  };
  const std::vector<Case> cases = {
      {"failed install, token file",
       {"--token-file", token, "install", "no-such-package"},
       {},
       1,
       "\nError:\n" + missing + "\n",
       1},
      {"failed install, JSON",
       {"--json", "--token-file", token, "install", "no-such-package"},
       {},
       1,
       "{\"error\": \"" + missing + "\"}\n",
       1},
      {"failed install, variable",
       {"install", "no-such-package"},
       {{"KELT_SECURE_TOKEN", "REFRESH-ENV"}},
       1,
       "\nError:\n" + missing + "\n",
       1},
      {"failed install without a session",
       {"install", "no-such-package"},
       {},
       1,
       "\nError:\n" + missing + "\n",
       0},
      {"successful install", {"--token-file", token, "install", "tool"}, {}, 0, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t refreshes = Bodies().size();
    KeltResult r = Run(c.args, Env(c.env));
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, c.err);
    // The run signed in with the token when it had one.
    EXPECT_EQ(Bodies().size() > refreshes, c.clears > 0);
    const std::vector<std::string> fns = engine_calls();
    EXPECT_EQ(std::count(fns.begin(), fns.end(), "remote-clear-auth"), c.clears)
        << ::testing::PrintToString(fns);
    // The clean-up is the run's last word to the engine.
    if (c.clears > 0) {
      EXPECT_EQ(fns.empty() ? "" : fns.back(), "remote-clear-auth");
    }
  }
}

// A token that cannot become a session stops only the commands that would use it, with one
// line naming where the token came from and never the token itself.
TEST_F(KeltAuth, BadTokenIsOneLineAndStopsOnlyTheCommandsThatNeedIt) {
  std::string dir = MakeTempDir("tok");
  WriteTestFile(dir + "/blank", " \n\t\n");
  WriteTestFile(dir + "/stale", "REFRESH-STALE-1\n");
  std::filesystem::create_directory(dir + "/folder");
  WriteTestFile(dir + "/large", std::string(64 * 1024 + 1, 'x'));
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  // The portal rejects the token and quotes it, over two lines.
  Answer(
      refresh, 400,
      R"({"error":"invalid_grant","error_description":"REFRESH-STALE-1 expired\nsign in again"})");
  const std::string rejected =
      "refresh token exchange: token request failed: status 400, error \"invalid_grant\": "
      "<token> expired sign in again";
  struct Case {
    std::string name;
    std::vector<std::string> source;  // the words that name the token
    std::string env_token;
    std::string error;  // the text of the one line
  };
  const std::vector<Case> cases = {
      {"stale variable",
       {},
       "REFRESH-STALE-1",
       "failed to load ephemeral session from $KELT_SECURE_TOKEN: " + rejected},
      {"stale file",
       {"--token-file", dir + "/stale"},
       "REFRESH-ENV",
       "failed to load ephemeral session from --token-file \"" + dir + "/stale\": " + rejected},
      {"missing file",
       {"--token-file", dir + "/none"},
       "",
       "failed to read --token-file \"" + dir + "/none\": open " + dir +
           "/none: no such file or directory"},
      // A folder is refused; a device that feeds without end fails at the bound.
      {"folder",
       {"--token-file", dir + "/folder"},
       "",
       "failed to read --token-file \"" + dir + "/folder\": " + dir +
           "/folder is a folder, not a regular file"},
      {"device",
       {"--token-file", "/dev/zero"},
       "",
       "failed to read --token-file \"/dev/zero\": /dev/zero is larger than 65536 bytes"},
      {"large file",
       {"--token-file", dir + "/large"},
       "",
       "failed to read --token-file \"" + dir + "/large\": " + dir +
           "/large is larger than 65536 bytes"},
      {"blank file",
       {"--token-file", dir + "/blank"},
       "REFRESH-ENV",
       "--token-file \"" + dir + "/blank\" is empty"},
  };
  auto with = [](const std::vector<std::string>& source, std::vector<std::string> args) {
    args.insert(args.begin(), source.begin(), source.end());
    return args;
  };
  auto without_quotes = [](std::string text) {
    std::erase(text, '"');
    return text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeltOptions env = Env({{"KELT_SECURE_TOKEN", c.env_token}});
    for (const auto& args : std::vector<std::vector<std::string>>{{"list"}, {"auth", "status"}}) {
      KeltResult r = Run(with(c.source, args), env);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "Error: " + c.error + "\n");
    }
    KeltResult r = Run(with(c.source, {"--json", "list"}), env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "{\"error\": \"" + without_quotes(c.error) + "\"}\n");

    // Commands that reach neither the portal nor restricted content do not load the session.
    const size_t calls = Calls().size();
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--version"}, {"help"}, {"completion", "bash"}, {"locate"}}) {
      SCOPED_TRACE(::testing::PrintToString(args));
      r = Run(with(c.source, args), env);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.out, "");
      EXPECT_EQ(r.err, "");
    }
    // Nor does logout, which finds nothing stored here.
    r = Run(with(c.source, {"auth", "logout"}), env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Not signed in: nothing to sign out of.\n");
    EXPECT_EQ(Calls().size(), calls);
  }

  // A token from a pipe is read as one from a file: a named pipe with a writer, standard input
  // (the portal's rejection shows that the token reached it).
  const std::string fifo = dir + "/fifo";
  {
    proc::Cmd writer("/bin/sh", {"-c", "printf 'REFRESH-STALE-1\\n' > \"$0\"", fifo});
    ASSERT_FALSE(writer.Start());
    KeltResult r = Run({"--token-file", fifo, "list"}, Env({{"KELT_SECURE_TOKEN", "REFRESH-ENV"}}));
    EXPECT_EQ(r.err, "Error: failed to load ephemeral session from --token-file \"" + fifo +
                         "\": " + rejected + "\n");
  }  // a writer still waiting for its reader is ended here
  {
    KeltOptions opts = Env({{"KELT_SECURE_TOKEN", "REFRESH-ENV"}});
    opts.stdin_text = "REFRESH-STALE-1\n";
    KeltResult r = Run({"--token-file", "/dev/stdin", "list"}, opts);
    EXPECT_EQ(r.err, "Error: failed to load ephemeral session from --token-file \"/dev/stdin\": " +
                         rejected + "\n");
  }

  // A portal that cannot be reached is no different.
  WriteKeltIni();
  KeltOptions env = Env({{"KELT_SECURE_TOKEN", "REFRESH-ENV"}});
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    KeltResult r = Run(
        json ? std::vector<std::string>{"--json", "list"} : std::vector<std::string>{"list"}, env);
    EXPECT_EQ(r.status, 1);
    const std::string head = json ? "{\"error\": \"failed to load ephemeral session from "
                                    "$KELT_SECURE_TOKEN: refresh token exchange: token request "
                                    "failed: Post "
                                  : "Error: failed to load ephemeral session from "
                                    "$KELT_SECURE_TOKEN: refresh token exchange: token request "
                                    "failed: Post ";
    EXPECT_EQ(r.err.rfind(head, 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    r = Run({"--json", "--version"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("KELT version: ", 0), 0u);
  }
}

// A sign-in that cannot be kept fails before the user is sent to the browser, and says how to
// sign in with an exported token, which needs no keyring.
TEST_F(KeltAuth, LoginWithoutAKeyringFailsBeforeTheDeviceCode) {
  const std::string dir = MakeTempDir("bus");
  const std::string head =
      "the system keyring cannot be reached, so a sign-in cannot be kept: keyring lookup failed: ";
  const std::string hint =
      "To sign in without a keyring, run 'kelt auth login --export-token' on a desktop and pass "
      "the token to kelt here with --token-file <path> or $KELT_SECURE_TOKEN";
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
  };
  const std::vector<Case> cases = {
      {"no session bus", {}},
      {"session bus gone", {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir + "/no-bus"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeltResult r = Run({"auth", "login"}, Env(c.env));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("\nError:\n" + head, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\n" + hint + "\n"), std::string::npos) << r.err;

    r = Run({"--json", "auth", "login"}, Env(c.env));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("{\"error\": \"" + head, 0), 0u) << r.err;
    EXPECT_NE(r.err.find(" " + hint + "\"}\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;

    EXPECT_TRUE(Calls().empty());
    EXPECT_EQ(Opened(), "");

    r = Run({"auth", "login", "--export-token", "--force", "--no-open-browser"}, Env(c.env));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "REFRESH-1\n");
    EXPECT_EQ(Calls(), (std::vector<std::string>{"device", "grant"}));
    std::lock_guard l(mu);
    calls.clear();
  }
}

// A sign-out that cannot reach the keyring leaves the tokens in it: with a sign-in stored it
// fails and says so; with nothing stored there was nothing to sign out of.
TEST_F(KeltAuth, LogoutWithoutAKeyringFails) {
  const std::string dir = MakeTempDir("bus");
  const std::string head =
      "logout failed: failed to delete tokens from keyring: keyring delete failed: ";
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
  };
  const std::vector<Case> cases = {
      {"no session bus", {}},
      {"session bus gone", {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir + "/no-bus"}}},
  };
  const std::string stored = TestHome() + "/.varnel/kelt/auth.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeltResult r = Run({"auth", "logout"}, Env(c.env));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Not signed in: nothing to sign out of.\n");
    EXPECT_EQ(r.err, "");
    r = Run({"--json", "auth", "logout"}, Env(c.env));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "{\"status\": \"success\", \"message\": \"Not signed in: nothing to sign out of\"}\n");
    EXPECT_EQ(r.err, "");

    WriteTestFile(stored, "{}");
    r = Run({"auth", "logout"}, Env(c.env));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("\nError:\n" + head, 0), 0u) << r.err;

    WriteTestFile(stored, "{}");
    r = Run({"--json", "auth", "logout"}, Env(c.env));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("{\"error\": \"" + head, 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    // The file goes all the same: no run uses what the keyring may still hold.
    EXPECT_FALSE(std::filesystem::exists(stored));
  }
  EXPECT_TRUE(Calls().empty());
}

TEST_F(KeltAuth, ExportNeedsTheTypedYesOrForce) {
  // Unattended without --force: refused before anything else.
  KeltResult r = Run({"--json", "auth", "login", "--export-token"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "{\"error\": \"refusing to export a token in non-interactive / JSON mode without "
            "--force (read the security warning first)\"}\n");
  r = Run({"--non-interactive", "auth", "login", "--export-token"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind(kWarning, 0), 0u) << r.err;
  EXPECT_NE(r.err.find("\nError:\nrefusing to export a token in non-interactive"),
            std::string::npos);

  for (const char* answer : {"YES\n", "y\n", "no\n", "", "yes please\n"}) {
    SCOPED_TRACE(::testing::PrintToString(answer));
    r = Run({"auth", "login", "--export-token", "--no-open-browser"}, Stdin(answer));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              std::string(kWarning) +
                  "Destination: standard output. Ensure your shell/CI does not log, echo, or "
                  "persist it.\n\nType 'yes' to continue: \nError:\nexport cancelled\n");
  }
  EXPECT_TRUE(Calls().empty());
}

TEST_F(KeltAuth, ExportToStandardOutputCarriesOnlyTheToken) {
  KeltResult r = Run({"auth", "login", "--export-token", "--no-open-browser"}, Stdin("  yes \n"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "REFRESH-1\n");
  EXPECT_EQ(r.err, std::string(kWarning) +
                       "Destination: standard output. Ensure your shell/CI does not log, echo, or "
                       "persist it.\n\nType 'yes' to continue: Visit: " +
                       VerificationUrl() +
                       "\nEnter code: UC-1\nWaiting for authorization...\nRefresh token printed "
                       "to stdout.\n" +
                       kNextSteps);
  EXPECT_EQ(Opened(), "");
  EXPECT_EQ(Calls(), (std::vector<std::string>{"device", "grant"}));

  // JSON: the instructions on standard error, the token object alone on standard output; the
  // local sign-in is untouched.
  r = Run({"--json", "auth", "login", "--export-token", "--force"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"refresh_token\":\"REFRESH-1\",\"status\":\"success\"}\n");
  EXPECT_EQ(r.err,
            "{\"message\":\"Visit the verification URI and enter the user code to capture the "
            "refresh token\",\"status\":\"instructions\",\"user_code\":\"UC-1\","
            "\"verification_uri\":\"" +
                VerificationUrl() + "\"}\n");
  EXPECT_EQ(Opened(), "1\n" + VerificationUrl() + "\n");
  EXPECT_FALSE(std::filesystem::exists(TestHome() + "/.varnel/kelt/auth.json"));

  // A portal application without the refresh scope.
  Answer(grant, 200, TokenBody("ACCESS-1", ""));
  r = Run({"--json", "auth", "login", "--export-token", "--force", "--no-open-browser"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("{\"error\": \"login failed: device-code response did not include a "
                       "refresh_token (check the connected app's 'refresh_token' scope)\"}\n"),
            std::string::npos)
      << r.err;
}

TEST_F(KeltAuth, ExportToFileIsPrivateAndNeverOverwritesUnasked) {
  std::string dir = MakeTempDir("out");
  std::string out = dir + "/token";
  KeltResult r =
      Run({"--json", "auth", "login", "--export-token", "--force", "-o", out, "--no-open-browser"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"status\": \"success\", \"path\": \"" + out + "\"}\n");
  EXPECT_EQ(ReadTestFile(out), "REFRESH-1\n");
  EXPECT_EQ(Mode(out), 0600);

  // Something at the path without --force: refused before the portal is asked; a dangling
  // link counts.
  std::filesystem::create_symlink(dir + "/nowhere", dir + "/dangling");
  WriteTestFile(dir + "/old", "keep me\n");
  ::chmod((dir + "/old").c_str(), 0644);
  for (const std::string& p : {dir + "/old", dir + "/dangling"}) {
    SCOPED_TRACE(p);
    size_t calls = Calls().size();
    r = Run({"auth", "login", "--export-token", "-o", p, "--no-open-browser"}, Stdin("yes\n"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Destination: file \"" + p + "\" (will be written with mode 0600).\n"),
              std::string::npos);
    EXPECT_NE(r.err.find("\nError:\noutput file \"" + p +
                         "\" already exists; pass --force to overwrite\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(Calls().size(), calls);
  }
  EXPECT_EQ(ReadTestFile(dir + "/old"), "keep me\n");
  EXPECT_EQ(Mode(dir + "/old"), 0644);

  // With --force an existing file is emptied, rewritten and made private, and private before
  // the token goes in: the file's events show the mode change ahead of the token's write
  // (the emptying on open is a modification too).
  int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (dir + "/old").c_str(), IN_MODIFY | IN_ATTRIB), 0);
  r = Run({"auth", "login", "--export-token", "--force", "-o", dir + "/old", "--no-open-browser"});
  std::string events;
  alignas(inotify_event) char buf[4096];
  for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;
         p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len)
      events += (reinterpret_cast<inotify_event*>(p)->mask & IN_ATTRIB) ? "A" : "M";
  }
  ::close(watch);
  EXPECT_EQ(events.substr(events.find('A')), "AM") << events;
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Refresh token written to " + dir + "/old (mode 0600)\n" + kNextSteps),
            std::string::npos)
      << r.err;
  EXPECT_EQ(ReadTestFile(dir + "/old"), "REFRESH-1\n");
  EXPECT_EQ(Mode(dir + "/old"), 0600);

  // A link at the path is never followed, not even with --force.
  WriteTestFile(dir + "/target", "target\n");
  std::filesystem::create_symlink(dir + "/target", dir + "/link");
  r = Run({"--json", "auth", "login", "--export-token", "--force", "-o", dir + "/link",
           "--no-open-browser"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const std::string refused = "{\"error\": \"failed to open output file: open " + dir +
                              "/link: too many levels of symbolic links\"}\n";
  ASSERT_GE(r.err.size(), refused.size());
  EXPECT_EQ(r.err.substr(r.err.size() - refused.size()), refused);
  EXPECT_EQ(ReadTestFile(dir + "/target"), "target\n");
}

TEST_F(KeltAuth, BrowserOpenerGetsOnlyAnHttpsUrlAsItsOneArgument) {
  struct Case {
    std::string name;
    std::string uri;  // the portal's verification URI
    int stub_status;
    std::vector<std::string> extra;
    std::string opened;  // what the stub recorded
    std::string line;    // expected on standard error
  };
  const std::string url = VerificationUrl();
  const std::string odd = portal.Url("/a b;touch${IFS}pwned");
  const std::vector<Case> cases = {
      {"opened",
       portal.Url("/setup/connect"),
       0,
       {},
       "1\n" + url + "\n",
       "Opening verification URL in your default browser...\n"},
      {"opener fails",
       portal.Url("/setup/connect"),
       3,
       {},
       "1\n" + url + "\n",
       "Warning: could not open browser automatically: exit status 3\nPlease open the "
       "verification URL manually.\n"},
      {"one argument", odd, 0, {}, "1\n", "Opening verification URL"},
      {"not https",
       "http://127.0.0.1:9/connect",
       0,
       {},
       "",
       "Warning: could not open browser automatically: refusing to open "
       "\"http://127.0.0.1:9/connect?user_code=UC-1\": not an https:// URL\nPlease open the "
       "verification URL manually.\n"},
      {"local file", "file:///etc/passwd", 0, {}, "", "not an https:// URL"},
      {"suppressed", portal.Url("/setup/connect"), 0, {"--no-open-browser"}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(opened);
    StubBrowser(c.stub_status);
    Answer(device, 200,
           R"({"user_code":"UC-1","device_code":"DEVICE-1","interval":1,"verification_uri":")" +
               c.uri + "\"}");
    std::vector<std::string> args = {"auth", "login", "--export-token", "--force"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    KeltResult r = Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "REFRESH-1\n");
    EXPECT_EQ(Opened().rfind(c.opened, 0), 0u) << Opened();
    if (c.line.empty()) {
      EXPECT_EQ(r.err.find("Opening verification URL"), std::string::npos);
      EXPECT_EQ(r.err.find("browser automatically"), std::string::npos);
    } else {
      EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(TestHome() + "/pwned"));
}

}  // namespace
}  // namespace kelt::testing
