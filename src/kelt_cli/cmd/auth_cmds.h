// The sign-in commands (auth login, logout, status; the refresh-token export for build
// machines) and the start-of-run step that turns a refresh token from --token-file or
// $KELT_SECURE_TOKEN into an in-memory session for one run.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "kelt_cli/cmd/command.h"

namespace kelt::kelt_cli::cmd {

// The `auth` group with its three commands.
std::unique_ptr<Command> newAuthCmd();
// Makes the group and the start-of-run step known to the root.
void registerAuthCommands();

// The root's persistent pre-run: loads the in-memory session when a token is given.
Error bootstrapEphemeralAuth(Command& cmd);

// Replaceable collaborators (each starts as the real operation).
extern std::function<Error()> fetchRestrictedSourcesFn;
extern std::function<std::pair<std::string, Error>(const std::string& path)> readTokenFileFn;
extern std::function<std::string()> envTokenFn;
extern std::function<Error(const std::string& refreshToken)> loadEphemeralSessionFn;
// Runs xdg-open with the URL as its one argument and waits for it; only https:// URLs are
// handed over, any other is refused (the caller then asks for a manual visit).
extern std::function<Error(const std::string& url)> openBrowser;

// Creates (mode 0600 from the first byte, never through a link) or empties `path` and writes
// `token` and a line break; the mode is 0600 before anything is written, also for a file that
// existed. Errors carry the open/write phrases of the export.
Error writeTokenFile(const std::string& path, const std::string& token);

}  // namespace kelt::kelt_cli::cmd
