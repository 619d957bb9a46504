// uninstall: packages by reference, or all, after the running check.
#include "base/format.h"
#include "kelt_cli/cmd/commands.h"
#include "kelt_cli/cmd/output.h"
#include "kelt_cli/cmd/package_cmds.h"
#include "kelt_cli/cmd/report.h"
#include "kelt_cli/cmd/root.h"
#include "kelt_core/metadata/recipe.h"

namespace kelt::kelt_cli::cmd {

namespace core = kelt_core::commands;
using kelt_core::metadata::ValidateRefs;

namespace {

struct {
  bool force = false, all = false;
} uninst;

Error runUninstall(Command&, const Args& args) {
  if (args.empty() && !uninst.all) exitOnError(Error::New("id missed"));
  exitOnError(ValidateRefs(args));
  for (const std::string& a : args) {
    if (a.find('~') != std::string::npos) {
      exitOnError(Error::New(Sprintf("%q uninstall command does not support ~", a)));
    }
  }
  core::UninstallOptions opts;
  opts.json = argJsonOutput;
  opts.skipRunningCheck = true;
  opts.refs = args;
  opts.force = uninst.force;
  opts.all = uninst.all;
  core::RunningOptions query;
  query.refs = uninst.all ? Args{} : args;
  exitOnError(ensureRunningProcessesStopped(query, uninst.all, "uninstall"));
  createCancelChannel();
  auto valve = ValveIfJson();
  auto [text, err] = coreAPI->Uninstall(opts.ToArgs());
  closeOutputSafetyValve(valve);
  printResultOrExit(text, err);
  return Error();
}

}  // namespace

std::unique_ptr<Command> newUninstallCmd() {
  auto c =
      NewCmd("uninstall [id]", "Uninstall package(s)", "Uninstall package(s) by id / reference");
  c->AddFlags({
      {&argSkipRunningCheck, "skip-running-check", "", "false", kSkipRunningCheckHelp},
      {&uninst.force, "force", "f", "false", "force uninstall regardless of dependencies"},
      {&uninst.all, "all", "a", "false",
       "uninstall all packages, ids will be ignored in this case"},
  });
  c->run = runUninstall;
  return c;
}

}  // namespace kelt::kelt_cli::cmd
