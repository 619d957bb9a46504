// uninstall: packages by reference, or all, after the running check.
#include "base/format.h"
#include "kelt_cli/cmd/commands.h"
#include "kelt_cli/cmd/output.h"
#include "kelt_cli/cmd/package_cmds.h"
#include "kelt_cli/cmd/report.h"
#include "kelt_cli/cmd/signals.h"
#include "kelt_cli/cmd/valve.h"
#include "kelt_core/metadata/recipe.h"

namespace kelt::kelt_cli::cmd {

namespace core = kelt_core::commands;
using kelt_core::metadata::ValidateRefs;

namespace {

// Checks the references, deals with running processes, then removes the packages through the core
// and prints the outcome. Parsed flags land in one UninstallFlags object that the run callback
// reads. The order counts: bad arguments are refused before any process is looked at, and the
// cancel handler covers the Core call, not the running check.
struct UninstallFlags {
  bool skipRunningCheck = false, force = false, all = false;
};

Error runUninstall(Context& ctx, const UninstallFlags& uninst, const Args& args) {
  const bool json = ctx.flags.json;
  if (args.empty() && !uninst.all) return CommandFailed(Error::New("id missed"));
  if (Error e = ValidateRefs(args)) return CommandFailed(e);
  for (const std::string& a : args) {
    // Tested even with --all: an id such as "pkg~1" that passed ValidateRefs still ends the
    // command here.
    if (a.find('~') != std::string::npos) {
      return CommandFailed(Error::New(Sprintf("%q uninstall command does not support ~", a)));
    }
  }
  core::UninstallOptions opts;
  opts.json = json;
  // Fixed to true because ensureRunningProcessesStopped below makes the check and receives the
  // user's own flag.
  opts.skipRunningCheck = true;
  opts.refs = args;
  opts.force = uninst.force;
  opts.all = uninst.all;
  // The running check and the removal are one operation on the records, with the start-up
  // refresh beside them.
  RecordMemo::Bind records(OperationRecords(ctx));
  core::RunningOptions query;
  // With --all, ids given beside it are left out of the query.
  query.refs = uninst.all ? Args{} : args;
  if (Error e = ensureRunningProcessesStopped(ctx, query, uninst.all, uninst.skipRunningCheck,
                                              "uninstall")) {
    return CommandFailed(e);
  }
  auto valve = ValveIfJson(json);
  createCancelChannel([core = ctx.components.core] { return core->Cancel(); }, json);
  auto [text, err] = ctx.core().Uninstall(opts.ToArgs());
  // A signal during the call makes even a successful removal end as cancelled; the text is passed
  // on either way.
  return PrintResult(text, CancelledIfSignalled(err));
}

}  // namespace

std::unique_ptr<Command> newUninstallCmd(Context& ctx) {
  auto c =
      NewCmd("uninstall [id]", "Uninstall package(s)", "Uninstall package(s) by id / reference");
  c->runs_without_session = true;
  // Shared, because the flag definitions point into it and the run callback needs it after this
  // function returns.
  auto uninst = std::make_shared<UninstallFlags>();
  c->AddFlags({
      {&uninst->skipRunningCheck, "skip-running-check", "", "false", kSkipRunningCheckHelp},
      {&uninst->force, "force", "f", "false", "force uninstall regardless of dependencies"},
      {&uninst->all, "all", "a", "false",
       "uninstall all packages, ids will be ignored in this case"},
  });
  c->run = [&ctx, uninst](Command&, const Args& args) { return runUninstall(ctx, *uninst, args); };
  return c;
}

}  // namespace kelt::kelt_cli::cmd
