/*
 * Finds the processes that run programs out of installed package folders, by reading /proc, and
 * stops them on request. Core::Running and Core::StopRunning both get their candidate packages
 * from the locate step, take one snapshot of the process table and hand it to a ProcessMatcher.
 * Match has to run before IsTopLevel is asked, because it fills the set of executables that
 * IsTopLevel compares parents with. A process is known by pid, start time and executable together,
 * and these are read again before a signal, since the snapshot ages while the work goes on.
 */
#include "kelt_core/commands/internal/running.h"

#include <dirent.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <thread>

#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/path.h"
#include "kelt_core/commands/internal/core.h"

namespace kelt::kelt_core::commands::running {

namespace {

// readlink does not terminate the text, so the string is built from the returned length. A link
// that cannot be read, for instance because the process has ended, gives nullopt.
std::optional<std::string> ReadLink(const std::string& p) {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink(p.c_str(), buf, PATH_MAX);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

// A /proc link target as a path: "" for anything that is not a file (sockets, pipes), the
// kernel's " (deleted)" mark removed so a program replaced on disk still counts.
std::string ProcLinkPath(const std::optional<std::string>& target) {
  if (!target || target->empty() || (*target)[0] != '/') return "";
  std::string_view t = *target;
  constexpr std::string_view kDeleted = " (deleted)";
  if (t.size() > kDeleted.size() && t.substr(t.size() - kDeleted.size()) == kDeleted)
    t.remove_suffix(kDeleted.size());
  return path::Clean(t);
}

// The pid alone does not identify a process, because the kernel reuses pids. The start time,
// counted in clock ticks since boot, tells two holders of the same pid apart.
struct StatLine {
  std::string name;
  char state = '?';
  int32_t ppid = 0;
  uint64_t start = 0;
};

// Returns nullopt when the process is gone or the line cannot be taken apart, so callers can treat
// both as a process that no longer exists.
std::optional<StatLine> ReadStat(int32_t pid) {
  auto [text, err] = fs::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (err) return std::nullopt;
  // "pid (name) state ppid ...": the name may itself hold blanks and parentheses.
  size_t open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  StatLine s;
  s.name = text.substr(open + 1, close - open - 1);
  std::vector<std::string> fields;
  // Splitting starts behind the last parenthesis, which keeps blanks in the name from shifting the
  // fields. "42 (a b) S 1 ..." gives the name "a b", fields[0] = "S" and fields[1] = "1"; the
  // start time is then fields[19].
  size_t i = close + 1;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t j = text.find(' ', i);
    if (j == std::string::npos) j = text.size();
    if (j > i) fields.push_back(text.substr(i, j - i));
    i = j;
  }
  if (fields.size() < 20) return std::nullopt;  // starttime is the 20th after the name
  s.state = fields[0].empty() ? '?' : fields[0][0];
  s.ppid = static_cast<int32_t>(std::strtol(fields[1].c_str(), nullptr, 10));
  s.start = std::strtoull(fields[19].c_str(), nullptr, 10);
  return s;
}

std::string ExeOf(int32_t pid) {
  return ProcLinkPath(ReadLink("/proc/" + std::to_string(pid) + "/exe"));
}

Error Signal(const SystemProcess& p, int sig) {
  // Read again right before the signal: the pid may be a different program by now.
  if (!SameProcess(p)) return Errorf("process %d no longer runs %s; not signalled", p.Pid, p.Exe);
  if (::kill(p.Pid, sig) != 0) return Error::New(ErrnoText(errno));
  return Error();
}

// Folders that hold far more than one package: looking for "their" processes would match
// the whole system.
bool IsSystemFolder(const std::string& p) {
  // These are compared as whole paths, so /opt is refused while a folder below it, such as
  // /opt/tool, is not.
  static const std::set<std::string> kSystem = {"/usr",      "/bin",       "/sbin",
                                                "/etc",      "/opt",       "/usr/bin",
                                                "/usr/sbin", "/usr/local", "/usr/local/bin"};
  if (kSystem.count(p)) return true;
  // /lib, /lib64, /libx32 ... and their merged-/usr targets.
  for (std::string_view parent : {"/", "/usr/"}) {
    // Matches a direct child of the parent whose name begins with "lib". /usr/lib64 has no further
    // slash after "/usr/" and is refused; /usr/lib/tool has one and passes.
    if (p.rfind(parent, 0) == 0 && p.find('/', parent.size()) == std::string::npos &&
        p.compare(parent.size(), 3, "lib") == 0)
      return true;
  }
  return false;
}

// A folder that holds the home directory, such as /home for /home/user, would match programs of
// unrelated packages. An empty home turns the test off.
bool ContainsHome(const std::string& folder, const std::string& home) {
  return !home.empty() && path::IsWithin(folder, home);
}

}  // namespace

// Entries that end or cannot be read during the scan are left out rather than failing the list;
// only a /proc that cannot be opened is an error.
std::pair<ProcessList, Error> ListProcesses() {
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return {{}, PathError("open", "/proc", errno)};
  ProcessList out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Process folders have purely numeric names. For "self" strtol consumes nothing, and for a
    // name like "12x" it stops before the end, so both are skipped.
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    auto st = ReadStat(static_cast<int32_t>(pid));
    if (!st) continue;  // ended meanwhile
    SystemProcess p;
    p.Pid = static_cast<int32_t>(pid);
    p.Exe = ExeOf(p.Pid);
    if (p.Exe.empty()) continue;  // kernel threads, or not ours to read
    p.PPid = st->ppid;
    p.Name = st->name;
    p.StartTime = st->start;
    out.push_back(std::move(p));
  }
  ::closedir(d);
  return {out, Error()};
}

