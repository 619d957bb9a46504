#include "kelt_cli/cmd/root.h"

#include <unistd.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include "base/format.h"
#include "base/fs.h"
#include "kelt_cli/cmd/apack_cmds.h"
#include "kelt_cli/cmd/auth_cmds.h"
#include "kelt_cli/cmd/commands.h"
#include "kelt_cli/cmd/output.h"
#include "kelt_cli/cmd/package_cmds.h"
#include "kelt_cli/cmd/report.h"
#include "kelt_cli/cmd/signals.h"
#include "kelt_engines/engines_manager/engines_manager.h"
#include "kelt_libs/logger/logger.h"
#include "vask/v_api/state.h"

#ifndef KELT_VERSION
#define KELT_VERSION "0.0.0-dev"
#endif

namespace kelt::kelt_cli::cmd {

using kelt_libs::logger::FlushLog;
using kelt_libs::logger::Log;
using kelt_libs::logger::LogError;

const std::string keltVersion = KELT_VERSION;

namespace {

// Commands that reach neither the portal nor restricted content (runs_without_session, with
// all below them) run without the in-memory session, so a stale or unreachable token stops
// only the commands that would use it; the root itself (version and help) is one of them.
bool sessionNeeded(Command& cmd) {
  if (cmd.Parent() == nullptr) return false;
  for (Command* at = &cmd; at->Parent() != nullptr; at = at->Parent()) {
    if (at->runs_without_session) return false;
  }
  return true;
}

// The root itself (version, help) and the parser's help and completion commands: they only
// print, so they start no thread; the run refreshes tools.json after their output.
bool endsAtOnce(const Command& cmd) {
  const Command* top = &cmd;
  if (top->Parent() == nullptr) return true;
  while (top->Parent()->Parent() != nullptr) top = top->Parent();
  const std::string name = top->Name();
  return name == "help" || name == "completion";
}

// Commands whose run refreshes tools.json before it can succeed (they locate through the
// Core, or an uninstall writes it from the operation's records): the start-up refresh beside
// them would only do the same work twice, so it runs only when such a command fails.
bool refreshesToolsItself(const Command& cmd) {
  static const std::set<std::string> kOwn = {"kelt locate",    "kelt where",     "kelt apack list",
                                             "kelt apack exe", "kelt apack run", "kelt uninstall"};
  return kOwn.count(cmd.CommandPath()) != 0;
}

// Commands that repair what a killed update left before they read: a refresh beside them
// could write tools.json from the state before the repair, so it runs after their output.
bool repairsFirst(const Command& cmd) { return cmd.CommandPath() == "kelt list"; }

void updateToolsAsync(kelt_core::commands::CoreAPI& core, bool json) {
  if (json) {
    // Nothing of the package-site library may reach standard output in JSON mode.
    vask::v_api::SetLineConsumer([](const std::string& line) { Log(line); });
  }
  try {
    auto [registry, err] = core.SyncTools({}, {});
    (void)registry;
    if (err) LogError("ERROR: tools.json update error; SyncTools: %s", err);
  } catch (const std::exception& e) {
    LogError("ERROR: tools.json update error; SyncTools: %s", std::string(e.what()));
  }
}

// The start-up refresh of tools.json as a task beside the command (once per run).
void startToolsRefresh(Context& ctx) {
  if (ctx.toolsRefresh.valid()) return;
  std::packaged_task<void()> refresh([core = ctx.components.core,
                                      json = jsonModeFromArgs(ctx.words),
                                      records = OperationRecords(ctx)] {
    RecordMemo::Bind bind(records);
    updateToolsAsync(*core, json);
  });
  ctx.toolsRefresh = refresh.get_future().share();
  ctx.toolsRefresher = std::thread(std::move(refresh));
}

using TopLevelBuilder = std::unique_ptr<Command> (*)(Context&);

// Plugged in by other parts of the program; left out when unset.
template <CommandBuilder Plugins::*member>
std::unique_ptr<Command> Plugged(Context& ctx) {
  const CommandBuilder& build = ctx.plugins.*member;
  return build ? build(ctx) : nullptr;
}

// The top-level commands in their order of addition.
const TopLevelBuilder kTopLevelCommands[] = {
    Plugged<&Plugins::apack>,
    Plugged<&Plugins::auth>,
    Plugged<&Plugins::daemon>,
    newDownloadCmd,
    newInstallCmd,
    newLaunchCmd,
    newListCmd,
    newLocateCmd,
    newLogCmd,
    Plugged<&Plugins::manifest>,
    Plugged<&Plugins::mcp>,
    newPostinstallCmd,
    newPreuninstallCmd,
    newRunningCmd,
    newSettingsCmd,
    newUninstallCmd,
    newUpdateCmd,
    newWhereCmd,
};

std::unique_ptr<Command> NewRootCmd(Context& ctx) {
  auto root = std::make_unique<Command>("kelt", "Varnel Package Manager",
                                        "CLI interface to Varnel Package Manager.");
  root->persistent_pre_run = [&ctx](Command& c, const Args&) -> Error {
    if (!endsAtOnce(c)) {
      // A command that may take a while: its log lines reach the file as it goes, and the
      // refresh of tools.json runs beside it.
      kelt_libs::logger::StartLogWriter();
      if (!refreshesToolsItself(c) && !repairsFirst(c)) startToolsRefresh(ctx);
    }
    if (!sessionNeeded(c) || !ctx.plugins.bootstrapSession) return Error();
    // One line naming the token's source; the usage text would only bury it.
    return LineFailed(ctx.plugins.bootstrapSession(ctx, c));
  };
  root->run_error = WithUnusableLibraries;
  root->run = [&ctx](Command& c, const Args& args) -> Error {
    if (ctx.flags.version) {
      output::Out(Sprintf("KELT version: %s\n", keltVersion));
    } else {
      c.PrintHelp(args);
    }
    return Error();
  };
  initRootCmdFlags(*root, ctx.flags);
  for (TopLevelBuilder build : kTopLevelCommands) {
    if (auto c = build(ctx)) root->Add(std::move(c));
  }
  return root;
}

}  // namespace

void initRootCmdFlags(Command& root, GlobalFlags& flags) {
  constexpr unsigned kPersistent = FlagDef::kPersistent;
  constexpr unsigned kHidden = FlagDef::kPersistent | FlagDef::kHidden;
  root.AddFlags({
      {&flags.json, "json", "", "false", "If specified - output will be in JSON format",
       kPersistent},
      {&flags.version, "version", "", "false", "print version info", kPersistent},
      {&flags.nonInteractive, "non-interactive", "", "false",
       "no user interaction, false by default", kPersistent},
      {&flags.tokenFile, "token-file", "", "",
       "path to a file containing an OAuth refresh token; loaded into memory for this run only "
       "(no persistent login). Overrides $KELT_SECURE_TOKEN",
       kPersistent},
      {&flags.benchmark, "benchmark", "", "false", "measure execution time of the command",
       kHidden},
      {&flags.useUnc, "use-unc", "", "false", "use Universal Naming Convention (UNC) for path",
       kHidden},
      {&flags.vnconf, "vnconf", "", "", "path to .vnconf", kHidden},
  });
}

void initComponents(Context& ctx) {
  if (ctx.root) return;
  Components& c = ctx.components;
  auto apack = std::make_shared<kelt_libs::apack::Apack>();
  c.apack = apack;
  c.system = std::make_shared<kelt_libs::util::System>();
  auto engineUtil = std::make_shared<kelt_libs::util::Util>();
  auto engineVask = std::make_shared<kelt_libs::util::VaskGo>();
  c.engines = kelt_engines::engines_manager::NewEngineManager(engineUtil, engineVask);
  c.util = std::make_shared<kelt_libs::util::Util>();
  apack->util = c.util;
  c.core = kelt_core::commands::NewCoreAPI();
  c.core->SetKeltVersion(keltVersion);
  c.vask = std::make_shared<kelt_libs::util::VaskGo>();
  auto assets = std::make_shared<kelt_libs::assets::Assets>();
  assets->util = c.util;
  assets->vask = c.vask;
  assets->system = c.system;
  c.assets = assets;
  c.auth = kelt_core::auth::DefaultManager();
  // A user console is always attached on the command line.
  c.core->SetUserConsole(true);
  output::KeepRunningOnClosedPipe();
  output::InitColour();
  output::InitColourOut();
  registerAuthCommands(ctx);
  registerApackCommands(ctx);
  ctx.root = NewRootCmd(ctx);
}

void rootCmdHelpFunc(const Context& ctx, Command& cmd, const Args&) {
  output::Out(cmd.HelpText());
  if (cmd.Parent() != nullptr) return;
  if (ctx.contributedCommandAdded) {
    output::Out(
        "\nKELT extensions flags:\n"
        "  --kelt-verbose     enables the KELT verbose mode when launching an extensible "
        "command.\n"
        "  --vnconf          defines which vnconf file that KELT should use when determining "
        "the CLI search space.\n"
        "  --ignore-vnconf   turns off auto-detection of .vnconf files in current directory, "
        "forcing the command to use the global state.\n");
  }
  if (!ctx.ambiguousHelp.empty()) {
    output::Out("\nAmbiguous Commands:\n" + ctx.ambiguousHelp + "  " + kAmbiguousHint + "\n");
  }
}

bool wantsContributedCommands(const Command& root, const Args& words) {
  if (words.empty()) return true;
  for (const std::string& w : words) {
    if (w == "-h" || w == "--help") return true;
  }
  // The parser's own help and completion commands are added only when the tree runs.
  return root.FindChild(words[0]) == nullptr;
}

namespace {

// A command word (after the root's own flags) that is no built-in command, with a project
// file named by --vnconf.
bool namesContributedWithVnconf(const Command& root, const Args& words) {
  size_t first = 0;
  while (first < words.size() && !words[first].empty() && words[first][0] == '-') first++;
  if (first == words.size() || root.FindChild(words[first])) return false;
  for (size_t i = first; i + 1 < words.size(); i++) {
    if (words[i] == "--vnconf") return true;
  }
  return false;
}

}  // namespace

bool jsonModeFromArgs(const Args& words) {
  bool command_seen = false;
  for (size_t i = 0; i < words.size(); i++) {
    const std::string& w = words[i];
    if (w == "--") break;
    if (w == "--json") return true;
    if (w.rfind("--json=", 0) == 0) {
      std::string v = w.substr(7);
      if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
        return true;
      }
      continue;
    }
    // The root's text flags take the next word as their value.
    if (w == "--token-file" || w == "--vnconf") {
      i++;
      continue;
    }
    if (!command_seen && !w.empty() && w[0] != '-') {
      command_seen = true;
      if (w == "mcp") return true;
    }
  }
  return false;
}

