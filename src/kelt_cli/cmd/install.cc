// install: packages by reference, or the recipe of --file (pkg.kelt of this folder when
// neither is given).
#include <algorithm>
#include <memory>

#include "base/format.h"
#include "base/path.h"
#include "kelt_cli/cmd/commands.h"
#include "kelt_cli/cmd/output.h"
#include "kelt_cli/cmd/package_cmds.h"
#include "kelt_cli/cmd/report.h"
#include "kelt_cli/cmd/signals.h"
#include "kelt_cli/cmd/valve.h"
#include "kelt_libs/logger/logger.h"

namespace kelt::kelt_cli::cmd {

namespace core = kelt_core::commands;
using kelt_libs::logger::Log;

namespace {

// Gathers references, a recipe path and settings into one set of install options, wires up
// progress and cancellation, and then makes a single Install call on the Core. With neither
// references nor a file, the recipe is pkg.kelt in the current folder. Input and settings errors
// return before progress or cancellation is set up, so the order of the steps in runInstall
// matters.
struct InstallFlags {
  std::string file, engine, settings;
  bool noLock = false, force = false, checkUpdates = true;
};

std::string Lower(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char can hold for non-ASCII bytes.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

Error runInstall(Context& ctx, const InstallFlags& inst, Command& cmd, const Args& args) {
  const bool json = ctx.flags.json;
  std::string fileName = inst.file;
  if (args.empty() && inst.file.empty()) {
    const char* note = "No package references nor file supplied. Using local directory pkg.kelt";
    // With --json the note goes to the log, so that plain text does not mix with the JSON output.
    if (json) {
      Log(note);
    } else {
      output::Out(std::string(note) + "\n");
    }
    auto [cwd, err] = ctx.system().OSCwd();
    if (err) return CommandFailed(err);
    fileName = path::Join(cwd, "pkg.kelt");
  }
  // All references are checked before the install starts, so one bad reference among several means
  // that none is installed.
  for (const std::string& ref : args) {
    if (Error e = validateOneKeltRef(ref)) return CommandFailed(e);
  }
  auto valve = ValveIfJson(json);
  core::InstallOptions opts;
  opts.json = json;
  opts.refs = args;
  opts.engine = inst.engine;
  opts.fileName = fileName;
  opts.noLock = inst.noLock;
  opts.force = inst.force;
  opts.uncOutput = false;
  kelt_libs::util::Settings settings;
  // A file given with --settings replaces the stored settings for this run; the two are not
  // merged.
  if (cmd.Changed("settings")) {
    auto [loaded, err] = ctx.util().LoadSettings(inst.settings);
    if (err) return CommandFailed(err);
    settings = std::move(loaded);
  } else {
    settings = ctx.util().GetSettings();
  }
  // An explicit --check-updates wins, then the checkUpdates setting, then the flag's default of
  // true. Without the flag, a setting of "True" is lowered and gives true, while "yes" or "1"
  // gives false because only "true" matches.
  bool checkUpdates = inst.checkUpdates;
  if (!cmd.Changed("check-updates")) {
    if (auto it = settings.find("checkUpdates"); it != settings.end()) {
      checkUpdates = Lower(it->second) == "true";
    }
  }
  opts.settings = core::ArgValue::StringMap(settings.begin(), settings.end());
  opts.checkUpdates = checkUpdates;
  auto progress = std::make_shared<kelt_core::metadata::ProgressInfo>(logProgress);
  if (json) {
    if (Error e = ctx.core().SetProgressInfo(progress)) return e;
  }
  // Set up before Install, which blocks this function until it returns. The callback holds its own
  // shared pointer to the Core, so the Core stays alive as long as the callback does.
  createCancelChannel([core = ctx.components.core] { return core->Cancel(); }, json);
  Log("Core install command: starting...");
  auto [text, err] = ctx.core().Install(opts.ToArgs());
  Log("Core install command: completed.");
  return PrintResult(text, CancelledIfSignalled(err));
}

}  // namespace

std::unique_ptr<Command> newInstallCmd(Context& ctx) {
  auto c = NewCmd("install [id id ...]", "Install package(s)",
                  "Install packages(s) by id or recipe by path; id might be in form id/version");
  auto inst = std::make_shared<InstallFlags>();
  c->AddFlags({
      {&inst->file, "file", "f", "", "install from recipe"},
      {&inst->engine, "engine", "e", "", "engine name"},
      {&inst->noLock, "no-lock", "", "false", "no lock / no vnconf files will be generated"},
      {&inst->force, "force", "", "false",
       "force to install same version even if already installed, works for Archives only"},
      {&inst->settings, "settings", "s", "", "path to a local settings file"},
      {&inst->checkUpdates, "check-updates", "", "true",
       "during dependency resolution, any package updates will be applied"},
  });
  c->run = [&ctx, inst](Command& cmd, const Args& args) {
    return runInstall(ctx, *inst, cmd, args);
  };
  return c;
}

}  // namespace kelt::kelt_cli::cmd
