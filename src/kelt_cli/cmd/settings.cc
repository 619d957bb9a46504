// settings reset: the configuration back to its defaults.
#include "base/format.h"
#include "kelt_cli/cmd/commands.h"
#include "kelt_cli/cmd/output.h"
#include "kelt_cli/cmd/package_cmds.h"
#include "kelt_cli/cmd/report.h"

namespace kelt::kelt_cli::cmd {

namespace core = kelt_core::commands;

namespace {

// Deletes the stored configuration and confirms it only once that has worked, a failure being
// returned as it came; the parent command itself does nothing and succeeds, and the reset child is
// handed to it through a callback.
Error runSettingsReset(Context& ctx) {
  if (Error e = ctx.util().DeleteConfig()) return e;
  output::Out("KELT settings have been reset");
  return Error();
}

}  // namespace

std::unique_ptr<Command> newSettingsCmd(Context& ctx) {
  auto c = NewCmd("settings [subcommand]", "KELT settings managing", "KELT settings managing");
  c->runs_without_session = true;
  c->run = [](Command&, const Args&) { return Error(); };
  // The callback and the child's run both hold ctx by reference, so the context must outlive the
  // command.
  c->AddChildrenLater([&ctx](Command& parent) {
    auto r = NewCmd("reset", "Reset KELT settings to default ones",
                    "Reset KELT settings to default ones");
    r->run = [&ctx](Command&, const Args&) { return runSettingsReset(ctx); };
    parent.Add(std::move(r));
  });
  return c;
}

}  // namespace kelt::kelt_cli::cmd
