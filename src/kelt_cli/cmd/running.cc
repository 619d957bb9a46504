// The hidden running command: lists or stops the running processes of packages.
#include "base/format.h"
#include "kelt_cli/cmd/commands.h"
#include "kelt_cli/cmd/output.h"
#include "kelt_cli/cmd/package_cmds.h"
#include "kelt_cli/cmd/report.h"
#include "kelt_cli/cmd/valve.h"

namespace kelt::kelt_cli::cmd {

namespace core = kelt_core::commands;
using output::Color;

namespace {

// Works on package processes through the Core's Running and StopRunning calls. newRunningCmd binds
// the two flags to a shared RunningFlags, and its run closure passes control to runStopRunning or
// runListRunning, or prints the help when neither flag is set. In JSON mode both hold an output
// valve around their Core calls, and PrintResultText closes it so that the result gets out. Core
// errors go back through CommandFailed for the top of the run to report.
struct RunningFlags {
  bool list = false, stop = false;
};

Error runListRunning(Context& ctx, const Args& args) {
  const bool json = ctx.flags.json;
  auto valve = ValveIfJson(json);
  core::RunningOptions query;
  query.json = json;
  query.refs = args;
  auto [pkgs, err] = ctx.core().Running(query.ToArgs());
  if (json) {
    // The JSON array holds hidden packages too; only the text listing below skips them.
    PrintResultText(JsonList(pkgs) + "\n");
  } else if (pkgs.empty()) {
    output::ColourOut(Color::kCyan, "No running processes found");
  } else {
    output::ColourOut(Color::kCyan, "Running processes:");
    for (const RunningPackage& p : pkgs) {
      if (p.Hidden) continue;
      std::string block = p.String(kelt_core::metadata::kFormatShort);
      // Trailing white space is cut and one line break added, so the process lines follow directly
      // whatever String ends with.
      while (!block.empty() && (block.back() == ' ' || block.back() == '\t' ||
                                block.back() == '\n' || block.back() == '\r')) {
        block.pop_back();
      }
      block += "\n";
      for (const auto& proc : p.Processes) {
        block += Sprintf("  Process: %s (PID %d)\n", proc.Name.empty() ? "Process" : proc.Name,
                         proc.Pid);
      }
      // Printed as one "%s" block, which gains a line break of its own.
      output::ColourOut(Color::kWhite, block + "\n");
    }
  }
  return CommandFailed(err);
}

Error runStopRunning(Context& ctx, const Args& args) {
  const bool json = ctx.flags.json;
  core::ArgValue::StringList refs(args.begin(), args.end());
  // In JSON mode the Core's progress labels must not reach standard output.
  auto valve = ValveIfJson(json);
  // Without references, whatever runs is stopped except hidden packages and SDKs: with a tool, an
  // SDK and a hidden package running, only the tool's reference is collected. References given by
  // the user skip this filter.
  if (refs.empty()) {
    auto [pkgs, err] = ctx.core().Running(RefsQuery({}).ToArgs());
    if (err) return CommandFailed(err);
    for (const RunningPackage& p : pkgs) {
      if (!p.Hidden && !IsSdk(p)) refs.push_back(StopRef(p));
    }
    // Nothing left to stop counts as success, and StopRunning is not called.
    if (refs.empty()) {
      if (json) {
        PrintResultText("{\"stopped\":false,\"message\":\"No running processes to stop\"}\n");
      } else {
        output::ColourOut(Color::kCyan, "No running processes to stop");
      }
      return Error();
    }
  }
  valve = ValveIfJson(json);
  Error stopErr = ctx.core().StopRunning(RefsQuery(refs).ToArgs());
  if (stopErr) return CommandFailed(stopErr);
  if (json) {
    PrintResultText("{\"stopped\":true}\n");
  } else {
    output::ColourOut(Color::kCyan, "Stopped running processes");
  }
  return Error();
}

}  // namespace

std::unique_ptr<Command> newRunningCmd(Context& ctx) {
  auto c = NewCmd("running [id]", "Running process",
                  "List or stop running processes by id/reference. Use --list to list, --stop "
                  "to stop.");
  c->hidden = true;
  // The root's pre-run then skips the sign-in session, so a stale token cannot block this command.
  c->runs_without_session = true;
  // AddFlags keeps pointers into this object and the run closure reads it after this function has
  // returned, so the closure shares its ownership.
  auto running = std::make_shared<RunningFlags>();
  c->AddFlags({
      {&running->list, "list", "l", "false", "list running processes"},
      {&running->stop, "stop", "s", "false", "stop running processes"},
  });
  c->run = [&ctx, running](Command& self, const Args& args) -> Error {
    // Stop wins when both flags are given: "running -l -s" stops and lists nothing.
    if (running->stop) return runStopRunning(ctx, args);
    if (running->list) return runListRunning(ctx, args);
    self.PrintHelp(args);
    return Error();
  };
  return c;
}

}  // namespace kelt::kelt_cli::cmd
