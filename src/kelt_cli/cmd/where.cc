// where: the folder of one installed package, for scripts.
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
  bool ignoreVnconf = false;
} where;

Error runWhere(Command&, const Args& args) {
  exitOnError(ValidateRefs(args));
  auto valve = ValveIfJson();
  core::LocateOptions opts;
  opts.ids = args;
  opts.json = argJsonOutput;
  opts.uncOutput = false;
  opts.machineReadable = true;
  opts.vnconfFile = argVnconf;
  opts.useVnconf = !where.ignoreVnconf;
  opts.limitLatestVersion = true;
  auto [text, err] = coreAPI->Locate(opts.ToArgs());
  closeOutputSafetyValve(valve);
  printResultOrExit(text, err);
  return Error();
}

}  // namespace

std::unique_ptr<Command> newWhereCmd() {
  auto c = NewCmd("where [id/version]", "Prints out the path to an installed package",
                  "Finds the package if it exists, and returns either the location as a string "
                  "or no results at all.\nIf an id only is specified, the latest version is "
                  "found. Otherwise, the specified version is found.");
  c->AddFlags({
      {&argVnconf, "vnconf", "", "", kVnconfHelp},
      {&where.ignoreVnconf, "ignore-vnconf", "", "false", kIgnoreVnconfHelp},
  });
  c->MarkFlagsMutuallyExclusive({"vnconf", "ignore-vnconf"});
  c->run = runWhere;
  return c;
}

}  // namespace kelt::kelt_cli::cmd