// A different start time means the pid was given to another process; a different executable means
// the same process has exec'd something else. Either way it must not be signalled on the strength
// of the old record.
bool SameProcess(const SystemProcess& recorded) {
  auto st = ReadStat(recorded.Pid);
  if (!st || st->start != recorded.StartTime) return false;
  return ExeOf(recorded.Pid) == recorded.Exe;
}

bool ProcessAlive(const SystemProcess& recorded) {
  auto st = ReadStat(recorded.Pid);
  if (!st || st->start != recorded.StartTime) return false;
  // A zombie has already exited and only waits for its parent to collect it. No signal can remove
  // it, so counting it as alive would make a successful stop look like a failure.
  if (st->state == 'Z' || st->state == 'X' || st->state == 'x') return false;
  // A process that has since exec'd another program no longer runs what was matched.
  return ExeOf(recorded.Pid) == recorded.Exe;
}

// The code below reaches the process table, signals, waiting and stderr through these variables,
// so assigning another function changes what the commands do without touching them.
std::function<std::pair<ProcessList, Error>()> processes = ListProcesses;
std::function<Error(const SystemProcess&)> processTerminate = [](const SystemProcess& p) {
  return Signal(p, SIGTERM);
};
std::function<Error(const SystemProcess&)> processKill = [](const SystemProcess& p) {
  return Signal(p, SIGKILL);
};
std::function<bool(const SystemProcess&)> pidExistsFn = ProcessAlive;
std::function<std::pair<std::string, Error>()> fnExecutable = [] { return executablePath(); };
std::function<void(std::chrono::milliseconds)> sleepFn = [](std::chrono::milliseconds d) {
  std::this_thread::sleep_for(d);
};
std::function<void(std::string_view)> printStderrFn = [](std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
};
// Waited once after the terminate signals and once after the first kill round, so a stubborn
// process costs about one second in all.
std::chrono::milliseconds stopRetryDelay{500};

