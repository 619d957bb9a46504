// The program's frame: the components and the command tree with the root's global flags,
// made into the run's context, and ExecuteOrExit, which runs the command line once.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "kelt_cli/cmd/command.h"
#include "kelt_cli/cmd/context.h"

namespace kelt::kelt_cli::cmd {

// The tool's version, fixed when the program is built.
extern const std::string keltVersion;

// Builds the components and the command tree into `ctx` (once; later calls do nothing).
void initComponents(Context& ctx);
// Defines the root's persistent flags, bound to `flags`.
void initRootCmdFlags(Command& root, GlobalFlags& flags);
// The root's help when contributed commands were prepared.
void rootCmdHelpFunc(const Context& ctx, Command& cmd, const Args& args);

// Whether the raw words after the program name ask for the contributed commands: no words,
// a help flag, or a first word that names no command of the tree.
bool wantsContributedCommands(const Command& root, const Args& words);
// JSON mode as the raw words say it, before any parsing: a --json flag word (true) before
// "--", or the command word "mcp" (whose protocol owns standard output).
bool jsonModeFromArgs(const Args& words);

// Waits until the start-up refresh of tools.json has ended (immediately when none runs).
void waitUpdateToolsDone(const Context& ctx);

// Runs the command line once; `argv` holds the program path first. Returns only on success;
// a failed run ends the process with its status (1 unless the run chose another).
void ExecuteOrExit(Context& ctx, const std::vector<std::string>& argv);

}  // namespace kelt::kelt_cli::cmd
