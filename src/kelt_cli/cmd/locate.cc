// locate: installed packages, globally or within the context of a .vnconf.
#include "base/format.h"
#include "kelt_cli/cmd/commands.h"
#include "kelt_cli/cmd/output.h"
#include "kelt_cli/cmd/package_cmds.h"
#include "kelt_cli/cmd/report.h"
#include "kelt_cli/cmd/valve.h"
#include "kelt_core/metadata/recipe.h"

namespace kelt::kelt_cli::cmd {

namespace core = kelt_core::commands;
using kelt_core::metadata::ValidateRefs;

namespace {

// Holds only the flags private to this command; the --vnconf path is stored in ctx.flags instead.
struct LocateFlags {
  bool all = false, ignoreVnconf = false;
};

// Validates the references first, then asks the Core and prints its text or its error.
Error runLocate(Context& ctx, const LocateFlags& locate, const Args& args) {
  if (Error e = ValidateRefs(args)) return CommandFailed(e);
  // Binds the memo kept in ctx for the rest of this function. OperationRecords creates it on first
  // use and returns the same one afterwards.
  RecordMemo::Bind records(OperationRecords(ctx));
  auto valve = ValveIfJson(ctx.flags.json);
  core::LocateOptions opts;
  opts.json = ctx.flags.json;
  opts.ids = args;
  opts.vnconfFile = ctx.flags.vnconf;
  opts.uncOutput = false;
  // Both switches are stored in the opposite sense to the options. With no flags the .vnconf is
  // used and only the latest version is found; --all turns the version limit off.
  opts.useVnconf = !locate.ignoreVnconf;
  opts.limitLatestVersion = !locate.all;
  auto [text, err] = ctx.core().Locate(opts.ToArgs());
  return PrintResult(text, err);
}

}  // namespace

std::unique_ptr<Command> newLocateCmd(Context& ctx) {
  auto c = NewCmd("locate [id id ...]. ",
                  "Locate installed packages either globally or via .vnconf context",
                  "Print out the list of installed packages [id id ...]. If an .vnconf is used, "
                  "only finds packages that make up the dependencies used in the .vnconf.");
  c->runs_without_session = true;
  auto locate = std::make_shared<LocateFlags>();
  c->AddFlags({
      {&locate->all, "all", "", "false",
       "Show all installed packages. By default only the latest version is found."},
      {&ctx.flags.vnconf, "vnconf", "", "", kVnconfHelp},
      {&locate->ignoreVnconf, "ignore-vnconf", "", "false", kIgnoreVnconfHelp},
  });
  // One flag names a .vnconf and the other turns its use off, so giving both is refused before
  // runLocate has to choose.
  c->MarkFlagsMutuallyExclusive({"vnconf", "ignore-vnconf"});
  c->run = [&ctx, locate](Command&, const Args& args) { return runLocate(ctx, *locate, args); };
  return c;
}

}  // namespace kelt::kelt_cli::cmd
