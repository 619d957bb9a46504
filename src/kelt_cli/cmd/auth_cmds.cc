/*
 * Signs the user in and out, shows the sign-in state, and loads a session for one run from a
 * refresh token. The login command has two paths: login saves the result and then fetches the
 * restricted sources, while loginExportToken hands the refresh token to a file or standard output
 * and does not call SaveAuth. Both get a device code, present its URL and complete the sign-in
 * with that code. The handlers share loginFlags and the authAPI and coreAPI globals; authAPI must
 * be set before they run, while coreAPI may be null. registerAuthCommands connects the commands
 * and the session hooks to the root.
 */
#include "kelt_cli/cmd/auth_cmds.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "kelt_cli/cmd/output.h"
#include "kelt_cli/cmd/package_cmds.h"
#include "kelt_cli/cmd/report.h"
#include "kelt_cli/cmd/root.h"
#include "kelt_core/auth/store.h"
#include "kelt_libs/logger/logger.h"

namespace kelt::kelt_cli::cmd {

namespace auth = kelt_core::auth;
namespace color = kelt_core::metadata::color;
using kelt_libs::logger::Log;
using output::Color;

// This and the next few steps are std::function variables, so they can be replaced at run time.
// Callers must go through the variable for a replacement to take effect.
std::function<Error()> fetchRestrictedSourcesFn = [] {
  return auth::FetchAndSaveUserContentAccess();
};
// A refresh token is a few hundred bytes; a bound keeps a wrong path (a device, a huge file)
// from exhausting memory.
std::function<std::pair<std::string, Error>(const std::string&)> readTokenFileFn =
    [](const std::string& p) -> std::pair<std::string, Error> {
  constexpr size_t kMaxTokenFile = 64 * 1024;
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {"", PathError("open", p, errno)};
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt the read before data arrives; that is no failure, so it is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is built before close, which may overwrite errno.
      Error e = PathError("read", p, errno);
      ::close(fd);
      return {"", e};
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Tested after each chunk, so the text exceeds the bound by one read at most: 16 full reads
    // give 65536 bytes and pass, and a 17th that brings a single byte fails.
    if (text.size() > kMaxTokenFile) {
      ::close(fd);
      return {"", Error::New(Sprintf("file is larger than %d bytes", kMaxTokenFile))};
    }
  }
  ::close(fd);
  return {text, Error()};
};
std::function<std::string()> envTokenFn = [] {
  // getenv returns null for an unset variable, from which a std::string must not be built. Unset
  // and empty look the same to the caller.
  const char* v = std::getenv("KELT_SECURE_TOKEN");
  return std::string(v ? v : "");
};
// authAPI is read when the function is called, not when it is defined, so it has to be set by the
// first call.
std::function<Error(const std::string&)> loadEphemeralSessionFn = [](const std::string& token) {
  return authAPI->LoadEphemeralFromRefreshToken(token);
};
std::function<Error(const std::string&)> openBrowser = [](const std::string& url) -> Error {
  // Only a web address goes to the desktop's opener: any other text could name a local
  // file or program for it to run.
  if (url.rfind("https://", 0) != 0) {
    return Error::New(Sprintf("refusing to open %q: not an https:// URL", url));
  }
  proc::Cmd c("xdg-open", {url});
  std::string out, err;
  // The opener's output is captured and logged, so that it does not mix with this command's own,
  // which may be JSON or a bare token.
  Error e = c.Run(&out, &err);
  if (!out.empty() || !err.empty()) Log("xdg-open: %s%s", out, err);
  return e;
};

