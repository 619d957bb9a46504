/*
 * Holds what several package commands share: reading an answer from the terminal, checking
 * arguments, and getting running packages out of the way before an operation. The stop check asks
 * the Core what is running, filters out what must not be stopped, asks the user where that is
 * possible, and sends the rest back to the Core as references. The memo of records lives in the
 * context, so callers using the same context share one object.
 */
#include "kelt_cli/cmd/package_cmds.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>

#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "kelt_cli/cmd/output.h"
#include "kelt_cli/cmd/valve.h"
#include "kelt_core/metadata/install_ref.h"
#include "kelt_core/metadata/recipe.h"
#include "kelt_libs/logger/logger.h"

namespace kelt::kelt_cli::cmd {

namespace core = kelt_core::commands;
using kelt_core::metadata::LocalPackage;
using kelt_libs::logger::Log;

// Reads one byte at a time without buffering, so input after the line feed stays available to
// later readers. The flag tells whether the line is usable. With max 3, "abc" and a line feed is
// accepted, while the fourth character of "abcd" ends the read with an empty, unusable line.
std::pair<std::string, bool> readConfirmationLine(size_t max) {
  std::string line;
  for (;;) {
    char c;
    ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // At end of input, text without a line feed still counts as a line, but no text at all does
    // not. A read error makes even a partial line unusable.
    if (n <= 0) return std::make_pair(line, !line.empty() && n == 0);
    if (c == '\n') return std::make_pair(line, true);
    if (line.size() >= max) return std::make_pair(std::string(), false);
    line.push_back(c);
  }
}

// Text made of blanks alone gives an empty string; otherwise only the ends are cut, so " a b \r"
// becomes "a b".
std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::unique_ptr<Command> NewCmd(std::string use, std::string short_help, std::string long_help) {
  return std::make_unique<Command>(std::move(use), std::move(short_help), std::move(long_help));
}

bool IsSdk(const RunningPackage& p) { return p.PackageType == "sdk"; }

// Adds the version when it is known, so that "id/1.2" addresses that version rather than the bare
// id.
std::string StopRef(const LocalPackage& p) {
  return p.Version.empty() ? p.Id : p.Id + "/" + p.Version;
}

core::RunningOptions RefsQuery(const std::vector<std::string>& refs) {
  core::RunningOptions query;
  query.refs = refs;
  query.json = true;
  return query;
}

namespace {

// The running packages that the check may stop, with their references.
std::pair<std::vector<RunningPackage>, Error> getRunningFiltered(core::CoreAPI& core,
                                                                 const core::RunningOptions& query,
                                                                 const std::string& exe,
                                                                 bool allPackages,
                                                                 const std::string& onlyPath) {
  auto [pkgs, err] = core.Running(query.ToArgs());
  if (err) return {{}, err};
  std::vector<RunningPackage> out;
  // An empty path stays empty instead of being cleaned, because empty means that no path filter
  // applies.
  const std::string only = onlyPath.empty() ? "" : path::Clean(onlyPath);
  for (RunningPackage& p : pkgs) {
    // Never the tool itself.
    if (!p.Path.empty() && (p.Path == exe || path::Clean(p.Path) == path::Dir(exe))) continue;
    // Hidden packages and SDKs are passed over only in a check of all packages; a narrower query
    // still returns them.
    if (allPackages && (p.Hidden || IsSdk(p))) continue;
    if (!only.empty() && path::Clean(p.Path) != only) continue;
    out.push_back(std::move(p));
  }
  return {out, Error()};
}

}  // namespace

// Only a single y, in either case and with blanks around it, agrees. "yes", an empty line and
// unusable input all count as refusal.
bool promptStopRunning(const std::vector<RunningPackage>& pkgs, const std::string& op) {
  output::Out(
      Sprintf("The following processes are currently running and need to be stopped to continue "
              "%s:\n%s\n",
              op, kelt_core::metadata::FormatRunningPackagesForDisplay(pkgs)));
  output::Out("Do you want to stop these processes and their dependencies now? [y/n] ");
  // An interrupt at the question ends the program at once: the operation catches the signals
  // for its cancel only once it starts.
  auto [line, ok] = readConfirmationLine(64 * 1024);
  if (!ok) return false;
  std::string answer = Trim(line);
  std::transform(answer.begin(), answer.end(), answer.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  return answer == "Y";
}

// Returns a reference to the context's own pointer, created on the first call, so it is valid only
// as long as ctx.
const std::shared_ptr<RecordMemo>& OperationRecords(Context& ctx) {
  if (!ctx.records) ctx.records = std::make_shared<RecordMemo>();
  return ctx.records;
}

// Succeeds at once when skip is set or nothing relevant runs. A refusal at the prompt is an error
// that lists the processes, so the caller's operation does not start.
Error ensureRunningProcessesStopped(const Context& ctx, core::RunningOptions query,
                                    bool allPackages, bool skip, const std::string& op,
                                    const std::string& onlyPath) {
  if (skip) return Error();
  auto [exe, exeErr] = kelt_libs::util::executablePathFn();
  if (exeErr) return exeErr;
  Log("Checking for running processes...");
  query.json = true;
  std::string only = onlyPath;
  // The filter compares whole paths, so a relative one is joined to the current folder first. If
  // that folder cannot be read, the path is used as given.
  if (!only.empty() && !path::IsAbs(only)) {
    auto [cwd, err] = ctx.system().OSCwd();
    if (!err) only = path::Join(cwd, only);
  }
  // In JSON mode the Core's progress labels must not reach standard output.
  const bool json = ctx.flags.json;
  auto valve = ValveIfJson(json);
  auto [pkgs, err] = getRunningFiltered(ctx.core(), query, exe, allPackages, only);
  if (err) return err;
  if (pkgs.empty()) return Error();
  // Non-interactive and JSON runs cannot ask, so they go straight to stopping the processes.
  const bool ask = !ctx.flags.nonInteractive && !json;
  if (ask && !promptStopRunning(pkgs, op)) {
    return Error::New(
        Sprintf("cannot proceed: the following processes are currently running and must be "
                "stopped first:\n%s",
                kelt_core::metadata::FormatRunningPackagesForDisplay(pkgs)));
  }
  Log("Stopping processes...");
  core::ArgValue::StringList refs;
  for (const RunningPackage& p : pkgs) refs.push_back(StopRef(p));
  valve = ValveIfJson(json);
  return ctx.core().StopRunning(RefsQuery(refs).ToArgs());
}

void logProgress(const kelt_core::metadata::ProgressReport& report) { Log(report.Label); }

Error validateOneKeltRef(const std::string& given) {
  return kelt_core::metadata::ParseInstallRef(given).second;
}

// Refuses paths that seem to name a file. What exists on disk decides first; the name is judged
// only when stat fails.
Error checkExportDirectory(const std::string& dir) {
  Error looksLikeFile = Error::New(Sprintf("path %s appears to be a file, not a directory", dir));
  // A ".." component is refused, wherever it stands.
  for (size_t start = 0;;) {
    size_t sl = dir.find('/', start);
    // Compares whole components, so "a/../b" is refused while "a..b" passes. For the last
    // component sl is npos, and substr then takes the rest of the text.
    if (dir.substr(start, sl - start) == "..") return looksLikeFile;
    if (sl == std::string::npos) break;
    start = sl + 1;
  }
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    // An existing folder is taken whatever its name.
    return S_ISDIR(st.st_mode) ? Error() : looksLikeFile;
  }
  std::string last = dir.substr(dir.rfind('/') == std::string::npos ? 0 : dir.rfind('/') + 1);
  size_t dot = last.rfind('.');
  // A dot in the last component suggests a file extension: "out/logs.zip" is refused if it does
  // not exist. A bare ".logs" passes because the whole argument equals its suffix, and "out/"
  // passes because its last component is empty.
  if (dot != std::string::npos && dir != last.substr(dot)) return looksLikeFile;
  return Error();
}

}  // namespace kelt::kelt_cli::cmd
