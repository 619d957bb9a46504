// The hidden postinstall and preuninstall commands: one apack hook of an installed archive
// package.
#include "base/format.h"
#include "kelt_cli/cmd/commands.h"
#include "kelt_cli/cmd/output.h"
#include "kelt_cli/cmd/package_cmds.h"
#include "kelt_cli/cmd/report.h"
#include "kelt_cli/cmd/valve.h"

namespace kelt::kelt_cli::cmd {

namespace core = kelt_core::commands;

namespace {

// Runs one of two package hooks through the Core and prints its result, with a single bool
// choosing the hook all the way from the builder to the Core call. The first argument is read
// without a size check, so runHook relies on the exact_args value of 1 that NewHookCmd sets.
Error runHook(Context& ctx, const Args& args, bool post) {
  core::HookOptions hook;
  hook.json = ctx.flags.json;
  hook.ref = args[0];
  hook.uncOutput = false;
  const core::Args opts = hook.ToArgs();
  auto valve = ValveIfJson(ctx.flags.json);
  auto [text, err] = post ? ctx.core().RunPostInstall(opts) : ctx.core().RunPreUninstall(opts);
  return PrintResult(text, err);
}

// Builds both commands so that name and action can't drift apart: true gives "postinstall" and
// RunPostInstall, false gives "preuninstall" and RunPreUninstall.
std::unique_ptr<Command> NewHookCmd(Context& ctx, bool post) {
  const std::string name = post ? "postinstall" : "preuninstall";
  auto c =
      NewCmd(name + " <id[/version]>", "Run " + name + " hook for an installed archive package",
             "Run the " + name +
                 " function from apack.json for a specific installed archive package. If "
                 "version is not specified, the latest installed version will be used.");
  c->hidden = true;
  c->exact_args = 1;
  c->runs_without_session = true;
  // The context is captured by reference and must outlive the command.
  c->run = [&ctx, post](Command&, const Args& args) { return runHook(ctx, args, post); };
  return c;
}

}  // namespace

std::unique_ptr<Command> newPostinstallCmd(Context& ctx) { return NewHookCmd(ctx, true); }
std::unique_ptr<Command> newPreuninstallCmd(Context& ctx) { return NewHookCmd(ctx, false); }

}  // namespace kelt::kelt_cli::cmd
