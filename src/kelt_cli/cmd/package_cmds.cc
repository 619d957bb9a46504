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
#include "kelt_cli/cmd/report.h"
#include "kelt_core/metadata/recipe.h"
#include "kelt_libs/logger/logger.h"

namespace kelt::kelt_cli::cmd {

namespace core = kelt_core::commands;
using kelt_core::metadata::LocalPackage;
using kelt_libs::logger::Log;

std::pair<std::string, bool> readConfirmationLine(size_t max) {
  std::string line;
  for (;;) {
    char c;
    ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::make_pair(line, !line.empty() && n == 0);
    if (c == '\n') return std::make_pair(line, true);
    if (line.size() >= max) return std::make_pair(std::string(), false);
    line.push_back(c);
  }
}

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
  const std::string only = onlyPath.empty() ? "" : path::Clean(onlyPath);
  for (RunningPackage& p : pkgs) {
    // Never the tool itself.
    if (!p.Path.empty() && (p.Path == exe || path::Clean(p.Path) == path::Dir(exe))) continue;
    if (allPackages && (p.Hidden || IsSdk(p))) continue;
    if (!only.empty() && path::Clean(p.Path) != only) continue;
    out.push_back(std::move(p));
  }
  return {out, Error()};
}

}  // namespace

bool promptStopRunning(const std::vector<RunningPackage>& pkgs, const std::string& op) {
  output::Out(
      Sprintf("The following processes are currently running and need to be stopped to continue "
              "%s:\n%s\n",
              op, kelt_core::metadata::FormatRunningPackagesForDisplay(pkgs)));
  output::Out("Do you want to stop these processes and their dependencies now? [y/n] ");
  auto [line, ok] = readConfirmationLine(64 * 1024);
  if (!ok) return false;
  std::string answer = Trim(line);
  std::transform(answer.begin(), answer.end(), answer.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  return answer == "Y";
}

Error ensureRunningProcessesStopped(const Context& ctx, core::RunningOptions query,
                                    bool allPackages, bool skip, const std::string& op,
                                    const std::string& onlyPath) {
  if (skip) return Error();
  auto [exe, exeErr] = kelt_libs::util::executablePathFn();
  if (exeErr) return exeErr;
  Log("Checking for running processes...");
  query.json = true;
  std::string only = onlyPath;
  if (!only.empty() && !path::IsAbs(only)) {
    auto [cwd, err] = ctx.system().OSCwd();
    if (!err) only = path::Join(cwd, only);
  }
  // In JSON mode the Core's progress labels must not reach standard output.
  const bool json = ctx.flags.json;
  auto valve = ValveIfJson(json);
  auto [pkgs, err] = getRunningFiltered(ctx.core(), query, exe, allPackages, only);
  closeOutputSafetyValve(valve);
  if (err) return err;
  if (pkgs.empty()) return Error();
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
  Error stopErr = ctx.core().StopRunning(RefsQuery(refs).ToArgs());
  closeOutputSafetyValve(valve);
  return stopErr;
}

void logProgress(const kelt_core::metadata::ProgressReport& report) { Log(report.Label); }

Error validateKeltRefIdentifier(const std::string& part, const std::string& ref) {
  if (part.empty()) return Error::New(Sprintf("invalid package ref %q: empty identifier", ref));
  for (char c : part) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) {
      // The character quoted as a single character, as the id check quotes it.
      return Error::New(Sprintf("invalid package ref %q: identifier contains invalid character %s",
                                ref, "'" + std::string(1, c) + "'"));
    }
  }
  return Error();
}

Error validateOneKeltRef(const std::string& given) {
  const std::string ref = Trim(given);
  if (ref.empty()) return Error::New(Sprintf("invalid package ref %q: empty", given));
  if (ref.find_first_of(" \t\r\n") != std::string::npos) {
    return Error::New(Sprintf("invalid package ref %q: must not contain whitespace", given));
  }
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t bar = ref.find('|', start);
    parts.push_back(ref.substr(start, bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  std::set<std::string> seen;
  for (size_t i = 1; i < parts.size(); i++) {
    const std::string& q = parts[i];
    if (q.empty()) return Error::New(Sprintf("invalid package ref %q: empty qualifier", given));
    static const std::set<std::string> kAllowedQualifiers = {"prerelease", "force",
                                                             "tool-requires"};
    if (!kAllowedQualifiers.count(q)) {
      return Error::New(
          Sprintf("invalid package ref %q: unknown qualifier %q (allowed: prerelease, force, "
                  "tool-requires)",
                  given, q));
    }
    if (!seen.insert(q).second) {
      return Error::New(Sprintf("invalid package ref %q: duplicate qualifier %q", given, q));
    }
  }
  std::string base = parts[0];
  if (base.empty()) return Error::New(Sprintf("invalid package ref %q: missing id", given));
  std::string idPart = base;
  if (size_t at = base.find('@'); at != std::string::npos) {
    std::string uc = base.substr(at + 1);
    if (uc.empty()) {
      return Error::New(Sprintf("invalid package ref %q: missing user/channel after '@'", given));
    }
    std::vector<std::string> ucParts;
    size_t s = 0;
    for (;;) {
      size_t sl = uc.find('/', s);
      ucParts.push_back(uc.substr(s, sl - s));
      if (sl == std::string::npos) break;
      s = sl + 1;
    }
    if (ucParts.size() > 2) {
      return Error::New(Sprintf(
          "invalid package ref %q: user/channel must be in form 'user' or 'user/channel'", given));
    }
    for (const std::string& p : ucParts) {
      if (Error e = validateKeltRefIdentifier(p, given)) return e;
    }
    if (at == 0) return Error::New(Sprintf("invalid package ref %q: missing id before '@'", given));
    idPart = base.substr(0, at);
  }
  std::string id = idPart, version;
  if (size_t sl = idPart.find('/'); sl != std::string::npos) {
    if (sl == 0) return Error::New(Sprintf("invalid package ref %q: missing id before '/'", given));
    if (sl == idPart.size() - 1) {
      return Error::New(Sprintf("invalid package ref %q: missing version after '/'", given));
    }
    id = idPart.substr(0, sl);
    version = idPart.substr(sl + 1);
  }
  if (Error e = validateKeltRefIdentifier(id, given)) return e;
  if (!version.empty()) {
    if (Error e = kelt_core::metadata::ValidateVersionAgainstKeltSpec(version)) {
      return Errorf("invalid package ref %q: %w", given, e);
    }
  }
  return Error();
}

Error checkExportDirectory(const std::string& dir) {
  Error looksLikeFile = Error::New(Sprintf("path %s appears to be a file, not a directory", dir));
  // A ".." component is refused, wherever it stands.
  for (size_t start = 0;;) {
    size_t sl = dir.find('/', start);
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
  if (dot != std::string::npos && dir != last.substr(dot)) return looksLikeFile;
  return Error();
}

}  // namespace kelt::kelt_cli::cmd
