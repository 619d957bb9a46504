// The program's frame: the process-wide components, the command tree with the root's global
// flags, and ExecuteOrExit, which runs the command line once.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "kelt_cli/cmd/command.h"
#include "kelt_core/auth/manager.h"
#include "kelt_core/commands/core.h"
#include "kelt_engines/engines_api/engines_api.h"
#include "kelt_libs/apack/apack.h"
#include "kelt_libs/assets/assets.h"
#include "kelt_libs/util/system.h"
#include "kelt_libs/util/util.h"
#include "kelt_libs/util/vaskgo.h"

namespace kelt::kelt_cli::cmd {

// The tool's version, fixed when the program is built.
extern const std::string keltVersion;

// The root's persistent flags (argJsonOutput, the --json state, is in report.h).
extern bool argVersion;
extern bool argNonInteractive;
extern std::string argTokenFile;
extern bool argBenchmark;
extern bool argUseUnc;
extern std::string argVnconf;

// The components, made once by initComponents (the Core's own engine manager, apack runner
// and adapters are made by NewCoreAPI; these are the command line's own).
extern std::shared_ptr<kelt_libs::apack::ApackAPI> apackApi;
extern std::shared_ptr<kelt_libs::util::SystemAPI> utilSystemAPI;
extern std::shared_ptr<kelt_engines::engines_api::EngineManagerAPI> enginesManagerAPI;
extern std::shared_ptr<kelt_libs::util::UtilAPI> utilAPI;
extern std::shared_ptr<kelt_core::commands::CoreAPI> coreAPI;
extern std::shared_ptr<kelt_libs::util::VaskGoAPI> vaskGoAPI;
extern std::shared_ptr<kelt_libs::assets::AssetsAPI> assetsAPI;
extern std::shared_ptr<kelt_core::auth::AuthAPI> authAPI;

// Builds the components and the command tree (once; later calls do nothing).
void initComponents();
// The root command (built by initComponents).
Command& rootCmd();
// Defines the root's persistent flags.
void initRootCmdFlags(Command& root);

// Commands that other parts of the command line contribute: each, when set, makes its
// top-level command; unset ones are left out of the tree.
struct CommandBuilders {
  std::function<std::unique_ptr<Command>()> apack, auth, daemon, manifest, mcp;
};
extern CommandBuilders commandBuilders;

// The start-of-run step before every command (an in-memory sign-in session from
// --token-file or the environment); its error ends the run as a parse error does.
extern std::function<Error(Command& cmd)> bootstrapEphemeralAuthFn;
// Whether this run used an in-memory sign-in session.
extern std::function<bool()> hasEphemeralSessionFn;

// The words of this run after the program name (set by Execute).
extern Args runWords;

// Contributed commands of installed packages: whether the raw words ask for them, and the
// step that adds them to the tree.
extern std::function<bool(const Args& words)> addApackCommandsFn;
extern std::function<Error()> prepareApackCommandsFunc;
// Set by the contributed-command step: at least one was added; the help lines of ambiguous
// ones.
extern bool contributedCommandAdded;
extern std::string ambigiousHelp;
// The root's help when contributed commands were prepared.
void rootCmdHelpFunc(Command& cmd, const Args& args);

// The default rule of addApackCommandsFn over the words after the program name.
bool addApackCommands(const Args& words);
// JSON mode as the raw words say it, before any parsing: a --json flag word (true) before
// "--", or the command word "mcp" (whose protocol owns standard output).
bool jsonModeFromArgs(const Args& words);

// Waits until the start-up refresh of tools.json has ended (immediately when none runs).
void waitUpdateToolsDone();

// Runs the command line once; `argv` holds the program path first. Returns only on success;
// a failed run ends the process with status 1.
void ExecuteOrExit(const std::vector<std::string>& argv);

}  // namespace kelt::kelt_cli::cmd
