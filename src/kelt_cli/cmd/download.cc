// download: the metadata of one package into a folder of the package definition.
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
  std::string pkg, engine;
  bool checkUpdates = false;
} dl;

Error runDownload(Command&, const Args& args) {
  if (args.size() != 1) exitOnError(Error::New("the path is missed or set incorrectly"));
  exitOnError(ValidateRefs({dl.pkg}));
  auto valve = ValveIfJson();
  core::DownloadMetadataOptions opts;
  opts.json = argJsonOutput;
  opts.ref = dl.pkg;
  opts.useUnc = argUseUnc;
  opts.fileName = args[0];
  opts.engine = dl.engine;
  opts.checkUpdates = dl.checkUpdates;
  auto [text, err] = coreAPI->DownloadMetadata(opts.ToArgs());
  closeOutputSafetyValve(valve);
  printResultOrExit(text, err);
  return Error();
}

}  // namespace

std::unique_ptr<Command> newDownloadCmd() {
  auto c = NewCmd("download -p <package> <path>",
                  "Download package metadata, Supported for Conan packages only",
                  "Download the package metadata referenced by the given package file, where "
                  "<path> is a path within package definition");
  c->AddFlags({
      {&dl.pkg, "package", "p", "", "package: can be id or id/version", FlagDef::kRequired},
      {&dl.engine, "engine", "e", "",
       "engine to be used to install the package, if it is not installed yet. (to be used for "
       "packages not present in the manifest)"},
      {&dl.checkUpdates, "check-updates", "", "false",
       "only if installation is required: during dependency resolution, any package updates "
       "will be applied"},
  });
  c->run = runDownload;
  return c;
}

}  // namespace kelt::kelt_cli::cmd
