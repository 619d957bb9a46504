#include "kelt_cli/cmd/package_cmds.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "kelt_cli/cmd/output.h"
#include "kelt_cli/cmd/report.h"
#include "kelt_cli/cmd/root.h"
#include "kelt_core/metadata/recipe.h"
#include "kelt_libs/logger/logger.h"

namespace kelt::kelt_cli::cmd {

namespace core = kelt_core::commands;
using kelt_core::metadata::LocalPackage;
using kelt_core::metadata::UpdatePkg;
using kelt_core::metadata::ValidateRefs;
using kelt_libs::logger::Log;
using output::Color;

std::set<std::string> allowedKeltRefQualifiers;
bool argSkipRunningCheck = false;
std::string argForceUpdate;
std::function<void(Command&)> updateSelfFn;
std::function<void(Command&, const std::string&)> updateEngineFn;

std::function<std::pair<std::string, bool>(size_t)> confirmationReaderFn = [](size_t max) {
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
};

namespace {

// The flags of the package commands.
struct {
  std::string pkg, engine;
  bool checkUpdates = false;
} dl;
struct {
  std::string file, engine, settings;
  bool noLock = false, force = false, checkUpdates = true;
} inst;
struct {
  std::string pkg, args;
  bool list = false, min = false;
} launch;
struct {
  bool packages = false, deps = false, versions = false;
  std::string file, engine, version, settings;
} lst;
struct {
  bool all = false, ignoreVnconf = false;
} loc;
struct {
  std::string directory;
  bool overwrite = false;
} logExport;
struct {
  bool force = false, all = false;
} uninst;
struct {
  std::string engine, path;
  bool self = false, list = false, all = false, noCleanup = false;
} upd;
struct {
  bool list = false, stop = false;
} running;

}  // namespace

std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Opens the valve in JSON mode only.
std::shared_ptr<SafetyValve> ValveIfJson() {
  return argJsonOutput ? activateOutputSafetyValve() : nullptr;
}

std::unique_ptr<Command> NewCmd(std::string use, std::string short_help, std::string long_help) {
  return std::make_unique<Command>(std::move(use), std::move(short_help), std::move(long_help));
}

template <class T>
std::string JsonList(const std::vector<T>& items) {
  if (items.empty()) return "[]";
  return json::MarshalIndent(items, "", " ");
}

bool IsSdk(const RunningPackage& p) { return p.PackageType == "sdk"; }

std::string StopRef(const LocalPackage& p) {
  return p.Version.empty() ? p.Id : p.Id + "/" + p.Version;
}

// The running-process query of these references, answered in JSON.
core::RunningOptions RefsQuery(const std::vector<std::string>& refs) {
  core::RunningOptions query;
  query.refs = refs;
  query.json = true;
  return query;
}

// --- install -----------------------------------------------------------------------------

Error runInstall(Command& cmd, const Args& args) {
  std::string fileName = inst.file;
  if (args.empty() && inst.file.empty()) {
    const char* note = "No package references nor file supplied. Using local directory pkg.kelt";
    if (argJsonOutput) {
      Log(note);
    } else {
      output::Out(std::string(note) + "\n");
    }
    auto [cwd, err] = utilSystemAPI->OSCwd();
    checkErr(err);
    fileName = path::Join(cwd, "pkg.kelt");
  }
  for (const std::string& ref : args) checkErr(validateOneKeltRef(ref));
  auto valve = ValveIfJson();
  core::InstallOptions opts;
  opts.json = argJsonOutput;
  opts.refs = args;
  opts.engine = inst.engine;
  opts.fileName = fileName;
  opts.noLock = inst.noLock;
  opts.force = inst.force;
  opts.uncOutput = false;
  kelt_libs::util::Settings settings;
  if (cmd.Changed("settings")) {
    auto [loaded, err] = utilAPI->LoadSettings(inst.settings);
    checkErr(err);
    settings = std::move(loaded);
  } else {
    settings = utilAPI->GetSettings();
  }
  bool checkUpdates = inst.checkUpdates;
  if (!cmd.Changed("check-updates")) {
    if (auto it = settings.find("checkUpdates"); it != settings.end()) {
      checkUpdates = Lower(it->second) == "true";
    }
  }
  opts.settings = core::ArgValue::StringMap(settings.begin(), settings.end());
  opts.checkUpdates = checkUpdates;
  auto progress = std::make_shared<kelt_core::metadata::ProgressInfo>(logProgress);
  if (argJsonOutput) {
    if (Error e = coreAPI->SetProgressInfo(progress)) {
      closeOutputSafetyValve(valve);
      return e;
    }
  }
  createCancelChannel();
  Log("Core install command: starting...");
  auto [text, err] = coreAPI->Install(opts.ToArgs());
  Log("Core install command: completed.");
  closeOutputSafetyValve(valve);
  printResult(text, err);
  return Error();
}

// --- uninstall ---------------------------------------------------------------------------

Error runUninstall(Command&, const Args& args) {
  if (args.empty() && !uninst.all) checkErr(Error::New("id missed"));
  checkErr(ValidateRefs(args));
  for (const std::string& a : args) {
    if (a.find('~') != std::string::npos) {
      checkErr(Error::New(Sprintf("%q uninstall command does not support ~", a)));
    }
  }
  core::UninstallOptions opts;
  opts.json = argJsonOutput;
  opts.skipRunningCheck = true;
  opts.refs = args;
  opts.force = uninst.force;
  opts.all = uninst.all;
  core::RunningOptions query;
  query.refs = uninst.all ? Args{} : args;
  checkErr(ensureRunningProcessesStopped(query, uninst.all, "uninstall"));
  createCancelChannel();
  auto valve = ValveIfJson();
  auto [text, err] = coreAPI->Uninstall(opts.ToArgs());
  closeOutputSafetyValve(valve);
  printResult(text, err);
  return Error();
}

// --- update ------------------------------------------------------------------------------

void printUpdatePairs(const std::vector<UpdatePkg>& pairs) {
  if (argJsonOutput) {
    output::Out(JsonList(pairs) + "\n");
    return;
  }
  if (upd.list) {
    output::ColourOut(Color::kCyan, "Updatable packages:");
    for (const UpdatePkg& p : pairs) {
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
  if (pairs.empty()) output::ColourOut(Color::kWhite, "none");
}

Error runUpdate(Command& cmd, const Args& args) {
  if (upd.self) {
    if (!updateSelfFn) checkErr(Error::New("update --self is not part of this build"));
    updateSelfFn(cmd);
    return Error();
  }
  if (!upd.engine.empty()) {
    if (!updateEngineFn) checkErr(Error::New("update --engine is not part of this build"));
    updateEngineFn(cmd, upd.engine);
    return Error();
  }
  if (args.empty() && !upd.list && !upd.all && upd.path.empty()) {
    cmd.PrintHelp(args);
    return Error();
  }
  if (!args.empty() && !upd.path.empty()) {
    checkErr(Error::New("Wrong arguments: both id(s) and path cannot be used together"));
  }
  checkErr(ValidateRefs(args));
  core::UpdateOptions opts;
  opts.ids = args;
  opts.list = upd.list;
  opts.all = upd.all;
  opts.path = upd.path;
  opts.noCleanup = upd.noCleanup;
  opts.skipRunningCheck = true;
  if (!upd.list) {
    bool everything = upd.all || !upd.path.empty();
    core::RunningOptions query;
    query.ids = everything ? Args{} : args;
    checkErr(ensureRunningProcessesStopped(query, upd.all, "update", upd.path));
  }
  createCancelChannel();
  auto valve = ValveIfJson();
  auto [pairs, err] = coreAPI->Update(opts.ToArgs());
  closeOutputSafetyValve(valve);
  // What was updated is shown even when something else failed.
  if (!pairs.empty() || !err) printUpdatePairs(pairs);
  checkErr(err);
  return Error();
}

// --- list, locate, where, launch, download, hooks ----------------------------------------

Error runList(Command&, const Args& args) {
  auto valve = ValveIfJson();
  checkErr(ValidateRefs(args));
  core::ListOptions opts;
  opts.json = argJsonOutput;
  opts.ids = args;
  opts.packageIds = lst.packages;
  opts.fileName = lst.file;
  opts.deps = lst.deps;
  opts.listVersions = lst.versions;
  opts.filterVersion = lst.version;
  opts.engine = lst.engine;
  opts.uncOutput = false;
  if (!lst.settings.empty()) {
    auto [settings, err] = utilAPI->LoadSettings(lst.settings);
    checkErr(err);
    opts.settings = core::ArgValue::StringMap(settings.begin(), settings.end());
  }
  auto [text, err] = coreAPI->List(opts.ToArgs());
  closeOutputSafetyValve(valve);
  printResult(text, err);
  return Error();
}

Error runLocate(Command&, const Args& args) {
  checkErr(ValidateRefs(args));
  auto valve = ValveIfJson();
  core::LocateOptions opts;
  opts.json = argJsonOutput;
  opts.ids = args;
  opts.vnconfFile = argVnconf;
  opts.uncOutput = false;
  opts.useVnconf = !loc.ignoreVnconf;
  opts.limitLatestVersion = !loc.all;
  auto [text, err] = coreAPI->Locate(opts.ToArgs());
  closeOutputSafetyValve(valve);
  printResult(text, err);
  return Error();
}

Error runWhere(Command&, const Args& args) {
  checkErr(ValidateRefs(args));
  auto valve = ValveIfJson();
  core::LocateOptions opts;
  opts.ids = args;
  opts.json = argJsonOutput;
  opts.uncOutput = false;
  opts.machineReadable = true;
  opts.vnconfFile = argVnconf;
  opts.useVnconf = !loc.ignoreVnconf;
  opts.limitLatestVersion = true;
  auto [text, err] = coreAPI->Locate(opts.ToArgs());
  closeOutputSafetyValve(valve);
  printResult(text, err);
  return Error();
}

Error runLaunch(Command&, const Args& args) {
  if (!launch.pkg.empty()) {
    checkErr(ValidateRefs({launch.pkg}));
    if (launch.pkg.find('~') != std::string::npos) {
      checkErr(Error::New(Sprintf("%q launch command does not support ~", launch.pkg)));
    }
  }
  auto valve = ValveIfJson();
  if (!launch.list && args.empty()) checkErr(Error::New("launch-Id is not provided"));
  core::LaunchOptions opts;
  opts.json = argJsonOutput;
  opts.packageId = launch.pkg;
  if (launch.list) opts.list = true;
  if (launch.list && launch.min) opts.listMin = true;
  if (!args.empty()) opts.launchId = args[0];
  if (!launch.args.empty()) {
    // Each word becomes its own argument of the launched program (no shell involved).
    core::ArgValue::StringList words;
    size_t start = 0;
    for (;;) {
      size_t sp = launch.args.find(' ', start);
      words.push_back(launch.args.substr(start, sp - start));
      if (sp == std::string::npos) break;
      start = sp + 1;
    }
    opts.args = std::move(words);
  }
  auto [text, err] = coreAPI->Launch(opts.ToArgs());
  closeOutputSafetyValve(valve);
  printResult(text, err);
  return Error();
}

Error runDownload(Command&, const Args& args) {
  if (args.size() != 1) checkErr(Error::New("the path is missed or set incorrectly"));
  checkErr(ValidateRefs({dl.pkg}));
  auto valve = ValveIfJson();
  core::DownloadMetadataOptions opts;
  opts.json = argJsonOutput;
  opts.ref = dl.pkg;
  opts.useUnc = argUseUnc;
  opts.fileName = args[0];
  opts.engine = dl.engine;
  opts.checkUpdates = dl.checkUpdates;
  auto [text, err] = coreAPI->DownloadMetadata(opts.ToArgs());
  closeOutputSafetyValve(valve);
  printResult(text, err);
  return Error();
}

Error runHook(const Args& args, bool post) {
  core::HookOptions hook;
  hook.json = argJsonOutput;
  hook.ref = args[0];
  hook.uncOutput = false;
  const core::Args opts = hook.ToArgs();
  auto valve = ValveIfJson();
  auto [text, err] = post ? coreAPI->RunPostInstall(opts) : coreAPI->RunPreUninstall(opts);
  closeOutputSafetyValve(valve);
  printResult(text, err);
  return Error();
}

// --- log export, settings reset ----------------------------------------------------------

Error runLogExport(Command&, const Args&) {
  auto valve = ValveIfJson();
  checkErr(checkExportDirectory(logExport.directory));
  auto [archive, err] = coreAPI->ExportLogs(logExport.directory, logExport.overwrite);
  closeOutputSafetyValve(valve);
  printResult(archive, err);
  return Error();
}

Error runSettingsReset(Command&, const Args&) {
  if (Error e = utilAPI->DeleteConfig()) return e;
  output::Out("KELT settings have been reset");
  return Error();
}

// --- running -----------------------------------------------------------------------------

void runListRunning(const Args& args) {
  auto valve = ValveIfJson();
  core::RunningOptions query;
  query.json = argJsonOutput;
  query.refs = args;
  auto [pkgs, err] = coreAPI->Running(query.ToArgs());
  closeOutputSafetyValve(valve);
  if (argJsonOutput) {
    output::Out(JsonList(pkgs) + "\n");
  } else if (pkgs.empty()) {
    output::ColourOut(Color::kCyan, "No running processes found");
  } else {
    output::ColourOut(Color::kCyan, "Running processes:");
    for (const RunningPackage& p : pkgs) {
      if (p.Hidden) continue;
      std::string block = p.String(kelt_core::metadata::kFormatShort);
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
  checkErr(err);
}

void runStopRunning(const Args& args) {
  core::ArgValue::StringList refs(args.begin(), args.end());
  // In JSON mode the Core's progress labels must not reach standard output.
  auto valve = ValveIfJson();
  if (refs.empty()) {
    auto [pkgs, err] = coreAPI->Running(RefsQuery({}).ToArgs());
    closeOutputSafetyValve(valve);
    checkErr(err);
    for (const RunningPackage& p : pkgs) {
      if (!p.Hidden && !IsSdk(p)) refs.push_back(StopRef(p));
    }
    if (refs.empty()) {
      if (argJsonOutput) {
        output::Out("{\"stopped\":false,\"message\":\"No running processes to stop\"}\n");
      } else {
        output::ColourOut(Color::kCyan, "No running processes to stop");
      }
      return;
    }
  }
  closeOutputSafetyValve(valve);
  valve = ValveIfJson();
  Error stopErr = coreAPI->StopRunning(RefsQuery(refs).ToArgs());
  closeOutputSafetyValve(valve);
  checkErr(stopErr);
  if (argJsonOutput) {
    output::Out("{\"stopped\":true}\n");
  } else {
    output::ColourOut(Color::kCyan, "Stopped running processes");
  }
}

// The running packages that the check may stop, with their references.
std::pair<std::vector<RunningPackage>, Error> getRunningFiltered(const core::RunningOptions& query,
                                                                 const std::string& exe,
                                                                 bool allPackages,
                                                                 const std::string& onlyPath) {
  auto [pkgs, err] = coreAPI->Running(query.ToArgs());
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

std::function<bool(const std::vector<RunningPackage>&, const std::string&)> promptStopRunningFn =
    [](const std::vector<RunningPackage>& pkgs, const std::string& op) {
      output::Out(Sprintf(
          "The following processes are currently running and need to be stopped to continue "
          "%s:\n%s\n",
          op, kelt_core::metadata::FormatRunningPackagesForDisplay(pkgs)));
      output::Out("Do you want to stop these processes and their dependencies now? [y/n] ");
      auto [line, ok] = confirmationReaderFn(64 * 1024);
      if (!ok) return false;
      std::string answer = Trim(line);
      std::transform(answer.begin(), answer.end(), answer.begin(),
                     [](unsigned char c) { return std::toupper(c); });
      return answer == "Y";
    };

Error ensureRunningProcessesStopped(core::RunningOptions query, bool allPackages,
                                    const std::string& op, const std::string& onlyPath) {
  if (argSkipRunningCheck) return Error();
  auto [exe, exeErr] = kelt_libs::util::executablePathFn();
  if (exeErr) return exeErr;
  Log("Checking for running processes...");
  query.json = true;
  std::string only = onlyPath;
  if (!only.empty() && !path::IsAbs(only)) {
    auto [cwd, err] = utilSystemAPI->OSCwd();
    if (!err) only = path::Join(cwd, only);
  }
  // In JSON mode the Core's progress labels must not reach standard output.
  auto valve = ValveIfJson();
  auto [pkgs, err] = getRunningFiltered(query, exe, allPackages, only);
  closeOutputSafetyValve(valve);
  if (err) return err;
  if (pkgs.empty()) return Error();
  const bool ask = !argNonInteractive && !argJsonOutput;
  if (ask && !promptStopRunningFn(pkgs, op)) {
    return Error::New(
        Sprintf("cannot proceed: the following processes are currently running and must be "
                "stopped first:\n%s",
                kelt_core::metadata::FormatRunningPackagesForDisplay(pkgs)));
  }
  Log("Stopping processes...");
  core::ArgValue::StringList refs;
  for (const RunningPackage& p : pkgs) refs.push_back(StopRef(p));
  valve = ValveIfJson();
  Error stopErr = coreAPI->StopRunning(RefsQuery(refs).ToArgs());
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
    if (!allowedKeltRefQualifiers.count(q)) {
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

void initPackageCommandState() {
  allowedKeltRefQualifiers = {"prerelease", "force", "tool-requires"};
}

void addPackageCommands(Command& root, const std::function<void(const std::string&)>& before) {
  {
    auto c = NewCmd("download -p <package> <path>",
                    "Download package metadata, Supported for Conan packages only",
                    "Download the package metadata referenced by the given package file, where "
                    "<path> is a path within package definition");
    c->Flags().String(&dl.pkg, "package", "p", "", "package: can be id or id/version").required =
        true;
    c->Flags().String(&dl.engine, "engine", "e", "",
                      "engine to be used to install the package, if it is not installed yet. (to "
                      "be used for packages not present in the manifest)");
    c->Flags().Bool(&dl.checkUpdates, "check-updates", "", false,
                    "only if installation is required: during dependency resolution, any "
                    "package updates will be applied");
    c->run = runDownload;
    root.Add(std::move(c));
  }
  {
    auto c = NewCmd("install [id id ...]", "Install package(s)",
                    "Install packages(s) by id or recipe by path; id might be in form id/version");
    c->Flags().String(&inst.file, "file", "f", "", "install from recipe");
    c->Flags().String(&inst.engine, "engine", "e", "", "engine name");
    c->Flags().Bool(&inst.noLock, "no-lock", "", false,
                    "no lock / no vnconf files will be generated");
    c->Flags().Bool(&inst.force, "force", "", false,
                    "force to install same version even if already installed, works for "
                    "Archives only");
    c->Flags().String(&inst.settings, "settings", "s", "", "path to a local settings file");
    c->Flags().Bool(&inst.checkUpdates, "check-updates", "", true,
                    "during dependency resolution, any package updates will be applied");
    c->run = runInstall;
    root.Add(std::move(c));
  }
  {
    auto c = NewCmd("launch [launch-Id] [flags]",
                    "Launch given application UI by launch Id, [flags] must be at the end of "
                    "command arguments",
                    "Launch given application by launch Id, it is also possible to use "
                    "package-Id/version to specify the app version.\nUse launch --list to print "
                    "launch IDs and metadata from locally installed packages; add --min for "
                    "launch ids only (comma-separated, or a JSON array with --json).");
    c->ignore_unknown_flags = true;
    c->Flags().String(&launch.pkg, "package", "p", "", "package Id can also be Id/Version");
    c->Flags().String(&launch.args, "args", "a", "",
                      "additional arguments for the launch, must be quotes");
    c->Flags().Bool(&launch.list, "list", "", false,
                    "list launchable UI entries from installed packages (JSON with --json)");
    c->Flags().Bool(&launch.min, "min", "", false,
                    "with --list, print only unique launch ids in list order (comma-separated, "
                    "or JSON array with --json)");
    c->run = runLaunch;
    root.Add(std::move(c));
  }
  {
    auto c = NewCmd("list [id id ...]", "Lists available packages",
                    "Print out the list of available packages or print the content for the given "
                    "[id id ...] recipe/package or print dependencies");
    FlagSet& f = c->Flags();
    f.Bool(&lst.packages, "packages", "p", false, "list all installable packages IDs");
    f.String(&lst.file, "file", "f", "", "print dependencies from file");
    f.String(&lst.engine, "engine", "e", "",
             "engine name, used together with --deps, specifies the engine to use for the "
             "dependencies list");
    f.Bool(&lst.deps, "deps", "d", false, "print dependencies for ids");
    f.Bool(&lst.versions, "versions", "", false,
           "print all avaible versions of package for the given [id]");
    f.String(&lst.version, "version", "v", "",
             "print dependency graph or content for the given [id] for the given [version]");
    f.String(&lst.settings, "settings", "s", "", "path to a local settings file");
    c->run = runList;
    root.Add(std::move(c));
  }
  const char* vnconfHelp =
      "Path to the vnconf file to use to reduce locate scope to a specific context. If omitted "
      "(and not using --ignore-vnconf) uses the .vnconf in the current directory, erroring if "
      "there is more than one.";
  const char* ignoreHelp =
      "Turns off auto-detection of .vnconf files in current directory, forcing the command to "
      "use the global state.";
  {
    auto c = NewCmd("locate [id id ...]. ",
                    "Locate installed packages either globally or via .vnconf context",
                    "Print out the list of installed packages [id id ...]. If an .vnconf is used, "
                    "only finds packages that make up the dependencies used in the .vnconf.");
    c->Flags().Bool(&loc.all, "all", "", false,
                    "Show all installed packages. By default only the latest version is found.");
    c->Flags().String(&argVnconf, "vnconf", "", "", vnconfHelp);
    c->Flags().Bool(&loc.ignoreVnconf, "ignore-vnconf", "", false, ignoreHelp);
    c->MarkFlagsMutuallyExclusive({"vnconf", "ignore-vnconf"});
    c->run = runLocate;
    root.Add(std::move(c));
  }
  {
    auto c = NewCmd("log", "Manange KELT logging",
                    "The log command provides subcommands to manange KELT logging.");
    auto e = NewCmd("export", "Export KELT logs",
                    "Export KELT logs to a designated directory and archives them into "
                    "kelt_logs.zip file.");
    e->Flags()
        .String(&logExport.directory, "directory", "d", "",
                "the target directory to export the logs")
        .required = true;
    e->Flags().Bool(&logExport.overwrite, "overwrite", "o", false,
                    "overwrite the existing kelt_logs.zip in the target directory");
    e->run = runLogExport;
    c->Add(std::move(e));
    root.Add(std::move(c));
  }
  before("manifest");
  before("mcp");
  for (bool post : {true, false}) {
    const char* name = post ? "postinstall" : "preuninstall";
    auto c = NewCmd(Sprintf("%s <id[/version]>", name),
                    Sprintf("Run %s hook for an installed archive package", name),
                    Sprintf("Run the %s function from apack.json for a specific installed archive "
                            "package. If version is not specified, the latest installed version "
                            "will be used.",
                            name));
    c->hidden = true;
    c->exact_args = 1;
    c->run = [post](Command&, const Args& args) { return runHook(args, post); };
    root.Add(std::move(c));
  }
  {
    auto c = NewCmd("running [id]", "Running process",
                    "List or stop running processes by id/reference. Use --list to list, --stop "
                    "to stop.");
    c->hidden = true;
    c->Flags().Bool(&running.list, "list", "l", false, "list running processes");
    c->Flags().Bool(&running.stop, "stop", "s", false, "stop running processes");
    c->run = [](Command& self, const Args& args) -> Error {
      if (running.stop) {
        runStopRunning(args);
      } else if (running.list) {
        runListRunning(args);
      } else {
        self.PrintHelp(args);
      }
      return Error();
    };
    root.Add(std::move(c));
  }
  {
    auto c = NewCmd("settings [subcommand]", "KELT settings managing", "KELT settings managing");
    c->run = [](Command&, const Args&) { return Error(); };
    auto r = NewCmd("reset", "Reset KELT settings to default ones",
                    "Reset KELT settings to default ones");
    r->run = runSettingsReset;
    c->Add(std::move(r));
    root.Add(std::move(c));
  }
  {
    auto c =
        NewCmd("uninstall [id]", "Uninstall package(s)", "Uninstall package(s) by id / reference");
    c->Flags().Bool(&argSkipRunningCheck, "skip-running-check", "", false,
                    "skip check for running processes, unsafe");
    c->Flags().Bool(&uninst.force, "force", "f", false,
                    "force uninstall regardless of dependencies");
    c->Flags().Bool(&uninst.all, "all", "a", false,
                    "uninstall all packages, ids will be ignored in this case");
    c->run = runUninstall;
    root.Add(std::move(c));
  }
  {
    auto c = NewCmd("update [id id ...]", "Update packages",
                    "Update packages to the latest available version");
    FlagSet& p = c->PersistentFlags();
    p.String(&upd.engine, "engine", "", "", "update engine to the latest versions").hidden = true;
    p.Bool(&upd.self, "self", "", false, "update KELT and engines to the latest versions");
    p.String(&argForceUpdate, "force-update", "", "", "force update to the given version").hidden =
        true;
    p.Bool(&upd.list, "list", "l", false, "list all packages available for update");
    p.Bool(&upd.all, "all", "a", false, "update all available packages");
    p.String(&upd.path, "path", "p", "", "path to a single package folder to be updated");
    p.Bool(&upd.noCleanup, "no-cleanup", "", false, "if set - current version will not be removed");
    c->Flags().Bool(&argSkipRunningCheck, "skip-running-check", "", false,
                    "skip check for running processes, unsafe");
    c->run = runUpdate;
    root.Add(std::move(c));
  }
  {
    auto c = NewCmd("where [id/version]", "Prints out the path to an installed package",
                    "Finds the package if it exists, and returns either the location as a string "
                    "or no results at all.\nIf an id only is specified, the latest version is "
                    "found. Otherwise, the specified version is found.");
    c->Flags().String(&argVnconf, "vnconf", "", "", vnconfHelp);
    c->Flags().Bool(&loc.ignoreVnconf, "ignore-vnconf", "", false, ignoreHelp);
    c->MarkFlagsMutuallyExclusive({"vnconf", "ignore-vnconf"});
    c->run = runWhere;
    root.Add(std::move(c));
  }
}

}  // namespace kelt::kelt_cli::cmd
