// What the package commands (one file each: install.cc, uninstall.cc, update.cc, ...) share:
// the reference check, the running check that uninstall and update make before they call the
// Core, the confirmation reader and the small helpers of their runs.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "kelt_cli/cmd/command.h"
#include "kelt_cli/cmd/context.h"
#include "kelt_cli/cmd/report.h"
#include "kelt_core/commands/options.h"
#include "kelt_core/metadata/progress.h"
#include "kelt_core/metadata/shared_records.h"

namespace kelt::kelt_cli::cmd {

using kelt_core::metadata::RunningPackage;

// Reads one line of at most `max` bytes from standard input (without its line break);
// false at the end of input, on a read failure or for a longer line.
std::pair<std::string, bool> readConfirmationLine(size_t max);

// The text without the white space at both ends.
std::string Trim(std::string_view s);

// The install reference check of one argument (kelt_core/metadata/install_ref.h).
Error validateOneKeltRef(const std::string& ref);

// The progress consumer of install in JSON mode: the label as an INFO line of the log.
void logProgress(const kelt_core::metadata::ProgressReport& report);

// The log export's check of its folder: empty, or the "appears to be a file" error.
Error checkExportDirectory(const std::string& dir);

// The records this run's operation shares (made at the first ask): the command's own steps,
// its running check and a refresh of tools.json after it then look at each folder once.
const std::shared_ptr<RecordMemo>& OperationRecords(Context& ctx);

// The running check of uninstall and update (`op` is "uninstall" or "update") over the
// packages `query` names (its refs or its ids); `onlyPath`, when not empty, limits the check
// to the package installed at that folder. With `skip` (--skip-running-check) it checks
// nothing.
Error ensureRunningProcessesStopped(const Context& ctx, kelt_core::commands::RunningOptions query,
                                    bool allPackages, bool skip, const std::string& op,
                                    const std::string& onlyPath = "");
// Asks on the terminal whether to stop the running packages before `op`.
bool promptStopRunning(const std::vector<RunningPackage>& pkgs, const std::string& op);

// The help texts of --vnconf and --ignore-vnconf (locate and where).
inline constexpr const char* kVnconfHelp =
    "Path to the vnconf file to use to reduce locate scope to a specific context. If omitted "
    "(and not using --ignore-vnconf) uses the .vnconf in the current directory, erroring if "
    "there is more than one.";
inline constexpr const char* kIgnoreVnconfHelp =
    "Turns off auto-detection of .vnconf files in current directory, forcing the command to "
    "use the global state.";
// The help text of --skip-running-check (uninstall and update).
inline constexpr const char* kSkipRunningCheckHelp = "skip check for running processes, unsafe";

std::unique_ptr<Command> NewCmd(std::string use, std::string short_help, std::string long_help);
// The records as an indented JSON array ("[]" when there are none).
template <class T>
std::string JsonList(const std::vector<T>& items) {
  if (items.empty()) return "[]";
  return json::MarshalIndent(items, "", " ");
}
bool IsSdk(const RunningPackage& p);
// The reference by which a running package is stopped: id or id/version.
std::string StopRef(const kelt_core::metadata::LocalPackage& p);
// The running-process query of these references, answered in JSON.
kelt_core::commands::RunningOptions RefsQuery(const std::vector<std::string>& refs);

}  // namespace kelt::kelt_cli::cmd
