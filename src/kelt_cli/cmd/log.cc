// log export: the logs archived into kelt_logs.zip in a folder.
#include "base/format.h"
#include "kelt_cli/cmd/commands.h"
#include "kelt_cli/cmd/output.h"
#include "kelt_cli/cmd/package_cmds.h"
#include "kelt_cli/cmd/report.h"
#include "kelt_cli/cmd/root.h"

namespace kelt::kelt_cli::cmd {

namespace core = kelt_core::commands;

namespace {

struct {
  std::string directory;
  bool overwrite = false;
} logExport;

Error runLogExport(Command&, const Args&) {
  auto valve = ValveIfJson();
  exitOnError(checkExportDirectory(logExport.directory));
  auto [archive, err] = coreAPI->ExportLogs(logExport.directory, logExport.overwrite);
  closeOutputSafetyValve(valve);
  printResultOrExit(archive, err);
  return Error();
}

}  // namespace

std::unique_ptr<Command> newLogCmd() {
  auto c = NewCmd("log", "Manange KELT logging",
                  "The log command provides subcommands to manange KELT logging.");
  auto e = NewCmd("export", "Export KELT logs",
                  "Export KELT logs to a designated directory and archives them into "
                  "kelt_logs.zip file.");
  e->AddFlags({
      {&logExport.directory, "directory", "d", "", "the target directory to export the logs",
       FlagDef::kRequired},
      {&logExport.overwrite, "overwrite", "o", "false",
       "overwrite the existing kelt_logs.zip in the target directory"},
  });
  e->run = runLogExport;
  c->Add(std::move(e));
  return c;
}

}  // namespace kelt::kelt_cli::cmd