// Turns a package's folder into the form that /proc exe links have, with symbolic links resolved,
// and refuses folders too broad to belong to one package. A folder that does not exist is an
// error, as realpath fails on it.
std::pair<std::string, Error> PackageFolder(const std::string& folder) {
  const std::string clean = path::Clean(folder);
  char buf[PATH_MAX + 1];
  if (::realpath(clean.c_str(), buf) == nullptr) return {"", PathError("lstat", clean, errno)};
  const std::string canonical = buf;
  auto [home, herr] = fs::HomeDir();
  std::string home_canonical = home;
  // The buffer is used a second time here, which is why the folder's resolved path was copied out
  // first. If home cannot be resolved, its plain form stands in.
  if (!herr && ::realpath(home.c_str(), buf) != nullptr) home_canonical = buf;
  // Both spellings are tested, since a harmless-looking link may lead to a broad folder: a package
  // path that links to /usr passes as written and is refused as resolved.
  for (const std::string& p : {clean, canonical}) {
    if (p == "/" || IsSystemFolder(p) || ContainsHome(p, herr ? "" : path::Clean(home)) ||
        ContainsHome(p, herr ? "" : home_canonical))
      return {"", Errorf("%s is not a package folder; its processes are not looked at", folder)};
  }
  return {canonical, Error()};
}

// Takes out what must not be reported or stopped as a package: system packages, two fixed ids, the
// entry whose path is the running tool itself, and anything below the engines folder. An empty
// exe_path or engines_dir disables its own test. The order of the input is kept.
std::vector<LocalPackage> filterPkgsForRunningList(const std::vector<LocalPackage>& pkgs,
                                                   const std::string& exe_path,
                                                   const std::string& engines_dir) {
  std::vector<LocalPackage> out;
  for (const auto& p : pkgs) {
    if (p.PackageType == "system" || p.Id == "zendrel-installer" || p.Id == "kelt-cli") continue;
    if (!exe_path.empty() && path::Clean(p.Path) == path::Clean(exe_path)) continue;
    if (!p.Path.empty() && !engines_dir.empty() && path::IsWithin(engines_dir, p.Path)) continue;
    out.push_back(p);
  }
  return out;
}

// The index holds positions in table_, and processesAtPath hands out pointers into it, so the
// table must not be changed after construction.
ProcessMatcher::ProcessMatcher(ProcessList table) : table_(std::move(table)) {
  for (size_t i = 0; i < table_.size(); ++i) by_pid_[table_[i].Pid] = i;
}

// The returned pointers are valid only as long as this matcher. Results are cached under the
// folder as given, before links are resolved; a failure is not cached, so asking again tries and
// prints again.
std::pair<std::vector<const SystemProcess*>, Error> ProcessMatcher::processesAtPath(
    const std::string& folder) {
  if (auto it = cache_.find(folder); it != cache_.end()) return {it->second, Error()};
  auto [canonical, err] = PackageFolder(folder);
  if (err) {
    printStderrFn(Sprintf("could not get executable files with error %s: %v\n", folder, err));
    printStderrFn(Sprintf("error reading dir %s: %v\n", folder, err));
    return {{}, err};
  }
  std::vector<const SystemProcess*> found;
  const int32_t self = static_cast<int32_t>(::getpid());
  for (const auto& p : table_) {
    if (p.Pid == self) continue;  // the tool never stops itself
    // Only the program a process runs makes it the package's: a shell sitting in the folder
    // or a reader holding one of its files runs nothing of the package.
    if (path::IsWithin(canonical, p.Exe)) found.push_back(&p);
  }
  cache_[folder] = found;
  return {found, Error()};
}

