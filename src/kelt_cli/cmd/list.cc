// list: the installable packages, a package's or recipe's content, dependencies, versions.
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

// The flag table keeps the addresses of these fields, so one instance must stay in place from
// newListCmd until the command has run.
struct ListFlags {
  bool packages = false, deps = false, versions = false;
  std::string file, engine, version, settings;
};

// Copies the flags into ListOptions, hands them to the Core as plain arguments and prints what
// comes back. The references are checked before the settings file is read, so a malformed id ends
// the run without touching either.
Error runList(Context& ctx, const ListFlags& lst, const Args& args) {
  auto valve = ValveIfJson(ctx.flags.json);
  if (Error e = ValidateRefs(args)) return CommandFailed(e);
  core::ListOptions opts;
  opts.json = ctx.flags.json;
  opts.ids = args;
  opts.packageIds = lst.packages;
  opts.fileName = lst.file;
  opts.deps = lst.deps;
  opts.listVersions = lst.versions;
  opts.filterVersion = lst.version;
  opts.engine = lst.engine;
  opts.uncOutput = false;
  // Without --settings the options keep their default settings. A path that cannot be loaded ends
  // the command instead of listing with other settings.
  if (!lst.settings.empty()) {
    auto [settings, err] = ctx.util().LoadSettings(lst.settings);
    if (err) return CommandFailed(err);
    opts.settings = core::ArgValue::StringMap(settings.begin(), settings.end());
  }
  auto [text, err] = ctx.core().List(opts.ToArgs());
  return PrintResult(text, err);
}

}  // namespace

std::unique_ptr<Command> newListCmd(Context& ctx) {
  auto c = NewCmd("list [id id ...]", "Lists available packages",
                  "Print out the list of available packages or print the content for the given "
                  "[id id ...] recipe/package or print dependencies");
  // Shared ownership keeps the flags alive after this function returns: the table holds bare
  // pointers into them, and the run callback holds the owning copy.
  auto lst = std::make_shared<ListFlags>();
  c->AddFlags({
      {&lst->packages, "packages", "p", "false", "list all installable packages IDs"},
      {&lst->file, "file", "f", "", "print dependencies from file"},
      {&lst->engine, "engine", "e", "",
       "engine name, used together with --deps, specifies the engine to use for the "
       "dependencies list"},
      {&lst->deps, "deps", "d", "false", "print dependencies for ids"},
      {&lst->versions, "versions", "", "false",
       "print all avaible versions of package for the given [id]"},
      {&lst->version, "version", "v", "",
       "print dependency graph or content for the given [id] for the given [version]"},
      {&lst->settings, "settings", "s", "", "path to a local settings file"},
  });
  // ctx is captured by reference, so it must outlive the command.
  c->run = [&ctx, lst](Command&, const Args& args) { return runList(ctx, *lst, args); };
  return c;
}

}  // namespace kelt::kelt_cli::cmd
