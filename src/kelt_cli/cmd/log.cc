// log export: the logs archived into kelt_logs.zip in a folder.
#include "base/format.h"
#include "kelt_cli/cmd/commands.h"
#include "kelt_cli/cmd/output.h"
#include "kelt_cli/cmd/package_cmds.h"
#include "kelt_cli/cmd/report.h"
#include "kelt_cli/cmd/valve.h"

namespace kelt::kelt_cli::cmd {

namespace core = kelt_core::commands;

namespace {

// Filled by the parser through pointers, and read only when the export runs.
struct LogExportFlags {
  std::string directory;
  bool overwrite = false;
};

// Checks the directory argument before the Core is asked to export, so a path that looks like a
// file is refused before anything is written. On success the printed result is the archive value
// returned by the Core.
Error runLogExport(Context& ctx, const LogExportFlags& logExport) {
  auto valve = ValveIfJson(ctx.flags.json);
  if (Error e = checkExportDirectory(logExport.directory)) return CommandFailed(e);
  auto [archive, err] = ctx.core().ExportLogs(logExport.directory, logExport.overwrite);
  return PrintResult(archive, err);
}

}  // namespace

std::unique_ptr<Command> newLogCmd(Context& ctx) {
  auto c = NewCmd("log", "Manange KELT logging",
                  "The log command provides subcommands to manange KELT logging.");
  c->runs_without_session = true;
  // The export subcommand is built inside this callback, not with the parent. The callback keeps a
  // reference to ctx, which must therefore outlive the command tree.
  c->AddChildrenLater([&ctx](Command& parent) {
    auto e = NewCmd("export", "Export KELT logs",
                    "Export KELT logs to a designated directory and archives them into "
                    "kelt_logs.zip file.");
    // Owned by the run callback below, because the flag table has only pointers to the fields.
    auto logExport = std::make_shared<LogExportFlags>();
    e->AddFlags({
        {&logExport->directory, "directory", "d", "", "the target directory to export the logs",
         FlagDef::kRequired},
        {&logExport->overwrite, "overwrite", "o", "false",
         "overwrite the existing kelt_logs.zip in the target directory"},
    });
    e->run = [&ctx, logExport](Command&, const Args&) { return runLogExport(ctx, *logExport); };
    parent.Add(std::move(e));
  });
  return c;
}

}  // namespace kelt::kelt_cli::cmd
