// Programs that run out of installed package folders, found through /proc, and their stop.
//
// A process belongs to a package when the executable it runs lies inside one of the package's
// folders (compared on whole path components, after the folder is canonicalised); where it
// sits or what it reads does not count. A folder that is "/", the home folder or above it, or a
// system prefix is never treated as a package folder. Before every signal the process is
// read again from /proc: a pid that now runs another program, or was reused since, is never
// signalled.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "kelt_core/metadata/package.h"
#include "kelt_core/metadata/shared_records.h"

namespace kelt::kelt_core::commands::running {

using kelt_core::metadata::LocalPackage;
using kelt_core::metadata::RunningPackage;

// One process as /proc shows it.
struct SystemProcess {
  int32_t Pid = 0;
  int32_t PPid = 0;
  std::string Name;        // "" when it cannot be read
  std::string Exe;         // cleaned path of the program it runs
  uint64_t StartTime = 0;  // clock ticks after boot; tells a reused pid apart
};
using ProcessList = std::vector<SystemProcess>;

// Reads the processes of the system; those whose executable cannot be read are left out.
std::pair<ProcessList, Error> ListProcesses();
// Whether `recorded` still runs as recorded: same start time and same executable.
bool SameProcess(const SystemProcess& recorded);
// Whether `recorded` still runs as recorded (a zombie has ended; a pid taken over by a newer
// process, or a process that now runs another program, means the recorded one is gone).
bool ProcessAlive(const SystemProcess& recorded);

// Replaceable for tests.
extern std::function<std::pair<ProcessList, Error>()> processes;
extern std::function<Error(const SystemProcess&)> processTerminate;  // SIGTERM
extern std::function<Error(const SystemProcess&)> processKill;       // SIGKILL
extern std::function<bool(const SystemProcess&)> pidExistsFn;
extern std::function<std::pair<std::string, Error>()> fnExecutable;  // the running program
extern std::function<void(std::chrono::milliseconds)> sleepFn;
extern std::function<void(std::string_view)> printStderrFn;
extern std::chrono::milliseconds stopRetryDelay;

// The canonical form of a package folder, or why it may not be treated as one.
std::pair<std::string, Error> PackageFolder(const std::string& folder);

// The packages whose processes are looked for: not "system" packages, not the installer or
// the tool itself (by id or by path), nothing inside the engines folder.
std::vector<LocalPackage> filterPkgsForRunningList(const std::vector<LocalPackage>& pkgs,
                                                   const std::string& exe_path,
                                                   const std::string& engines_dir);

struct pkgProcs {
  LocalPackage pkg;
  std::vector<SystemProcess> procs;
};

// Matches the processes of one call to packages; walks each folder once.
class ProcessMatcher {
 public:
  explicit ProcessMatcher(ProcessList table);

  // The packages with processes, in order (hidden and "sdk" packages passed over), and the
  // joined errors of folders that could not be looked at.
  std::pair<std::vector<pkgProcs>, Error> Match(const std::vector<LocalPackage>& pkgs);
  // True unless the parent runs one of the matched programs of the packages' folders.
  bool IsTopLevel(const SystemProcess& p) const;

 private:
  std::pair<std::vector<const SystemProcess*>, Error> processesAtPath(const std::string& folder);

  ProcessList table_;
  std::map<int32_t, size_t> by_pid_;
  std::map<std::string, std::vector<const SystemProcess*>> cache_;  // folder -> processes
  std::set<std::string> kelt_exe_set_;
};

// The running records: each package with its top-level processes (all of them when none is).
std::vector<RunningPackage> runningPackagesOf(const std::vector<pkgProcs>& matched,
                                              const ProcessMatcher& matcher);

using ReportFn = std::function<void(const std::string&)>;

// SIGTERM to the top-level processes, then SIGKILL to what still runs, twice.
Error stopAllProcessesWithRetry(const std::vector<pkgProcs>& matched, const ProcessMatcher& matcher,
                                const ReportFn& report);

}  // namespace kelt::kelt_core::commands::running
