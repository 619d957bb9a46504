// auth login: the device-code sign-in kept in the keyring, and its --export-token form that
// only captures a refresh token for build machines.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "kelt_cli/cmd/auth_cmds.h"
#include "kelt_cli/cmd/output.h"
#include "kelt_cli/cmd/package_cmds.h"
#include "kelt_cli/cmd/report.h"
#include "kelt_core/auth/store.h"
#include "kelt_libs/logger/logger.h"

namespace kelt::kelt_cli::cmd {

namespace auth = kelt_core::auth;
using kelt_libs::logger::Log;
using output::Color;

namespace {

// Goes to standard error in text mode ahead of the rest of the export, with --force as well; in
// JSON mode it is left out. It is printed as it stands, not used as a format.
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

// A Sprintf format, unlike the warning above: its one %s takes kTokenEnv. The three escaped bytes
// are a dash in UTF-8, and the space after them ends the last escape, which would otherwise take
// in a following hex digit.
constexpr const char* kNextSteps =
    "\nNext steps \xe2\x80\x94 use this refresh token on a build machine, either:\n"
    "  - Set it as an environment variable:\n"
    "      export %s=<refresh-token>\n"
    "  - Or save it to a file and pass the file path to kelt:\n"
    "      kelt --token-file /path/to/token <command>\n";

// Filled through the pointers that newAuthLoginCmd puts in its flag table, so the struct must stay
// at one address while the command lives. The plain login reads noOpenBrowser alone; output and
// force count in the export.
struct LoginFlags {
  bool noOpenBrowser = false, exportToken = false, force = false;
  std::string output;
};

// The status "instructions" sets this line apart from the later "success" line, so a reader that
// takes one JSON value per line knows that the user still has to act. Login prints it on standard
// output, the export on standard error.
json::Value Instructions(const std::string& message, const auth::DeviceCodeResponse& dc,
                         const std::string& url) {
  json::Value o = json::Value::object();
  o["message"] = message;
  o["status"] = "instructions";
  o["user_code"] = dc.UserCode;
  o["verification_uri"] = url;
  return o;
}

// Runs xdg-open with the URL as its one argument and waits for it; only https:// URLs are
// handed over, any other is refused (the caller then asks for a manual visit).
Error openBrowser(const std::string& url) {
  // Only a web address goes to the desktop's opener: any other text could name a local
  // file or program for it to run.
  if (url.rfind("https://", 0) != 0) {
    return Error::New(Sprintf("refusing to open %q: not an https:// URL", url));
  }
  proc::Cmd c("xdg-open", {url});
  std::string out, err;
  // Both streams are captured and go to the log: xdg-open's own text must not land on standard
  // output, where the export puts the token and JSON mode its lines.
  Error e = c.Run(&out, &err);
  if (!out.empty() || !err.empty()) Log("xdg-open: %s%s", out, err);
  return e;
}

// Hands the verification URL to the browser unless asked not to; in text mode says how that
// went, on standard error for the export (whose standard output is the token's alone).
void openVerificationUrl(const LoginFlags& flags, bool json, const std::string& url,
                         bool export_mode) {
  // A browser that does not open is no error for the caller, since the user can still visit the
  // URL by hand. JSON mode tries the browser too but says nothing of the outcome: the instructions
  // line that follows carries the URL and the user code.
  if (flags.noOpenBrowser) return;
  Error err = openBrowser(url);
  if (json) return;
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

// Nothing is stored until CompleteDeviceCodeLogin has succeeded: the checks that can refuse come
// first, then the device code, the browser, the wait for approval, SaveAuth and last the user's
// content access.
Error login(const Context& ctx, const LoginFlags& flags) {
  const bool json = ctx.flags.json;
  kelt_core::auth::AuthAPI& authAPI = *ctx.components.auth;
  if (auth::HasEphemeralSession()) {
    return Error::New(
        "cannot run interactive login while --token-file / $KELT_SECURE_TOKEN is active");
  }
  // The sign-in is kept in the keyring: without one, say so before the user approves it in
  // the browser, and how to sign in without one.
  if (Error e = auth::CheckKeyring()) return auth::KeyringUnreachable(e);
  auto [dc, err] = authAPI.FetchDeviceCode();
  if (err) return Errorf("failed to fetch device code: %w", err);
  const std::string url = authAPI.GetVerificationURLWithUserCode(dc.VerificationUri, dc.UserCode);
  openVerificationUrl(flags, json, url, false);
  if (json) {
    output::Out(JsonLine(Instructions(
        "Visit the verification URI and enter the user code to complete authentication", dc, url)));
  } else {
    output::Out("Starting login process...\n");
  }
  // Left empty in JSON mode, so no status text gets between the instructions line and the success
  // line on standard output.
  auth::StatusCallback cb;
  if (!json) cb = [](const std::string& line) { output::Out(line + "\n"); };
  auto [result, lerr] = authAPI.CompleteDeviceCodeLogin(dc, cb);
  // A token without the user's identity is not kept either.
  if (lerr) return Errorf("login failed: %w", lerr);
  if (Error e = authAPI.SaveAuth(result.Token, result.UserInfo)) {
    return Errorf("failed to save auth data: %w", e);
  }
  if (!json) output::Out("Fetching restricted manifest remotes...\n");
  // The call runs in both modes and only its report depends on json. The sign-in is already saved
  // here, so a failure does not undo it or change the result: text mode warns, and JSON mode goes
  // on to its success line.
  if (Error e = auth::FetchAndSaveUserContentAccess(); e && !json) {
    output::Out(Sprintf("Warning: failed to fetch restricted manifest remotes: %v\n", e));
  }
  if (json) {
    json::Value o = json::Value::object();
    o["message"] = "Logged in successfully";
    o["status"] = "success";
    o["user_info"] = UserJson(result.UserInfo.value_or(auth::UserInfo{}));
    output::Out(JsonLine(o));
  } else {
    BoldOut(Color::kGreen, "Login successful!\n");
  }
  return Error();
}

// Neither checks the keyring nor calls SaveAuth. Standard output carries just the result, so a
// redirect catches the token and nothing else; warnings, prompt, instructions and status lines go
// to standard error. The refusals come before the device code is fetched, so that nobody approves
// a sign-in whose token would then be turned away.
Error loginExportToken(const Context& ctx, const LoginFlags& flags) {
  const bool json = ctx.flags.json;
  kelt_core::auth::AuthAPI& authAPI = *ctx.components.auth;
  const std::string& out_path = flags.output;
  if (!json) {
    output::Err(kExportWarning);
    if (out_path.empty()) {
      output::Err(
          "Destination: standard output. Ensure your shell/CI does not log, echo, or persist "
          "it.\n");
    } else {
      output::Err(Sprintf("Destination: file %q (will be written with mode 0600).\n", out_path));
    }
  }
  if (!flags.force) {
    // There may be no one to type the answer in these modes, so consent has to come as --force.
    // That flag also skips the check for an existing file below.
    if (json || ctx.flags.nonInteractive) {
      return Error::New(
          "refusing to export a token in non-interactive / JSON mode without --force (read the "
          "security warning first)");
    }
    output::Err("\nType 'yes' to continue: ");
    auto [answer, ok] = readConfirmationLine(4096);
    // Surrounding blanks are dropped, then the match is exact: " yes " goes on, while "y", "YES",
    // an empty line or a failed read cancels.
    if (!ok || Trim(answer) != "yes") return Error::New("export cancelled");
  }
  if (!out_path.empty() && !flags.force) {
    struct stat st;
    // A dangling link counts as something in the way.
    if (::lstat(out_path.c_str(), &st) == 0) {
      return Error::New(
          Sprintf("output file %q already exists; pass --force to overwrite", out_path));
    }
  }
  auto [dc, err] = authAPI.FetchDeviceCode();
  if (err) return Errorf("failed to fetch device code: %w", err);
  const std::string url = authAPI.GetVerificationURLWithUserCode(dc.VerificationUri, dc.UserCode);
  openVerificationUrl(flags, json, url, true);
  if (json) {
    output::Err(JsonLine(Instructions(
        "Visit the verification URI and enter the user code to capture the refresh token", dc,
        url)));
  }
  auth::StatusCallback cb;
  if (!json) cb = [](const std::string& line) { output::Err(line + "\n"); };
  auto [token, lerr] = authAPI.LoginAndReturnRefreshToken(dc, cb);
  if (lerr) return Errorf("login failed: %w", lerr);

  if (!out_path.empty()) {
    if (Error e = writeTokenFile(out_path, token)) return e;
    if (json) {
      // Put together by hand with status first; json::Dump supplies the quotes and escapes of the
      // path.
      output::Out("{\"status\": \"success\", \"path\": " + json::Dump(json::Value(out_path)) +
                  "}\n");
    } else {
      output::Err(
          Bold(Color::kGreen, Sprintf("Refresh token written to %s (mode 0600)\n", out_path)));
      output::Err(Sprintf(kNextSteps, kTokenEnv));
    }
    return Error();
  }
  if (json) {
    json::Value o = json::Value::object();
    o["refresh_token"] = token;
    o["status"] = "success";
    output::Out(JsonLine(o));
  } else {
    output::Out(token + "\n");
    output::Err(Bold(Color::kGreen, "Refresh token printed to stdout.\n"));
    output::Err(Sprintf(kNextSteps, kTokenEnv));
  }
  return Error();
}

}  // namespace

// With O_NOFOLLOW, open fails when the last part of the path is a symbolic link, --force or not.
// The mode argument counts for a new file alone, and the umask can take bits from it but not add
// any. O_TRUNC empties an existing file at once, so its old content is gone even if a later step
// fails.
Error writeTokenFile(const std::string& path, const std::string& token) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("failed to open output file: %w", PathError("open", path, errno));
  // An existing file keeps its old mode through open: narrow it before the secret goes in.
  if (::fchmod(fd, 0600) != 0) {
    // Built before close, which may set errno itself.
    Error e = PathError("chmod", path, errno);
    ::close(fd);
    return Errorf("failed to open output file: %w", e);
  }
  Error werr;
  // WriteAll gives 0 or an errno value. The descriptor is closed in either case, and a close error
  // is reported only when the write went well, so the user sees the first failure.
  if (int errnum = fs::WriteAll(fd, token + "\n")) werr = PathError("write", path, errnum);
  if (::close(fd) != 0 && !werr) werr = PathError("close", path, errno);
  if (werr) return Errorf("failed to write output file: %w", werr);
  return Error();
}

std::unique_ptr<Command> newAuthLoginCmd(Context& ctx) {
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
  // Shared with the run closure below, which keeps the struct alive after this function returns:
  // the flag table holds bare pointers into it, and parsing writes through them later. ctx is
  // captured by reference and must outlive the command.
  auto flags = std::make_shared<LoginFlags>();
  login_cmd->AddFlags({
      {&flags->noOpenBrowser, "no-open-browser", "", "false",
       "Do not automatically open the verification URL in the default browser"},
      {&flags->exportToken, "export-token", "", "false",
       "Run a device-code login for the sole purpose of capturing a refresh token for CI/CD. "
       "Does not modify local session."},
      {&flags->output, "output", "o", "",
       "With --export-token, write the refresh token to this file (mode 0600) instead of "
       "stdout"},
      {&flags->force, "force", "", "false",
       "With --export-token, skip the interactive security confirmation and overwrite "
       "--output if it exists"},
  });
  login_cmd->run = [&ctx, flags](Command&, const Args&) {
    return CommandFailed(flags->exportToken ? loginExportToken(ctx, *flags) : login(ctx, *flags));
  };
  return login_cmd;
}

}  // namespace kelt::kelt_cli::cmd
