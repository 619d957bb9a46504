// The sign-in commands (auth login, logout, status; the refresh-token export for build
// machines) and the start-of-run step that turns a refresh token from --token-file or
// $KELT_SECURE_TOKEN into an in-memory session for one run.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/process.h"
#include "kelt_cli/cmd/command.h"
#include "kelt_cli/cmd/context.h"
#include "kelt_cli/cmd/output.h"
#include "kelt_core/auth/manager.h"

namespace kelt::kelt_cli::cmd {

// The `auth` group with its three commands, and its login command (auth_login.cc).
std::unique_ptr<Command> newAuthCmd(Context& ctx);
std::unique_ptr<Command> newAuthLoginCmd(Context& ctx);
// Makes the group and the start-of-run step known to the root.
void registerAuthCommands(Context& ctx);

// The root's persistent pre-run: loads the in-memory session when a token is given.
Error bootstrapEphemeralAuth(Context& ctx, Command& cmd);

// Creates (mode 0600 from the first byte, never through a link) or empties `path` and writes
// `token` and a line break; the mode is 0600 before anything is written, also for a file that
// existed. Errors carry the open/write phrases of the export.
Error writeTokenFile(const std::string& path, const std::string& token);

// What the auth commands print alike.
using proc::kTokenEnv;
// The text as one bold coloured line (plain when colour is off).
std::string Bold(output::Color c, std::string_view text);
// One bold coloured line on the coloured output.
void BoldOut(output::Color c, std::string_view text);
// The value as one JSON line.
std::string JsonLine(const json::Value& v);
json::Value UserJson(const kelt_core::auth::UserInfo& u);

}  // namespace kelt::kelt_cli::cmd
