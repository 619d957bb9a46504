// update: packages, all or one folder (after the running check), or the tool itself and
// its engines.
#include "base/format.h"
#include "kelt_cli/cmd/commands.h"
#include "kelt_cli/cmd/output.h"
#include "kelt_cli/cmd/package_cmds.h"
#include "kelt_cli/cmd/report.h"
#include "kelt_cli/cmd/signals.h"
#include "kelt_cli/cmd/valve.h"
#include "kelt_core/metadata/recipe.h"

namespace kelt::kelt_cli::cmd {

namespace core = kelt_core::commands;
using kelt_core::metadata::UpdatePkg;
using kelt_core::metadata::ValidateRefs;
using output::Color;

namespace {

// Dispatches one command to three jobs: the tool itself, an engine, or packages. The first two go
// to plugin hooks and return at once; the package path validates its arguments, has running
// processes dealt with unless only listing, calls the core and prints pairs of original and
// updated package. Either side of a pair may be absent, and the printing tells updates from new
// dependencies by that. The flags live in one UpdateFlags object shared by the parser and the run
// callback.
struct UpdateFlags {
  std::string engine, path, forceUpdate;
  bool self = false, list = false, all = false, noCleanup = false, skipRunningCheck = false;
};

// JSON mode prints the pairs as they are, with or without --list; the filtering and grouping below
// apply to text output alone.
void printUpdatePairs(bool json, const UpdateFlags& upd, const std::vector<UpdatePkg>& pairs) {
  if (json) {
    PrintResultText(JsonList(pairs) + "\n");
    return;
  }
  if (upd.list) {
    output::ColourOut(Color::kCyan, "Updatable packages:");
    for (const UpdatePkg& p : pairs) {
      // Without an updated package there is no newer version to name, so the pair is left out of
      // the list.
      if (!p.UpdatedPkg) continue;
      output::ColourOut(
          Color::kWhite,
          Sprintf("%s: current version: %s, latest version: %s\n", p.UpdatedPkg->Id,
                  p.OriginalPkg ? p.OriginalPkg->Version : "", p.UpdatedPkg->Version));
    }
    return;
  }
  output::ColourOut(Color::kCyan, "Updated packages:");
  std::vector<const UpdatePkg*> installed;
  for (const UpdatePkg& p : pairs) {
    // Both sides present means an update, say 1.0 to 1.1, printed at once. An updated side alone
    // is a package that had no earlier version here; it is held back so that dependencies follow
    // all updates under their own heading. A pair without an updated side prints nothing.
    if (p.OriginalPkg && p.UpdatedPkg) {
      output::ColourOut(Color::kWhite, Sprintf("%s:\n", p.OriginalPkg->Id));
      output::ColourOut(Color::kWhite, Sprintf("  previous version: %s\n", p.OriginalPkg->Version));
      output::ColourOut(Color::kWhite, Sprintf("  updated to:       %s\n", p.UpdatedPkg->Version));
      output::ColourOut(Color::kWhite, Sprintf("  updated path:     %s\n", p.UpdatedPkg->Path));
    } else if (p.UpdatedPkg) {
      installed.push_back(&p);
    }
  }
  if (!installed.empty()) {
    output::ColourOut(Color::kCyan, "Installed dependencies:");
    for (const UpdatePkg* p : installed) {
      output::ColourOut(Color::kWhite, Sprintf("  %s; version: %s; path: %s\n", p->UpdatedPkg->Id,
                                               p->UpdatedPkg->Version, p->UpdatedPkg->Path));
    }
  }
  // Depends on the pairs, not on what was printed: a pair holding just an original package leaves
  // the heading with nothing under it.
  if (pairs.empty()) output::ColourOut(Color::kWhite, "none");
}

// The tests run in order of precedence: --self wins over --engine, and both win over ids and
// package flags, which are then ignored without an error.
Error runUpdate(Context& ctx, const UpdateFlags& upd, Command& cmd, const Args& args) {
  const bool json = ctx.flags.json;
  if (upd.self) {
    // The hook may be empty in a build without this feature, and calling an empty one would fail,
    // so it is tested first.
    if (!ctx.plugins.updateSelf) {
      return CommandFailed(Error::New("update --self is not part of this build"));
    }
    return ctx.plugins.updateSelf(ctx, upd.forceUpdate);
  }
  if (!upd.engine.empty()) {
    if (!ctx.plugins.updateEngine) {
      return CommandFailed(Error::New("update --engine is not part of this build"));
    }
    return ctx.plugins.updateEngine(ctx, upd.engine, upd.forceUpdate);
  }
  // Flags that only modify an update do not select anything: `update --no-cleanup` alone prints
  // the help and succeeds.
  if (args.empty() && !upd.list && !upd.all && upd.path.empty()) {
    cmd.PrintHelp(args);
    return Error();
  }
  if (!args.empty() && !upd.path.empty()) {
    return CommandFailed(
        Error::New("Wrong arguments: both id(s) and path cannot be used together"));
  }
  if (Error e = ValidateRefs(args)) return CommandFailed(e);
  core::UpdateOptions opts;
  opts.ids = args;
  opts.list = upd.list;
  opts.all = upd.all;
  opts.path = upd.path;
  opts.noCleanup = upd.noCleanup;
  // The core's own check is off in every case; the call below makes it, under the user's flag.
  opts.skipRunningCheck = true;
  if (!upd.list) {
    // A path counts as everything for the query, so no ids are named, but upd.all is still passed
    // on as given and the path goes along as the last argument.
    bool everything = upd.all || !upd.path.empty();
    core::RunningOptions query;
    query.ids = everything ? Args{} : args;
    if (Error e = ensureRunningProcessesStopped(ctx, query, upd.all, upd.skipRunningCheck, "update",
                                                upd.path)) {
      return CommandFailed(e);
    }
  }
  auto valve = ValveIfJson(json);
  createCancelChannel([core = ctx.components.core] { return core->Cancel(); }, json);
  auto [pairs, uerr] = ctx.core().Update(opts.ToArgs());
  // A signal turns success into the cancelled error. With no pairs, that error also suppresses the
  // "none" or empty JSON list that a successful run would print.
  const Error err = CancelledIfSignalled(uerr);
  // What was updated is shown even when something else failed.
  if (!pairs.empty() || !err) printUpdatePairs(json, upd, pairs);
  return CommandFailed(err);
}

}  // namespace

std::unique_ptr<Command> newUpdateCmd(Context& ctx) {
  auto c = NewCmd("update [id id ...]", "Update packages",
                  "Update packages to the latest available version");
  // Carried by each flag below except skip-running-check.
  constexpr unsigned kPersistent = FlagDef::kPersistent;
  auto upd = std::make_shared<UpdateFlags>();
  c->AddFlags({
      {&upd->engine, "engine", "", "", "update engine to the latest versions",
       kPersistent | FlagDef::kHidden},
      {&upd->self, "self", "", "false", "update KELT and engines to the latest versions",
       kPersistent},
      {&upd->forceUpdate, "force-update", "", "", "force update to the given version",
       kPersistent | FlagDef::kHidden},
      {&upd->list, "list", "l", "false", "list all packages available for update", kPersistent},
      {&upd->all, "all", "a", "false", "update all available packages", kPersistent},
      {&upd->path, "path", "p", "", "path to a single package folder to be updated", kPersistent},
      {&upd->noCleanup, "no-cleanup", "", "false", "if set - current version will not be removed",
       kPersistent},
      {&upd->skipRunningCheck, "skip-running-check", "", "false", kSkipRunningCheckHelp},
  });
  c->run = [&ctx, upd](Command& cmd, const Args& args) { return runUpdate(ctx, *upd, cmd, args); };
  return c;
}

}  // namespace kelt::kelt_cli::cmd
