#include "kelt_cli/cmd/root.h"

#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "base/format.h"
#include "kelt_cli/cmd/apack_cmds.h"
#include "kelt_cli/cmd/auth_cmds.h"
#include "kelt_cli/cmd/commands.h"
#include "kelt_cli/cmd/output.h"
#include "kelt_cli/cmd/package_cmds.h"
#include "kelt_cli/cmd/report.h"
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

bool argVersion = false;
bool argNonInteractive = false;
std::string argTokenFile;
bool argBenchmark = false;
bool argUseUnc = false;
std::string argVnconf;

std::shared_ptr<kelt_libs::apack::ApackAPI> apackApi;
std::shared_ptr<kelt_libs::util::SystemAPI> utilSystemAPI;
std::shared_ptr<kelt_engines::engines_api::EngineManagerAPI> enginesManagerAPI;
std::shared_ptr<kelt_libs::util::UtilAPI> utilAPI;
std::shared_ptr<kelt_core::commands::CoreAPI> coreAPI;
std::shared_ptr<kelt_libs::util::VaskGoAPI> vaskGoAPI;
std::shared_ptr<kelt_libs::assets::AssetsAPI> assetsAPI;
std::shared_ptr<kelt_core::auth::AuthAPI> authAPI;

CommandBuilders commandBuilders;

std::function<Error(Command&)> bootstrapEphemeralAuthFn = [](Command&) { return Error(); };
std::function<bool()> hasEphemeralSessionFn = [] { return false; };
std::function<bool(const Args&)> addApackCommandsFn = addApackCommands;
std::function<Error()> prepareApackCommandsFunc = [] { return Error(); };
Args runWords;
bool contributedCommandAdded = false;
std::string ambigiousHelp;

namespace {

std::unique_ptr<Command> g_root;
std::once_flag g_init_once;

// The start-up refresh; joined before the run ends.
std::mutex g_refresh_mu;
std::shared_future<void> g_refresh_done;

constexpr const char* kAmbiguousHint =
    "Define your preferred package in the <kelt.tool-path> key in an *.vnconf file and use "
    "<kelt flash --vnconf cmd.vnconf>";

// Commands that reach neither the portal nor restricted content, with all below them. They
// run without the in-memory session, so a stale or unreachable token stops only the commands
// that would use it; the root itself (version and help) is one of them.
bool sessionNeeded(Command& cmd) {
  static const std::set<std::string> kLocal = {
      "kelt help",   "kelt completion", "kelt auth logout", "kelt where",
      "kelt locate", "kelt launch",     "kelt running",     "kelt settings",
      "kelt log",    "kelt uninstall",  "kelt postinstall", "kelt preuninstall"};
  if (cmd.Parent() == nullptr) return false;
  for (Command* at = &cmd; at->Parent() != nullptr; at = at->Parent()) {
    if (kLocal.count(at->CommandPath())) return false;
  }
  return true;
}

using CommandBuilder = std::unique_ptr<Command> (*)();

// Contributed by other parts of the command line; left out when unset.
template <std::function<std::unique_ptr<Command>()> CommandBuilders::*member>
std::unique_ptr<Command> Contributed() {
  const auto& build = commandBuilders.*member;
  return build ? build() : nullptr;
}

// The top-level commands in their order of addition.
const CommandBuilder kTopLevelCommands[] = {
    Contributed<&CommandBuilders::apack>,
    Contributed<&CommandBuilders::auth>,
    Contributed<&CommandBuilders::daemon>,
    newDownloadCmd,
    newInstallCmd,
    newLaunchCmd,
    newListCmd,
    newLocateCmd,
    newLogCmd,
    Contributed<&CommandBuilders::manifest>,
    Contributed<&CommandBuilders::mcp>,
    newPostinstallCmd,
    newPreuninstallCmd,
    newRunningCmd,
    newSettingsCmd,
    newUninstallCmd,
    newUpdateCmd,
    newWhereCmd,
};

std::unique_ptr<Command> NewRootCmd() {
  auto root = std::make_unique<Command>("kelt", "Varnel Package Manager",
                                        "CLI interface to Varnel Package Manager.");
  root->persistent_pre_run = [](Command& c, const Args&) -> Error {
    if (!sessionNeeded(c)) return Error();
    Error err = bootstrapEphemeralAuthFn(c);
    if (!err) return Error();
    // One line naming the token's source; the usage text would only bury it.
    reportLine(err);
    return Error::Wrap(err.Message(), ErrReported());
  };
  root->run = [](Command& c, const Args& args) -> Error {
    if (argVersion) {
      output::Out(Sprintf("KELT version: %s\n", keltVersion));
    } else {
      c.PrintHelp(args);
    }
    return Error();
  };
  initRootCmdFlags(*root);
  for (CommandBuilder build : kTopLevelCommands) {
    if (auto c = build()) root->Add(std::move(c));
  }
  return root;
}

void updateToolsAsync(bool json) {
  if (json) {
    // Nothing of the package-site library may reach standard output in JSON mode.
    vask::v_api::SetLineConsumer([](const std::string& line) { Log(line); });
  }
  try {
    auto [registry, err] = coreAPI->SyncTools({}, {});
    (void)registry;
    if (err) LogError("ERROR: tools.json update error; SyncTools: %s", err);
  } catch (const std::exception& e) {
    LogError("ERROR: tools.json update error; SyncTools: %s", std::string(e.what()));
  }
}

}  // namespace

