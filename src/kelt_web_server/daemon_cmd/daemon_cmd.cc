/*
 * Builds the hidden `daemon` command, whose factory RegisterDaemonCommand stores in
 * `ctx.plugins.daemon`. Parsed flags land in one shared Flags object; when the command runs, its
 * closure copies them into a DaemonFlags, adds the JSON setting and the version, and leaves the
 * work to RunDaemonCommand. The status that comes back decides how the run ends. The closure holds
 * a reference to the context, so the context must outlive the command.
 */
#include "kelt_web_server/daemon_cmd/daemon_cmd.h"

#include "base/format.h"
#include "kelt_cli/cmd/output.h"
#include "kelt_cli/cmd/root.h"
#include "kelt_web_server/daemon/daemon.h"

namespace kelt::kelt_web_server::daemon_cmd {

using kelt_cli::cmd::Command;

std::unique_ptr<Command> NewDaemonCmd(kelt_cli::cmd::Context& ctx) {
  auto c =
      std::make_unique<Command>("daemon", "Start/Stop Daemon", "Start and stop the Daemon process");
  c->hidden = true;
  struct Flags {
    bool start = false, run = false, stop = false, open = false, local = false;
    int port = daemon::DefaultPort;
  };
  // Shared, because AddFlags gets raw pointers into this object and the closure reads it after
  // this function has returned; the closure's copy of `f` keeps it alive.
  auto f = std::make_shared<Flags>();
  c->AddFlags({
      {&f->start, "start", "s", "false", "start daemon"},
      {&f->run, "run", "r", "false", "run server (intended for internal use only)"},
      {&f->stop, "stop", "t", "false", "stop/terminate daemon"},
      {&f->open, "open", "o", "false", "open Zendrel Installer in default browser"},
      {&f->local, "local", "l", "false",
       "keep the lock file beside the program instead of in the tool folder"},
      {&f->port, "port", "p", "52000",
       "specify none default(52000) port in range of 1024-65535 for the Daemon Web Server"},
  });
  c->MarkFlagsMutuallyExclusive({"start", "stop", "run"});
  c->MarkFlagsMutuallyExclusive({"stop", "open"});
  c->MarkFlagsMutuallyExclusive({"stop", "port"});
  c->run = [&ctx, f](Command&, const kelt_cli::cmd::Args&) -> Error {
    // The groups above rule out combinations but demand nothing, so `daemon --open` by itself
    // comes this far and ends here.
    if (!f->start && !f->run && !f->stop)
      return Error::New("at least one of the flags in the group [start run stop] is required");
    daemon::DaemonFlags flags;
    flags.start = f->start;
    flags.run = f->run;
    flags.stop = f->stop;
    flags.open = f->open;
    flags.local = f->local;
    flags.port = f->port;
    flags.json = ctx.flags.json;
    flags.version = kelt_cli::cmd::keltVersion;
    // The daemon reports its own failure ("Error: ..." on standard error, in JSON mode too).
    const int status = daemon::RunDaemonCommand(flags);
    if (status == daemon::kClosedPipe) kelt_cli::cmd::output::EndAsClosedPipe();
    if (status) return kelt_cli::cmd::EndRun(ctx, status);
    return Error();
  };
  return c;
}

void RegisterDaemonCommand(kelt_cli::cmd::Context& ctx) { ctx.plugins.daemon = NewDaemonCmd; }

}  // namespace kelt::kelt_web_server::daemon_cmd
