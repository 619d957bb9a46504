// where: the folder of one installed package, for scripts.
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

// Passes the ids and the vnconf choice to the core's Locate and prints the text it returns.
// References are validated first, so a malformed one fails before the valve is opened. No cancel
// handler is set up, so a signal keeps its default effect during the lookup.
struct WhereFlags {
  bool ignoreVnconf = false;
};

Error runWhere(Context& ctx, const WhereFlags& where, const Args& args) {
  if (Error e = ValidateRefs(args)) return CommandFailed(e);
  // A named local, so the binding lasts until the function returns and covers the Locate call.
  RecordMemo::Bind records(OperationRecords(ctx));
  auto valve = ValveIfJson(ctx.flags.json);
  core::LocateOptions opts;
  opts.ids = args;
  opts.json = ctx.flags.json;
  opts.uncOutput = false;
  // Set with or without JSON, as is limitLatestVersion below; neither depends on a flag.
  opts.machineReadable = true;
  opts.vnconfFile = ctx.flags.vnconf;
  opts.useVnconf = !where.ignoreVnconf;
  opts.limitLatestVersion = true;
  auto [text, err] = ctx.core().Locate(opts.ToArgs());
  return PrintResult(text, err);
}

}  // namespace

std::unique_ptr<Command> newWhereCmd(Context& ctx) {
  auto c = NewCmd("where [id/version]", "Prints out the path to an installed package",
                  "Finds the package if it exists, and returns either the location as a string "
                  "or no results at all.\nIf an id only is specified, the latest version is "
                  "found. Otherwise, the specified version is found.");
  c->runs_without_session = true;
  auto where = std::make_shared<WhereFlags>();
  // The vnconf path is written straight into the context's flags, while ignore-vnconf stays with
  // this command.
  c->AddFlags({
      {&ctx.flags.vnconf, "vnconf", "", "", kVnconfHelp},
      {&where->ignoreVnconf, "ignore-vnconf", "", "false", kIgnoreVnconfHelp},
  });
  // runWhere hands both settings to the core without ranking them, so the conflict is refused
  // here.
  c->MarkFlagsMutuallyExclusive({"vnconf", "ignore-vnconf"});
  c->run = [&ctx, where](Command&, const Args& args) { return runWhere(ctx, *where, args); };
  return c;
}

}  // namespace kelt::kelt_cli::cmd