void initRootCmdFlags(Command& root) {
  constexpr unsigned kPersistent = FlagDef::kPersistent;
  constexpr unsigned kHidden = FlagDef::kPersistent | FlagDef::kHidden;
  root.AddFlags({
      {&argJsonOutput, "json", "", "false", "If specified - output will be in JSON format",
       kPersistent},
      {&argVersion, "version", "", "false", "print version info", kPersistent},
      {&argNonInteractive, "non-interactive", "", "false", "no user interaction, false by default",
       kPersistent},
      {&argTokenFile, "token-file", "", "",
       "path to a file containing an OAuth refresh token; loaded into memory for this run only "
       "(no persistent login). Overrides $KELT_SECURE_TOKEN",
       kPersistent},
      {&argBenchmark, "benchmark", "", "false", "measure execution time of the command", kHidden},
      {&argUseUnc, "use-unc", "", "false", "use Universal Naming Convention (UNC) for path",
       kHidden},
      {&argVnconf, "vnconf", "", "", "path to .vnconf", kHidden},
  });
}

void initComponents() {
  std::call_once(g_init_once, [] {
    initPackageCommandState();
    auto apack = std::make_shared<kelt_libs::apack::Apack>();
    apackApi = apack;
    utilSystemAPI = std::make_shared<kelt_libs::util::System>();
    auto engineUtil = std::make_shared<kelt_libs::util::Util>();
    auto engineVask = std::make_shared<kelt_libs::util::VaskGo>();
    enginesManagerAPI = kelt_engines::engines_manager::NewEngineManager(engineUtil, engineVask);
    utilAPI = std::make_shared<kelt_libs::util::Util>();
    apack->util = utilAPI;
    coreAPI = kelt_core::commands::NewCoreAPI();
    coreAPI->SetKeltVersion(keltVersion);
    vaskGoAPI = std::make_shared<kelt_libs::util::VaskGo>();
    auto assets = std::make_shared<kelt_libs::assets::Assets>();
    assets->util = utilAPI;
    assets->vask = vaskGoAPI;
    assets->system = utilSystemAPI;
    assetsAPI = assets;
    authAPI = kelt_core::auth::DefaultManager();
    // A user console is always attached on the command line.
    coreAPI->SetUserConsole(true);
    cancelFn = [] { return coreAPI->Cancel(); };
    output::InitColourOut();
    registerAuthCommands();
    registerApackCommands();
    g_root = NewRootCmd();
  });
}

Command& rootCmd() {
  initComponents();
  return *g_root;
}

void rootCmdHelpFunc(Command& cmd, const Args&) {
  output::Out(cmd.HelpText());
  if (cmd.Parent() != nullptr) return;
  if (contributedCommandAdded) {
    output::Out(
        "\nKELT extensions flags:\n"
        "  --kelt-verbose     enables the KELT verbose mode when launching an extensible "
        "command.\n"
        "  --vnconf          defines which vnconf file that KELT should use when determining "
        "the CLI search space.\n"
        "  --ignore-vnconf   turns off auto-detection of .vnconf files in current directory, "
        "forcing the command to use the global state.\n");
  }
  if (!ambigiousHelp.empty()) {
    output::Out("\nAmbiguous Commands:\n" + ambigiousHelp);
    std::string hint = std::string(kAmbiguousHint) + "\n";
    if (ambigiousHelp.size() < hint.size() ||
        ambigiousHelp.compare(ambigiousHelp.size() - hint.size(), hint.size(), hint) != 0) {
      output::Out("  " + hint);
    }
  }
}

bool addApackCommands(const Args& words) {
  if (words.empty()) return true;
  for (const std::string& w : words) {
    if (w == "-h" || w == "--help") return true;
  }
  // The parser's own help and completion commands are added only when the tree runs.
  return rootCmd().FindChild(words[0]) == nullptr;
}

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

void waitUpdateToolsDone() {
  std::shared_future<void> done;
  {
    std::lock_guard<std::mutex> lock(g_refresh_mu);
    done = g_refresh_done;
  }
  if (done.valid()) done.wait();
}

void ExecuteOrExit(const std::vector<std::string>& argv) {
  const auto start = std::chrono::steady_clock::now();
  Log("========== KELT started version: %s; PID: %d; args: %v ==========", keltVersion,
      static_cast<int>(getpid()), argv);
  Command& root = rootCmd();
  Args words(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  runWords = words;
  const bool json = jsonModeFromArgs(words);

  std::packaged_task<void()> refresh([json] { updateToolsAsync(json); });
  {
    std::lock_guard<std::mutex> lock(g_refresh_mu);
    g_refresh_done = refresh.get_future().share();
  }
  std::thread refresher(std::move(refresh));

  if (addApackCommandsFn(words)) {
    if (Error e = prepareApackCommandsFunc()) LogError("ERROR: prepare apack commands: %s", e);
    root.help_fn = rootCmdHelpFunc;
  }

  ExecuteResult result = root.Execute(words);

  if (argBenchmark) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    long long secs = ms / 1000;
    std::string line = Sprintf("Execution time: %02d:%02d.%03d\n", secs / 60, secs % 60, ms % 1000);
    // Standard output carries only the result in JSON mode.
    if (argJsonOutput) {
      output::Err(line);
    } else {
      output::Out(line);
    }
  }

  refresher.join();

  if (hasEphemeralSessionFn()) {
    if (Error e = coreAPI->ClearAllEngineAuth()) {
      LogError("ephemeral cleanup: ClearAllEngineAuth failed: %v", e);
    }
  }
  if (result.err) {
    kelt_libs::util::JoinTemplateTask();
    FlushLog();
    exitFn(1);
    return;
  }
  // A result that never reached standard output is a failed run, not a quiet success.
  if (Error e = output::OutError()) exitOnError(e);
  stopCancelChannel();
}

}  // namespace kelt::kelt_cli::cmd
