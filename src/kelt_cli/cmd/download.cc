// download: the metadata of one package into a folder of the package definition.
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

// Checks that there is exactly one path and that the package reference is valid, then passes both
// with the flags to the Core's DownloadMetadata and prints the result. The builder hands the flag
// parser pointers into one shared flag record, and the run closure reads that record after
// parsing. A call that fails either check returns before the Core is asked for anything.
struct DownloadFlags {
  std::string pkg, engine;
  bool checkUpdates = false;
};

Error runDownload(Context& ctx, const DownloadFlags& dl, const Args& args) {
  if (args.size() != 1) return CommandFailed(Error::New("the path is missed or set incorrectly"));
  // The reference is checked even when -p is empty, unlike in launch, because this flag is marked
  // required.
  if (Error e = ValidateRefs({dl.pkg})) return CommandFailed(e);
  auto valve = ValveIfJson(ctx.flags.json);
  core::DownloadMetadataOptions opts;
  opts.json = ctx.flags.json;
  opts.ref = dl.pkg;
  opts.useUnc = ctx.flags.useUnc;
  opts.fileName = args[0];
  opts.engine = dl.engine;
  opts.checkUpdates = dl.checkUpdates;
  auto [text, err] = ctx.core().DownloadMetadata(opts.ToArgs());
  return PrintResult(text, err);
}

}  // namespace

std::unique_ptr<Command> newDownloadCmd(Context& ctx) {
  auto c = NewCmd("download -p <package> <path>",
                  "Download package metadata, Supported for Conan packages only",
                  "Download the package metadata referenced by the given package file, where "
                  "<path> is a path within package definition");
  // The flag table below holds raw pointers into this record, so the closure's copy of the shared
  // pointer must keep it alive after the builder returns.
  auto dl = std::make_shared<DownloadFlags>();
  c->AddFlags({
      {&dl->pkg, "package", "p", "", "package: can be id or id/version", FlagDef::kRequired},
      {&dl->engine, "engine", "e", "",
       "engine to be used to install the package, if it is not installed yet. (to be used for "
       "packages not present in the manifest)"},
      {&dl->checkUpdates, "check-updates", "", "false",
       "only if installation is required: during dependency resolution, any package updates "
       "will be applied"},
  });
  c->run = [&ctx, dl](Command&, const Args& args) { return runDownload(ctx, *dl, args); };
  return c;
}

}  // namespace kelt::kelt_cli::cmd
