// launch: an installed package's interface by launch id, or the list of launch ids.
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

// Either lists launch ids or launches one, both through the Core's Launch call with different
// options. An id is required unless --list is given, and a package reference is optional but
// checked when present. The --args text is split into separate words here, so runLaunch decides
// where each argument of the launched program begins and ends.
struct LaunchFlags {
  std::string pkg, args;
  bool list = false, min = false;
};

Error runLaunch(Context& ctx, const LaunchFlags& launch, const Args& args) {
  if (!launch.pkg.empty()) {
    if (Error e = ValidateRefs({launch.pkg})) return CommandFailed(e);
    // This is a launch-only restriction, checked on top of the general reference check: a
    // reference that passes ValidateRefs is still refused if it contains a tilde.
    if (launch.pkg.find('~') != std::string::npos) {
      return CommandFailed(Error::New(Sprintf("%q launch command does not support ~", launch.pkg)));
    }
  }
  auto valve = ValveIfJson(ctx.flags.json);
  if (!launch.list && args.empty()) return CommandFailed(Error::New("launch-Id is not provided"));
  core::LaunchOptions opts;
  opts.json = ctx.flags.json;
  opts.packageId = launch.pkg;
  if (launch.list) opts.list = true;
  // --min only has effect together with --list; alone it leaves listMin unset and an id is still
  // required.
  if (launch.list && launch.min) opts.listMin = true;
  // Only the first word is taken as the id. It is also passed on when --list is given.
  if (!args.empty()) opts.launchId = args[0];
  if (!launch.args.empty()) {
    // Each word becomes its own argument of the launched program (no shell involved).
    core::ArgValue::StringList words;
    size_t start = 0;
    // Splits at every single space and gives quotes no meaning. For "-a  b" with two spaces, the
    // words are "-a", an empty word and "b"; a trailing space likewise adds an empty last word.
    for (;;) {
      size_t sp = launch.args.find(' ', start);
      // For the last word sp is npos, so the count is huge and substr cuts it at the end of the
      // text.
      words.push_back(launch.args.substr(start, sp - start));
      if (sp == std::string::npos) break;
      start = sp + 1;
    }
    opts.args = std::move(words);
  }
  auto [text, err] = ctx.core().Launch(opts.ToArgs());
  return PrintResult(text, err);
}

}  // namespace

std::unique_ptr<Command> newLaunchCmd(Context& ctx) {
  auto c = NewCmd("launch [launch-Id] [flags]",
                  "Launch given application UI by launch Id, [flags] must be at the end of "
                  "command arguments",
                  "Launch given application by launch Id, it is also possible to use "
                  "package-Id/version to specify the app version.\nUse launch --list to print "
                  "launch IDs and metadata from locally installed packages; add --min for "
                  "launch ids only (comma-separated, or a JSON array with --json).");
  c->ignore_unknown_flags = true;
  c->runs_without_session = true;
  auto launch = std::make_shared<LaunchFlags>();
  c->AddFlags({
      {&launch->pkg, "package", "p", "", "package Id can also be Id/Version"},
      {&launch->args, "args", "a", "", "additional arguments for the launch, must be quotes"},
      {&launch->list, "list", "", "false",
       "list launchable UI entries from installed packages (JSON with --json)"},
      {&launch->min, "min", "", "false",
       "with --list, print only unique launch ids in list order (comma-separated, or JSON array "
       "with --json)"},
  });
  c->run = [&ctx, launch](Command&, const Args& args) { return runLaunch(ctx, *launch, args); };
  return c;
}

}  // namespace kelt::kelt_cli::cmd