namespace {

// The name is also spelled out in envTokenFn, in kExportWarning and in some messages, so a rename
// has to touch those too.
constexpr const char* kTokenEnv = "KELT_SECURE_TOKEN";

constexpr const char* kExportWarning =
    "WARNING: 'kelt login --export-token' produces a refresh token that grants CI/CD\n"
    "access to your account (installing packages, accessing restricted content, etc.)\n"
    "until it's revoked or expires (expires after 30 days of inactivity). It is not a temporary "
    "password.\n"
    "\n"
    "Recommended handling:\n"
    "  - Write to a file with -o and verify mode 0600.\n"
    "  - Store the token only in a secrets manager (e.g. CI encrypted secrets).\n"
    "  - Never paste into chat, tickets, screen shares, or commit to a repo.\n"
    "\n"
    "Using the token on a build machine (either option):\n"
    "  - Set env var:   export KELT_SECURE_TOKEN=<refresh-token>\n"
    "  - Or use a file: kelt --token-file /path/to/token <command>\n";

// A Sprintf format with one %s for the variable's name, so a literal percent sign added here must
// be doubled. kExportWarning is printed as it stands.
constexpr const char* kNextSteps =
    "\nNext steps \xe2\x80\x94 use this refresh token on a build machine, either:\n"
    "  - Set it as an environment variable:\n"
    "      export %s=<refresh-token>\n"
    "  - Or save it to a file and pass the file path to kelt:\n"
    "      kelt --token-file /path/to/token <command>\n";

// Filled through the pointers that newAuthCmd gives to AddFlags, and read by both login paths and
// openVerificationUrl. Static storage keeps those pointers valid for as long as the command
// exists.
struct {
  bool noOpenBrowser = false, exportToken = false, force = false;
  std::string output;
} loginFlags;

// One trailing newline is taken off before painting and put back at the end, so the colour codes
// stay within the line. An empty text gives just the newline, without codes.
std::string Bold(Color c, std::string_view text) {
  std::string line(text);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (color::Enabled() && !line.empty()) line = "\x1b[1m" + color::Paint(c, line);
  return line + "\n";
}
// One bold coloured line on the coloured output.
void BoldOut(Color c, std::string_view text) { color::WriteStdout(Bold(c, text)); }

std::string JsonLine(const json::Value& v) { return json::Dump(v) + "\n"; }

// login and status both build user_info here, so the two replies keep the same keys.
json::Value UserJson(const auth::UserInfo& u) {
  json::Value o = json::Value::object();
  o["email"] = u.Email;
  o["first_name"] = u.FirstName;
  o["last_name"] = u.LastName;
  o["user_id"] = u.UserID;
  return o;
}

json::Value Instructions(const std::string& message, const auth::DeviceCodeResponse& dc,
                         const std::string& url) {
  json::Value o = json::Value::object();
  o["message"] = message;
  o["status"] = "instructions";
  o["user_code"] = dc.UserCode;
  // This is the URL made by GetVerificationURLWithUserCode, not the plain dc.VerificationUri.
  o["verification_uri"] = url;
  return o;
}

// Opens the valve in JSON mode only.
// Hands the verification URL to the browser unless asked not to; in text mode says how that
// went, on standard error for the export (whose standard output is the token's alone).
void openVerificationUrl(const std::string& url, bool export_mode) {
  if (loginFlags.noOpenBrowser) return;
  Error err = openBrowser(url);
  // Comes after the opener has been called: JSON mode still starts the browser and leaves out only
  // the lines about it.
  if (argJsonOutput) return;
  auto warn = [export_mode](const std::string& line) {
    if (export_mode) {
      output::ColourErr(Color::kYellow, line);
    } else {
      output::ColourOut(Color::kYellow, line);
    }
  };
  if (err) {
    warn(Sprintf(export_mode ? "Warning: could not open browser automatically: %v\n"
                             : "Warning: Could not open browser automatically: %v\n",
                 err));
    warn("Please open the verification URL manually.\n");
  } else if (export_mode) {
    output::Err("Opening verification URL in your default browser...\n");
  } else {
    output::Out("Opening verification URL in your default browser...\n");
  }
}

Error login(Command&) {
  // Checked before the keyring and the network, so no device code is requested for a login that
  // cannot go ahead.
  if (auth::HasEphemeralSession()) {
    return Error::New(
        "cannot run interactive login while --token-file / $KELT_SECURE_TOKEN is active");
  }
  // The sign-in is kept in the keyring: without one, say so before the user approves it in
  // the browser, and how to sign in without one.
  if (Error e = auth::CheckKeyring()) {
    return Errorf(
        "the system keyring cannot be reached, so a sign-in cannot be kept: %w\n"
        "To sign in without a keyring, run 'kelt auth login --export-token' on a desktop and "
        "pass the token to kelt here with --token-file <path> or $%s",
        e, kTokenEnv);
  }
  auto [dc, err] = authAPI->FetchDeviceCode();
  if (err) return Errorf("failed to fetch device code: %w", err);
  const std::string url = authAPI->GetVerificationURLWithUserCode(dc.VerificationUri, dc.UserCode);
  openVerificationUrl(url, false);
  // In JSON mode standard output carries two objects: the instructions now and the result after
  // the sign-in. A reader has to act on the first without waiting for the end of the output.
  if (argJsonOutput) {
    output::Out(JsonLine(Instructions(
        "Visit the verification URI and enter the user code to complete authentication", dc, url)));
  } else {
    output::Out("Starting login process...\n");
  }
  auth::StatusCallback cb;
  // Left unset in JSON mode, so that no plain status lines land between the JSON objects.
  if (!argJsonOutput) cb = [](const std::string& line) { output::Out(line + "\n"); };
  auto [result, lerr] = authAPI->CompleteDeviceCodeLogin(dc, cb);
  // A token without the user's identity is not kept either.
  if (lerr) return Errorf("login failed: %w", lerr);
  // Saved before the restricted sources are fetched: if that fetch fails, the user stays signed in
  // and text mode prints a warning.
  if (Error e = authAPI->SaveAuth(result.Token, result.UserInfo)) {
    return Errorf("failed to save auth data: %w", e);
  }
  if (!argJsonOutput) output::Out("Fetching restricted manifest remotes...\n");
  if (Error e = fetchRestrictedSourcesFn(); e && !argJsonOutput) {
    output::Out(Sprintf("Warning: failed to fetch restricted manifest remotes: %v\n", e));
  }
  if (argJsonOutput) {
    json::Value o = json::Value::object();
    o["message"] = "Logged in successfully";
    o["status"] = "success";
    // An absent UserInfo gives a record with default fields here instead of a read from an empty
    // optional.
    o["user_info"] = UserJson(result.UserInfo.value_or(auth::UserInfo{}));
    output::Out(JsonLine(o));
  } else {
    BoldOut(Color::kGreen, "Login successful!\n");
  }
  return Error();
}

// Standard output is kept for the result: the warning, the prompt, the instructions and the status
// lines go to standard error. Consent and the output file are checked before the device code is
// requested, so a refusal costs the user no sign-in.
Error loginExportToken(Command&) {
  const std::string& out_path = loginFlags.output;
  if (!argJsonOutput) {
    output::Err(kExportWarning);
    if (out_path.empty()) {
      output::Err(
          "Destination: standard output. Ensure your shell/CI does not log, echo, or persist "
          "it.\n");
    } else {
      output::Err(Sprintf("Destination: file %q (will be written with mode 0600).\n", out_path));
    }
  }
  // --force stands in for the typed answer and also skips the test for an existing file below. In
  // JSON or non-interactive mode nobody can be asked, so it is the only way on.
  if (!loginFlags.force) {
    if (argJsonOutput || argNonInteractive) {
      return Error::New(
          "refusing to export a token in non-interactive / JSON mode without --force (read the "
          "security warning first)");
    }
    output::Err("\nType 'yes' to continue: ");
    auto [answer, ok] = confirmationReaderFn(4096);
    // Only the word yes continues, with blanks around it trimmed. An answer of y or YES cancels,
    // and so does a failed read.
    if (!ok || Trim(answer) != "yes") return Error::New("export cancelled");
  }
  if (!out_path.empty() && !loginFlags.force) {
    struct stat st;
    // A dangling link counts as something in the way.
    if (::lstat(out_path.c_str(), &st) == 0) {
      return Error::New(
          Sprintf("output file %q already exists; pass --force to overwrite", out_path));
    }
  }
  auto [dc, err] = authAPI->FetchDeviceCode();
  if (err) return Errorf("failed to fetch device code: %w", err);
  const std::string url = authAPI->GetVerificationURLWithUserCode(dc.VerificationUri, dc.UserCode);
  openVerificationUrl(url, true);
  if (argJsonOutput) {
    // Sent to standard error, unlike in login, so that standard output holds a single JSON object
    // with the result.
    output::Err(JsonLine(Instructions(
        "Visit the verification URI and enter the user code to capture the refresh token", dc,
        url)));
  }
  auth::StatusCallback cb;
  if (!argJsonOutput) cb = [](const std::string& line) { output::Err(line + "\n"); };
  auto [token, lerr] = authAPI->LoginAndReturnRefreshToken(dc, cb);
  if (lerr) return Errorf("login failed: %w", lerr);

  if (!out_path.empty()) {
    // With a file given, the token is not printed: JSON mode reports the path, and text mode adds
    // the next steps on standard error.
    if (Error e = writeTokenFile(out_path, token)) return e;
    if (argJsonOutput) {
      output::Out("{\"status\": \"success\", \"path\": " + json::Dump(json::Value(out_path)) +
                  "}\n");
    } else {
      output::Err(
          Bold(Color::kGreen, Sprintf("Refresh token written to %s (mode 0600)\n", out_path)));
      output::Err(Sprintf(kNextSteps, kTokenEnv));
    }
    return Error();
  }
  if (argJsonOutput) {
    json::Value o = json::Value::object();
    o["refresh_token"] = token;
    o["status"] = "success";
    output::Out(JsonLine(o));
  } else {
    // The bare token and a newline, so the output can be redirected or captured as it is.
    output::Out(token + "\n");
    output::Err(Bold(Color::kGreen, "Refresh token printed to stdout.\n"));
    output::Err(Sprintf(kNextSteps, kTokenEnv));
  }
  return Error();
}

Error logout(Command&) {
  // A failure to clear the engine sign-ins does not stop the logout; the stored sign-in is deleted
  // either way. Without a core this step is skipped.
  if (coreAPI) {
    auto valve = ValveIfJson();
    Error e = coreAPI->ClearAllEngineAuth();
    // Closed before the warning and the result are written, since those are this command's own
    // output.
    closeOutputSafetyValve(valve);
    if (e && !argJsonOutput) {
      output::ColourErr(Color::kYellow,
                        Sprintf("Warning: failed to clear engine auth state: %v\n", e));
    }
  }
  if (Error e = authAPI->DeleteAuth()) return Errorf("logout failed: %w", e);
  if (argJsonOutput) {
    output::Out("{\"status\": \"success\", \"message\": \"Logged out successfully\"}\n");
  } else {
    BoldOut(Color::kGreen, "Logged out successfully!\n");
  }
  return Error();
}

Error status(Command&) {
  auto [st, err] = authAPI->CheckAuthStatus();
  if (err) return Errorf("failed to check auth status: %w", err);
  if (argJsonOutput) {
    // authenticated is in every reply, while ephemeral and user_info appear only when they apply,
    // so a reader must test for them.
    json::Value o = json::Value::object();
    o["authenticated"] = st.Authenticated;
    if (st.Ephemeral) o["ephemeral"] = true;
    if (st.UserInfo) o["user_info"] = UserJson(*st.UserInfo);
    output::Out(JsonLine(o));
    return Error();
  }
  // The ephemeral case comes first because it needs no user data. The next branch dereferences
  // UserInfo and so asks for it in its condition.
  if (st.Authenticated && st.Ephemeral) {
    BoldOut(Color::kGreen, "Authenticated (ephemeral, not persisted)\n");
    output::Out(Sprintf("Source: --token-file or $%s\n", kTokenEnv));
  } else if (st.Authenticated && st.UserInfo) {
    BoldOut(Color::kGreen, "Authenticated\n");
    output::Out(Sprintf("User ID: %s\n", st.UserInfo->UserID));
    output::Out(Sprintf("Email: %s\n", st.UserInfo->Email));
    output::Out(Sprintf("Name: %s %s\n", st.UserInfo->FirstName, st.UserInfo->LastName));
  } else {
    BoldOut(Color::kYellow, "Not authenticated\n");
    output::Out("Run 'kelt auth login' to authenticate\n");
  }
  return Error();
}

// A portal's reply may quote the token it was sent; what is shown never carries it. A text
// that short is no secret, and blanking it would garble the message.
std::string WithoutSecret(std::string text, const std::string& secret) {
  constexpr std::string_view kShown = "<token>";
  if (secret.size() < 8) return text;
  // The search resumes behind the placeholder, so inserted text is not scanned again. With the
  // secret abcdefgh, "bad abcdefgh!" matches at 4, becomes "bad <token>!" and goes on at 4 + 7 =
  // 11, the exclamation mark.
  for (size_t at = 0; (at = text.find(secret, at)) != std::string::npos; at += kShown.size()) {
    text.replace(at, secret.size(), kShown);
  }
  return text;
}

// Adapts a plain handler to the RunFn signature, dropping the arguments. The handler's error goes
// to exitOnError, so what the command itself returns is an empty Error.
RunFn Body(Error (*fn)(Command&)) {
  return [fn](Command& c, const Args&) {
    exitOnError(fn(c));
    return Error();
  };
}

}  // namespace