// Copies the matched processes into the result, so that does not depend on the matcher's table. A
// folder that fails adds an error while the others go on, which means a list and an error can come
// back together. Packages with no process are left out.
std::pair<std::vector<pkgProcs>, Error> ProcessMatcher::Match(
    const std::vector<LocalPackage>& pkgs) {
  std::vector<pkgProcs> out;
  std::vector<Error> errors;
  for (const auto& pkg : pkgs) {
    if (pkg.Hidden || pkg.PackageType == "sdk") continue;
    std::vector<std::string> folders;
    auto add = [&](const std::string& f) {
      if (f.empty()) return;
      for (const auto& g : folders)
        if (g == f) return;
      folders.push_back(f);
    };
    add(pkg.Path);
    for (const auto& sub : pkg.Subpackages) add(sub.Path);

    pkgProcs pp{pkg, {}};
    std::set<int32_t> seen;
    std::vector<Error> pkg_errors;
    for (const auto& f : folders) {
      auto [procs, err] = processesAtPath(f);
      if (err) pkg_errors.push_back(err);
      for (const SystemProcess* p : procs) {
        // A sub-package often lies inside its package's folder, so a process in /p/sub is found
        // under both /p and /p/sub; the set keeps it from being listed twice. It is per package,
        // so two packages may still share a process.
        if (seen.insert(p->Pid).second) pp.procs.push_back(*p);
        kelt_exe_set_.insert(p->Exe);
      }
    }
    if (!pkg_errors.empty()) errors.push_back(Error::Join(pkg_errors));
    if (!pp.procs.empty()) out.push_back(std::move(pp));
  }
  return {out, Error::Join(errors)};
}

// Tells whether a process was started from outside the matched packages. If a shell starts
// launcher 100 and that starts worker 101, both from a package, 100 is top-level and 101 is not. A
// parent absent from the table counts as outside.
bool ProcessMatcher::IsTopLevel(const SystemProcess& p) const {
  auto it = by_pid_.find(p.PPid);
  if (it == by_pid_.end()) return true;
  const SystemProcess& parent = table_[it->second];
  return parent.Exe.empty() || kelt_exe_set_.count(parent.Exe) == 0;
}

std::vector<RunningPackage> runningPackagesOf(const std::vector<pkgProcs>& matched,
                                              const ProcessMatcher& matcher) {
  std::vector<RunningPackage> out;
  for (const auto& m : matched) {
    RunningPackage rp;
    static_cast<LocalPackage&>(rp) = m.pkg;
    for (const auto& p : m.procs)
      if (matcher.IsTopLevel(p)) rp.Processes.push_back({p.Pid, p.Name});
    // A package's processes may all be children of another matched package's program. It is in use
    // all the same, so its processes are then listed in full instead of leaving the entry empty.
    if (rp.Processes.empty())
      for (const auto& p : m.procs) rp.Processes.push_back({p.Pid, p.Name});
    out.push_back(std::move(rp));
  }
  return out;
}

// Works in three rounds, which the final message counts as attempts: terminate, kill, kill again.
// The terminate signal goes to top-level processes only, leaving them to wind down their own
// children; the kill rounds go to whatever is left, children included.
Error stopAllProcessesWithRetry(const std::vector<pkgProcs>& matched, const ProcessMatcher& matcher,
                                const ReportFn& report) {
  std::vector<SystemProcess> all;
  std::set<int32_t> seen;
  // Packages can share a process, so duplicates are removed by pid before anything is signalled.
  for (const auto& m : matched)
    for (const auto& p : m.procs)
      if (seen.insert(p.Pid).second) all.push_back(p);
  if (all.empty()) return Error();

  auto say = [&](const std::string& s) {
    if (report) report(s);
  };
  auto still_running = [](const std::vector<SystemProcess>& procs) {
    std::vector<SystemProcess> out;
    for (const auto& p : procs)
      if (pidExistsFn(p)) out.push_back(p);
    return out;
  };

  // A failed signal shows in the next check, which names what is still running.
  for (const auto& p : all)
    if (matcher.IsTopLevel(p)) (void)processTerminate(p);
  sleepFn(stopRetryDelay);

  std::vector<SystemProcess> left = still_running(all);
  if (!left.empty()) {
    say("Killing still-running processes...");
    for (const auto& p : left) (void)processKill(p);
    sleepFn(stopRetryDelay);
    // Checks only those that were left before, so the list can shrink but never take in a process
    // that was not matched.
    left = still_running(left);
  }
  if (!left.empty()) {
    say("Killing still-running processes (retry)...");
    for (const auto& p : left) (void)processKill(p);
    left = still_running(left);
  }
  if (left.empty()) return Error();
  std::vector<int32_t> pids;
  for (const auto& p : left) pids.push_back(p.Pid);
  return Errorf("could not stop processes after 3 attempts (still running PIDs: %v)", pids);
}

}  // namespace kelt::kelt_core::commands::running

