// The auth group: status and logout, and the start-of-run step that turns a refresh token
// from --token-file or $KELT_SECURE_TOKEN into an in-memory session for one run. Login has
// its own file (auth_login.cc).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/path.h"
#include "kelt_cli/cmd/auth_cmds.h"
#include "kelt_cli/cmd/output.h"
#include "kelt_cli/cmd/package_cmds.h"
#include "kelt_cli/cmd/report.h"
#include "kelt_cli/cmd/valve.h"
#include "kelt_core/auth/store.h"
#include "kelt_libs/logger/logger.h"

namespace kelt::kelt_cli::cmd {

namespace auth = kelt_core::auth;
namespace color = kelt_core::metadata::color;
using output::Color;

std::string Bold(Color c, std::string_view text) {
  std::string line(text);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (color::Enabled() && !line.empty()) line = "\x1b[1m" + color::Paint(c, line);
  return line + "\n";
}
void BoldOut(Color c, std::string_view text) { color::WriteStdout(Bold(c, text)); }

std::string JsonLine(const json::Value& v) { return json::Dump(v) + "\n"; }

json::Value UserJson(const auth::UserInfo& u) {
  json::Value o = json::Value::object();
  o["email"] = u.Email;
  o["first_name"] = u.FirstName;
  o["last_name"] = u.LastName;
  o["user_id"] = u.UserID;
  return o;
}

namespace {

// A refresh token is a few hundred bytes, read from a file, or from a pipe or a device so that
// it need not be stored on disk (`--token-file <(vault read …)`, `--token-file /dev/stdin`).
// Whatever it comes from is read up to one bound: a device that feeds without end (/dev/zero)
// fails there instead of holding the run. A folder or a socket is refused.
std::pair<std::string, Error> readTokenFile(const std::string& p) {
  constexpr size_t kMaxTokenFile = 64 * 1024;
  struct stat st;
  if (::stat(p.c_str(), &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) {
    return fs::ReadRegularFile(p, kMaxTokenFile);  // a file, else its refusal or error
  }
  // A named pipe's open waits for its writer, as any reader of it does.
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {"", PathError("open", p, errno)};
  std::string text;
  Error err;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = PathError("read", p, errno);
      break;
    }
    if (n == 0) break;
    if (text.size() + static_cast<size_t>(n) > kMaxTokenFile) {
      err = Errorf("%s is larger than %d bytes", p, kMaxTokenFile);
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (err) return {"", err};
  return {std::move(text), Error()};
}

Error logout(const Context& ctx) {
  const bool json = ctx.flags.json;
  if (ctx.components.core) {
    auto valve = ValveIfJson(json);
    Error e = ctx.core().ClearAllEngineAuth();
    if (e && !json) {
      output::ColourErr(Color::kYellow,
                        Sprintf("Warning: failed to clear engine auth state: %v\n", e));
    }
  }
  // Without auth.json no sign-in is in use. A keyring that cannot be reached (a machine
  // without one) then leaves nothing behind that a run would pick up.
  const bool nothingStored = !fs::PathExists(path::Join(ctx.util().KeltDir(), "auth.json"));
  if (Error e = ctx.components.auth->DeleteAuth()) {
    if (!nothingStored || !e.Is(kelt_core::auth::ErrKeyringNotCleared())) {
      return Errorf("logout failed: %w", e);
    }
    kelt_libs::logger::LogError("logout: nothing stored; the keyring was not reached: %v", e);
    if (json) {
      output::Out("{\"status\": \"success\", \"message\": \"Not signed in: nothing to sign out "
                  "of\"}\n");
    } else {
      BoldOut(Color::kGreen, "Not signed in: nothing to sign out of.\n");
    }
    return Error();
  }
  if (json) {
    output::Out("{\"status\": \"success\", \"message\": \"Logged out successfully\"}\n");
  } else {
    BoldOut(Color::kGreen, "Logged out successfully!\n");
  }
  return Error();
}

Error status(const Context& ctx) {
  auto [st, err] = ctx.components.auth->CheckAuthStatus();
  if (err) return Errorf("failed to check auth status: %w", err);
  if (ctx.flags.json) {
    json::Value o = json::Value::object();
    o["authenticated"] = st.Authenticated;
    if (st.Ephemeral) o["ephemeral"] = true;
    if (st.UserInfo) o["user_info"] = UserJson(*st.UserInfo);
    output::Out(JsonLine(o));
    return Error();
  }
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
  for (size_t at = 0; (at = text.find(secret, at)) != std::string::npos; at += kShown.size()) {
    text.replace(at, secret.size(), kShown);
  }
  return text;
}

}  // namespace

Error bootstrapEphemeralAuth(Context& ctx, Command&) {
  const std::string& tokenFile = ctx.flags.tokenFile;
  std::string token, source;
  if (!tokenFile.empty()) {
    auto [text, err] = readTokenFile(tokenFile);
    if (err) return Errorf("failed to read --token-file %q: %w", tokenFile, err);
    token = Trim(text);
    if (token.empty()) return Error::New(Sprintf("--token-file %q is empty", tokenFile));
    source = Sprintf("--token-file %q", tokenFile);
  } else {
    const char* env = std::getenv(kTokenEnv);
    token = Trim(env ? env : "");
    if (token.empty()) return Error();
    source = "$KELT_SECURE_TOKEN";
  }
  if (Error e = ctx.components.auth->LoadEphemeralFromRefreshToken(token)) {
    Error failed = Errorf("failed to load ephemeral session from %s: %w", source, e);
    return Error::Wrap(WithoutSecret(failed.Message(), token), failed);
  }
  return Error();
}

std::unique_ptr<Command> newAuthCmd(Context& ctx) {
  auto group = std::make_unique<Command>(
      "auth", "Authentication commands",
      "Manage authentication for KELT. Login, logout, and check authentication status.");

  auto login_cmd = newAuthLoginCmd(ctx);
  group->Add(std::move(login_cmd));

  auto logout_cmd = std::make_unique<Command>(
      "logout", "Logout from KELT", "Logout from KELT by removing stored authentication tokens.");
  logout_cmd->runs_without_session = true;
  logout_cmd->run = [&ctx](Command&, const Args&) { return CommandFailed(logout(ctx)); };
  group->Add(std::move(logout_cmd));

  auto status_cmd = std::make_unique<Command>(
      "status", "Check authentication status",
      "Check if you are currently authenticated and display user information.");
  status_cmd->run = [&ctx](Command&, const Args&) { return CommandFailed(status(ctx)); };
  group->Add(std::move(status_cmd));
  return group;
}

void registerAuthCommands(Context& ctx) {
  ctx.plugins.auth = newAuthCmd;
  ctx.plugins.bootstrapSession = bootstrapEphemeralAuth;
  ctx.plugins.hasEphemeralSession = [] { return auth::HasEphemeralSession(); };
}

}  // namespace kelt::kelt_cli::cmd