Error writeTokenFile(const std::string& path, const std::string& token) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, even with
  // --force, so the token is not written through one. O_TRUNC drops the old content, so a shorter
  // token leaves no tail of a longer one. The mode given here applies to a newly created file
  // only.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("failed to open output file: %w", PathError("open", path, errno));
  // An existing file keeps its old mode through open: narrow it before the secret goes in.
  if (::fchmod(fd, 0600) != 0) {
    Error e = PathError("chmod", path, errno);
    ::close(fd);
    return Errorf("failed to open output file: %w", e);
  }
  Error werr;
  if (int errnum = fs::WriteAll(fd, token + "\n")) werr = PathError("write", path, errnum);
  // The descriptor is closed even after a failed write, and the first error is the one kept. close
  // can itself report data that did not reach the file, so its result counts when the write looked
  // fine.
  if (::close(fd) != 0 && !werr) werr = PathError("close", path, errno);
  if (werr) return Errorf("failed to write output file: %w", werr);
  return Error();
}

// A token file takes precedence: when one is named, the environment is not consulted, even if the
// file is unreadable or empty. An empty file is an error because it was asked for, while an empty
// variable just means that there is no session to load.
Error bootstrapEphemeralAuth(Command&) {
  std::string token, source;
  if (!argTokenFile.empty()) {
    auto [text, err] = readTokenFileFn(argTokenFile);
    if (err) return Errorf("failed to read --token-file %q: %w", argTokenFile, err);
    // Trimming drops the newline that writeTokenFile puts after the token, so an exported file can
    // be passed straight back.
    token = Trim(text);
    if (token.empty()) return Error::New(Sprintf("--token-file %q is empty", argTokenFile));
    source = Sprintf("--token-file %q", argTokenFile);
  } else {
    token = Trim(envTokenFn());
    if (token.empty()) return Error();
    source = "$KELT_SECURE_TOKEN";
  }
  if (Error e = loadEphemeralSessionFn(token)) {
    Error failed = Errorf("failed to load ephemeral session from %s: %w", source, e);
    // The message is scrubbed after it has been put together, so a token quoted anywhere in it is
    // covered, and failed is handed on as the cause.
    return Error::Wrap(WithoutSecret(failed.Message(), token), failed);
  }
  return Error();
}

