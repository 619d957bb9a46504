// locate: installed packages, globally or within the context of a .vnconf.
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
  bool all = false, ignoreVnconf = false;
} locate;

Error runLocate(Command&, const Args& args) {
  exitOnError(ValidateRefs(args));
  auto valve = ValveIfJson();
  core::LocateOptions opts;
  opts.json = argJsonOutput;
  opts.ids = args;
  opts.vnconfFile = argVnconf;
  opts.uncOutput = false;
  opts.useVnconf = !locate.ignoreVnconf;
  opts.limitLatestVersion = !locate.all;
  auto [text, err] = coreAPI->Locate(opts.ToArgs());
  closeOutputSafetyValve(valve);
  printResultOrExit(text, err);
  return Error();
}

}  // namespace

std::unique_ptr<Command> newLocateCmd() {
  auto c = NewCmd("locate [id id ...]. ",
                  "Locate installed packages either globally or via .vnconf context",
                  "Print out the list of installed packages [id id ...]. If an .vnconf is used, "
                  "only finds packages that make up the dependencies used in the .vnconf.");
  c->AddFlags({
      {&locate.all, "all", "", "false",
       "Show all installed packages. By default only the latest version is found."},
      {&argVnconf, "vnconf", "", "", kVnconfHelp},
      {&locate.ignoreVnconf, "ignore-vnconf", "", "false", kIgnoreVnconfHelp},
  });
  c->MarkFlagsMutuallyExclusive({"vnconf", "ignore-vnconf"});
  c->run = runLocate;
  return c;
}

}  // namespace kelt::kelt_cli::cmd
