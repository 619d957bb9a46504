// list: the installable packages, a package's or recipe's content, dependencies, versions.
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
  bool packages = false, deps = false, versions = false;
  std::string file, engine, version, settings;
} lst;

Error runList(Command&, const Args& args) {
  auto valve = ValveIfJson();
  exitOnError(ValidateRefs(args));
  core::ListOptions opts;
  opts.json = argJsonOutput;
  opts.ids = args;
  opts.packageIds = lst.packages;
  opts.fileName = lst.file;
  opts.deps = lst.deps;
  opts.listVersions = lst.versions;
  opts.filterVersion = lst.version;
  opts.engine = lst.engine;
  opts.uncOutput = false;
  if (!lst.settings.empty()) {
    auto [settings, err] = utilAPI->LoadSettings(lst.settings);
    exitOnError(err);
    opts.settings = core::ArgValue::StringMap(settings.begin(), settings.end());
  }
  auto [text, err] = coreAPI->List(opts.ToArgs());
  closeOutputSafetyValve(valve);
  printResultOrExit(text, err);
  return Error();
}

}  // namespace

std::unique_ptr<Command> newListCmd() {
  auto c = NewCmd("list [id id ...]", "Lists available packages",
                  "Print out the list of available packages or print the content for the given "
                  "[id id ...] recipe/package or print dependencies");
  c->AddFlags({
      {&lst.packages, "packages", "p", "false", "list all installable packages IDs"},
      {&lst.file, "file", "f", "", "print dependencies from file"},
      {&lst.engine, "engine", "e", "",
       "engine name, used together with --deps, specifies the engine to use for the "
       "dependencies list"},
      {&lst.deps, "deps", "d", "false", "print dependencies for ids"},
      {&lst.versions, "versions", "", "false",
       "print all avaible versions of package for the given [id]"},
      {&lst.version, "version", "v", "",
       "print dependency graph or content for the given [id] for the given [version]"},
      {&lst.settings, "settings", "s", "", "path to a local settings file"},
  });
  c->run = runList;
  return c;
}

}  // namespace kelt::kelt_cli::cmd