std::unique_ptr<Command> newAuthCmd() {
  auto group = std::make_unique<Command>(
      "auth", "Authentication commands",
      "Manage authentication for KELT. Login, logout, and check authentication status.");

  auto login_cmd = std::make_unique<Command>(
      "login", "Login to KELT",
      "Login to KELT using device code flow. You will be prompted to visit a URL\n"
      "and enter a code.\n"
      "\n"
      "CI/CD: pass --export-token to run the login purely for the purpose of capturing\n"
      "a refresh token (printed to stdout, or written to -o <path>) that can later be\n"
      "supplied to build machines via --token-file or $KELT_SECURE_TOKEN.\n"
      "Export-token mode does not touch your local session and does not persist\n"
      "anything.");
  login_cmd->AddFlags({
      {&loginFlags.noOpenBrowser, "no-open-browser", "", "false",
       "Do not automatically open the verification URL in the default browser"},
      {&loginFlags.exportToken, "export-token", "", "false",
       "Run a device-code login for the sole purpose of capturing a refresh token for CI/CD. "
       "Does not modify local session."},
      {&loginFlags.output, "output", "o", "",
       "With --export-token, write the refresh token to this file (mode 0600) instead of "
       "stdout"},
      {&loginFlags.force, "force", "", "false",
       "With --export-token, skip the interactive security confirmation and overwrite "
       "--output if it exists"},
  });
  login_cmd->run = [](Command& c, const Args&) {
    // The path is chosen when the command runs, after the flags are filled in. --output and
    // --force are read only by the export path, so a plain login ignores them.
    exitOnError(loginFlags.exportToken ? loginExportToken(c) : login(c));
    return Error();
  };
  group->Add(std::move(login_cmd));

  auto logout_cmd = std::make_unique<Command>(
      "logout", "Logout from KELT", "Logout from KELT by removing stored authentication tokens.");
  logout_cmd->run = Body(logout);
  group->Add(std::move(logout_cmd));

  auto status_cmd = std::make_unique<Command>(
      "status", "Check authentication status",
      "Check if you are currently authenticated and display user information.");
  status_cmd->run = Body(status);
  group->Add(std::move(status_cmd));
  return group;
}

// Stores functions and runs none of them. The root gets the group builder, the step that loads a
// session from a token, and the query that tells whether such a session is active.
void registerAuthCommands() {
  commandBuilders.auth = newAuthCmd;
  bootstrapEphemeralAuthFn = bootstrapEphemeralAuth;
  hasEphemeralSessionFn = [] { return auth::HasEphemeralSession(); };
}

}  // namespace kelt::kelt_cli::cmd