void waitUpdateToolsDone(const Context& ctx) {
  if (ctx.toolsRefresh.valid()) ctx.toolsRefresh.wait();
}

void ExecuteOrExit(Context& ctx, const std::vector<std::string>& argv) {
  const auto start = std::chrono::steady_clock::now();
  Log("========== KELT started version: %s; PID: %d; args: %v ==========", keltVersion,
      static_cast<int>(getpid()), argv);
  Args words(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  // A configuration file that is not used as written is said on standard error, from the
  // first read of it on: in JSON mode as a JSON line, so that standard output keeps the result.
  kelt_libs::logger::SetWarningSink([json = jsonModeFromArgs(words)](const std::string& text) {
    if (json) {
      // Straight to the descriptor: the output valve of a Core call holds the stream sinks.
      const std::string line =
          "{\"warning\": " +
          nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
          "}\n";
      (void)fs::WriteAll(STDERR_FILENO, line);
    } else {
      output::ColourErr(output::Color::kYellow, "Warning: " + text);
    }
  });
  initComponents(ctx);
  Command& root = *ctx.root;
  ctx.words = words;

  Error prepareErr;
  if (wantsContributedCommands(root, words)) {
    if (ctx.plugins.prepareContributedCommands) {
      if (Error e = ctx.plugins.prepareContributedCommands(ctx)) {
        LogError("ERROR: prepare apack commands: %s", e);
        prepareErr = e;
      }
    }
    root.help_fn = [&ctx](Command& c, const Args& args) { rootCmdHelpFunc(ctx, c, args); };
  }

  ExecuteResult result;
  if (prepareErr && namesContributedWithVnconf(root, words)) {
    // The command lives in the project file that could not be used: that file is the error,
    // not what the parser would make of the contributed command's own words.
    reportFailure(jsonModeFromArgs(words), prepareErr);
    ctx.exitStatus = 1;
    result.err = prepareErr;
  } else {
    result = root.Execute(words);
    // A command's own failure is reported once its run has wound down (its valve closed).
    if (IsCommandFailure(result.err)) {
      reportFailure(ctx.flags.json, result.err);
    } else if (IsLineFailure(result.err)) {
      reportLine(ctx.flags.json, result.err);
    }
  }

  if (ctx.flags.benchmark) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    long long secs = ms / 1000;
    std::string line = Sprintf("Execution time: %02d:%02d.%03d\n", secs / 60, secs % 60, ms % 1000);
    // Standard output carries only the result in JSON mode.
    if (ctx.flags.json) {
      output::Err(line);
    } else {
      output::Out(line);
    }
  }

  if (ctx.toolsRefresher.joinable()) {
    ctx.toolsRefresher.join();
    ctx.records.reset();  // nothing of this run's records outlives it
  } else if (result.err || !result.command || !refreshesToolsItself(*result.command)) {
    // No command that runs a while was reached (version, help, completion, a parse error),
    // or one that refreshes tools.json itself failed: the refresh runs here, after the
    // output, with no task of its own, sharing what the command looked at.
    std::optional<RecordMemo::Bind> bind;
    if (ctx.records) bind.emplace(ctx.records);
    updateToolsAsync(ctx.core(), jsonModeFromArgs(words));
  }

  if (ctx.plugins.hasEphemeralSession && ctx.plugins.hasEphemeralSession()) {
    if (Error e = ctx.core().ClearAllEngineAuth()) {
      LogError("ephemeral cleanup: ClearAllEngineAuth failed: %v", e);
    }
  }
  // A result that never reached standard output is a failed run, not a quiet success; one
  // whose reader went away ends as such a write ends a filter, quietly.
  if (!result.err) {
    if (Error e = output::OutError()) {
      e = root.run_error(e);  // the run's error after all, leaving the run here
      if (e.Is(output::ErrOutClosed())) {
        kelt_libs::util::JoinTemplateTask();
        FlushLog();
        output::EndAsClosedPipe();
      }
      reportFailure(ctx.flags.json, e);
      result.err = e;
    }
  }
  if (result.err) {
    kelt_libs::util::JoinTemplateTask();
    FlushLog();
    exitProcess(ctx.exitStatus);
  }
  stopCancelChannel();
}

}  // namespace kelt::kelt_cli::cmd