namespace kelt::kelt_core::commands {

namespace {

void report(Core& c, const std::string& text) {
  if (c.progressInfo()) c.progressInfo()->ReportProgess(text);
}

// The installed packages whose programs are looked for, as Locate gives them.
std::pair<std::vector<LocalPackage>, Error> selectRunningCandidates(Core& c, const Args& args,
                                                                    bool latestOnly) {
  const RunningOptions o = RunningOptions::FromArgs(args).first;
  // refs, when given, replaces ids; the one chosen is Locate's ids.
  const Option<ArgValue::StringList>& chosen = (o.refs || o.refs.wrongType) ? o.refs : o.ids;
  // A refs value of the wrong type is chosen as well, so it is reported here instead of quietly
  // falling back to ids and acting on other packages.
  if (chosen.wrongType) return {{}, chosen.wrongType};
  LocateOptions locate;
  locate.ids = chosen;
  // The answer is parsed as JSON below, so this must stay set.
  locate.json = true;
  // Set for Running and left unset for StopRunning, which therefore considers older installed
  // versions too.
  if (latestOnly) locate.limitLatestVersion = true;
  auto [text, err] = c.steps.locate(locate.ToArgs());
  // Nothing installed (or nothing of the ids) runs nothing.
  if (err && err.Message() == "no results found") return {{}, Error()};
  if (err) return {{}, err};
  std::vector<LocalPackage> pkgs;
  if (Error je = json::Unmarshal(text, pkgs))
    return {{}, Errorf("failed to unmarshal pkgs string: %w", je)};
  auto [exe, eerr] = running::fnExecutable();
  // Not knowing the tool's own path only disables the filter on it; the search goes on.
  if (eerr) exe.clear();
  return {running::filterPkgsForRunningList(pkgs, exe, path::Join(c.util->KeltDir(), "engines")),
          Error()};
}

std::pair<running::ProcessList, Error> systemProcesses() {
  auto [table, err] = running::processes();
  if (err) running::printStderrFn(Sprintf("could not get processes with error: %v\n", err));
  return {table, err};
}

}  // namespace

// An error from matching is returned beside the packages that were found, so a caller has to look
// at both: an error does not mean that nothing is running.
std::pair<std::vector<RunningPackage>, Error> Core::Running(const Args& args) {
  report(*this, "Checking for running processes...");
  auto [pkgs, err] = selectRunningCandidates(*this, args, true);
  if (err) return {{}, err};
  auto [table, perr] = systemProcesses();
  if (perr) {
    running::printStderrFn(Sprintf("error getting system process map: %v\n", perr));
    return {{}, perr};
  }
  running::ProcessMatcher matcher(std::move(table));
  auto [matched, werr] = matcher.Match(pkgs);
  return {running::runningPackagesOf(matched, matcher), werr};
}

Error Core::StopRunning(const Args& args) {
  auto [pkgs, err] = selectRunningCandidates(*this, args, false);
  if (err) return err;
  auto [table, perr] = systemProcesses();
  if (perr) return Errorf("could not get system processes: %w", perr);
  running::ProcessMatcher matcher(std::move(table));
  auto [matched, werr] = matcher.Match(pkgs);  // folders that cannot be looked at stop nothing
  if (!matched.empty()) report(*this, "Stopping running processes...");
  return running::stopAllProcessesWithRetry(matched, matcher,
                                            [this](const std::string& s) { report(*this, s); });
}

}  // namespace kelt::kelt_core::commands
