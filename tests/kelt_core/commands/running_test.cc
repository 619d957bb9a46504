/*
 * Checks how live processes are tied to installed packages and how they are then stopped, mostly
 * with real child processes and the Linux process table. A test copies system binaries into a
 * temporary package folder, starts them, and polls until the table shows the state it needs. Only
 * then does it take the listing that a matcher is built from, since the matcher works from that
 * snapshot. The matched result feeds either the list shown to users or the stop routine. The
 * second half drives the same behaviour through the core commands, with the package lookup
 * replaced by canned answers. Signalling, sleeping and stderr output go through replaceable global
 * functions, so each fixture has to put back what it or its tests change.
 */
#include "kelt_core/commands/internal/running.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/path.h"
#include "base/process.h"
#include "core_fixture.h"
#include "support/test_env.h"

namespace kelt::kelt_core::commands::running {
namespace testing_support {

// Polls up to 500 times with 10 ms between tries, so a condition that never holds costs about five
// seconds plus the time the predicate itself takes.
bool WaitFor(const std::function<bool()>& pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look after the final sleep, so a change during those last 10 ms still counts.
  return pred();
}

// Takes a fresh listing on each call, so it can be used inside a polling predicate. The listing
// error is dropped: a failed listing looks the same as a pid that is absent unless the list still
// holds it.
std::optional<SystemProcess> Find(int32_t pid) {
  auto [list, err] = ListProcesses();
  for (const auto& p : list)
    if (p.Pid == pid) return p;
  return std::nullopt;
}

// An installed package folder holding copies of sleep and sh, and a data file.
struct PkgDir {
  std::string root;
  std::string sleep_exe;
  std::string sh_exe;
  std::string data;
  // Creates missing parent folders as well, which lets a test place a package deep inside another
  // tree. The root must not already hold these binaries, because copy_file throws when its target
  // exists.
  explicit PkgDir(const std::string& dir) : root(dir) {
    std::filesystem::create_directories(root + "/bin");
    sleep_exe = root + "/bin/pkgsleep";
    sh_exe = root + "/bin/pkgsh";
    std::filesystem::copy_file("/bin/sleep", sleep_exe);
    std::filesystem::copy_file("/bin/sh", sh_exe);
    data = root + "/data.txt";
    kelt::testing::WriteTestFile(data, "data");
  }
  // Describes this folder as an installed package. Tests that need another type or path change the
  // returned copy.
  LocalPackage Pkg(const std::string& id) const {
    LocalPackage p;
    p.Id = id;
    p.Version = "1.0.0";
    p.InstallerType = "archive";
    p.PackageType = "tools";
    p.Path = root;
    return p;
  }
};

// A child the test owns, in a process group of its own: when the test ends it is killed and
// reaped, and whatever it started goes with its group.
std::unique_ptr<proc::Cmd> Start(const std::string& exe, std::vector<std::string> args,
                                 const std::string& dir = "") {
  auto c = std::make_unique<proc::Cmd>(exe, std::move(args));
  if (!dir.empty()) c->SetDir(dir);
  // Has to come before the start, as the group is part of how the child is launched.
  c->SetOwnProcessGroup();
  // A failed start is recorded but does not end the test here; the caller still gets the command
  // object.
  EXPECT_FALSE(c->Start());
  return c;
}

// Where /proc says a link of the process points ("cwd", "fd/3", ...).
std::string ProcLink(int32_t pid, const std::string& name) {
  // With the error_code overload, a process or descriptor that is not there yet gives an empty
  // string instead of an exception, so a polling caller simply tries again.
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/" + name, ec);
  return ec ? "" : target.string();
}

}  // namespace testing_support

namespace {

using kelt::testing::TestHome;
using namespace testing_support;

// Saves the global hooks before each test and restores them afterwards, so a test may replace any
// of the four freely without affecting the next one.
class RunningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_sleep_ = sleepFn;
    saved_stderr_ = printStderrFn;
    saved_term_ = processTerminate;
    saved_kill_ = processKill;
    // The lambda holds a pointer to this fixture, so it must be replaced again before the fixture
    // is destroyed.
    printStderrFn = [this](std::string_view s) { stderr_ += s; };
  }
  void TearDown() override {
    sleepFn = saved_sleep_;
    printStderrFn = saved_stderr_;
    processTerminate = saved_term_;
    processKill = saved_kill_;
    // Goes back to a literal 500 ms, not to a saved value as the hooks do.
    stopRetryDelay = std::chrono::milliseconds(500);
  }
  std::pair<std::vector<pkgProcs>, Error> Match(ProcessMatcher& m,
                                                const std::vector<LocalPackage>& pkgs) {
    return m.Match(pkgs);
  }
  std::string stderr_;

 private:
  decltype(sleepFn) saved_sleep_;
  decltype(printStderrFn) saved_stderr_;
  decltype(processTerminate) saved_term_, saved_kill_;
};

using kelt_core::metadata::ProcessInfo;

// Sorted, so that comparisons do not depend on the order in which processes were listed.
std::vector<int32_t> Pids(const std::vector<ProcessInfo>& ps) {
  std::vector<int32_t> out;
  for (const auto& p : ps) out.push_back(p.Pid);
  std::sort(out.begin(), out.end());
  return out;
}

// Four sleeps run at once, but only the one whose executable lies inside the package may be
// reported. The others differ from it in one way each: working directory, an open file, or a
// lookalike program in another folder.
TEST_F(RunningTest, FindsProgramsByTheirExecutableOnly) {
  PkgDir pkg(kelt::testing::MakeTempDir("pkg"));
  PkgDir other(kelt::testing::MakeTempDir("other"));
  auto by_exe = Start(pkg.sleep_exe, {"300"});
  // Neither sitting in the package's folder nor reading one of its files runs the package.
  auto in_folder = Start("/bin/sleep", {"301"}, pkg.root + "/bin");
  // The shell opens the data file as descriptor 3 and then replaces itself with sleep. The pid
  // stays the same and the descriptor stays open across the exec.
  auto reader = Start("/bin/sh", {"-c", "exec 3<" + pkg.data + "; exec /bin/sleep 302"});
  auto unrelated = Start(other.sleep_exe, {"303"});
  // Waits for the state after the exec, because the reader is first seen as a shell. The sleep
  // started through /bin is expected under /usr/bin, as on systems where /bin links there.
  ASSERT_TRUE(WaitFor([&] {
    auto e = Find(by_exe->Pid());
    auto r = Find(reader->Pid());
    return e && e->Exe == path::Clean(pkg.sleep_exe) && r && r->Exe == "/usr/bin/sleep" &&
           ProcLink(reader->Pid(), "fd/3") == pkg.data &&
           ProcLink(in_folder->Pid(), "cwd") == pkg.root + "/bin";
  }));

  auto [table, lerr] = ListProcesses();
  ASSERT_FALSE(lerr);
  ProcessMatcher m(table);
  auto [matched, err] = Match(m, {pkg.Pkg("p")});
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(matched.size(), 1u);
  auto running = runningPackagesOf(matched, m);
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].Id, "p");
  EXPECT_EQ(Pids(running[0].Processes), std::vector<int32_t>{by_exe->Pid()});
  EXPECT_EQ(running[0].Processes[0].Name, "pkgsleep");
}

TEST_F(RunningTest, ChildrenOfMatchedProgramsAreNotTopLevel) {
  PkgDir pkg(kelt::testing::MakeTempDir("pkg"));
  // The package's shell starts the package's sleep and waits for it.
  auto parent = Start(pkg.sh_exe, {"-c", pkg.sleep_exe + " 300 & wait"});
  // Zero means not found yet; the polling below fills in the pid once the child shows up.
  int32_t child = 0;
  // Checking the executable as well as the parent matters: between fork and exec the child still
  // shows the shell's own executable.
  ASSERT_TRUE(WaitFor([&] {
    auto [list, err] = ListProcesses();
    for (const auto& p : list)
      if (p.PPid == parent->Pid() && p.Exe == path::Clean(pkg.sleep_exe)) child = p.Pid;
    return child != 0;
  }));
  auto [table, lerr] = ListProcesses();
  ProcessMatcher m(table);
  auto [matched, err] = Match(m, {pkg.Pkg("p")});
  ASSERT_EQ(matched.size(), 1u);
  // Matching keeps both the shell and its sleep; it is the step after it that reduces the list to
  // the parent.
  EXPECT_EQ(matched[0].procs.size(), 2u);
  auto running = runningPackagesOf(matched, m);
  EXPECT_EQ(Pids(running[0].Processes), std::vector<int32_t>{parent->Pid()});
}

// The parent belongs to one package and its child to another. Leaving out children would make the
// second package look idle, so a package with no top-level process of its own gets its child
// processes listed instead.
TEST_F(RunningTest, PackageWhoseProcessesAreAllChildrenListsThemAll) {
  PkgDir a(kelt::testing::MakeTempDir("pkga"));
  PkgDir b(kelt::testing::MakeTempDir("pkgb"));
  auto parent = Start(a.sh_exe, {"-c", b.sleep_exe + " 300 & wait"});
  int32_t child = 0;
  ASSERT_TRUE(WaitFor([&] {
    auto [list, err] = ListProcesses();
    for (const auto& p : list)
      if (p.PPid == parent->Pid() && p.Exe == path::Clean(b.sleep_exe)) child = p.Pid;
    return child != 0;
  }));
  auto [table, lerr] = ListProcesses();
  ProcessMatcher m(table);
  auto [matched, err] = Match(m, {a.Pkg("a"), b.Pkg("b")});
  ASSERT_EQ(matched.size(), 2u);
  auto running = runningPackagesOf(matched, m);
  EXPECT_EQ(Pids(running[0].Processes), std::vector<int32_t>{parent->Pid()});
  EXPECT_EQ(Pids(running[1].Processes), std::vector<int32_t>{child});
  // The child is listed even though it is still not classed as top level.
  EXPECT_FALSE(m.IsTopLevel(matched[1].procs[0]));
}

// The system reports the resolved path of an executable, while the package record goes through the
// symlink. Matching has to bring the two together, or nothing under a linked home would be found.
TEST_F(RunningTest, SymlinkedHomeStillFindsItsPrograms) {
  const std::string real = kelt::testing::MakeTempDir("realhome");
  const std::string link = TestHome() + "/linkhome";
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  PkgDir pkg(real + "/pkg");
  // Copied into a string before HOME is changed, since the pointer from getenv may not stay valid
  // after setenv.
  const std::string saved_home = std::getenv("HOME");
  ::setenv("HOME", link.c_str(), 1);
  auto c = Start(link + "/pkg/bin/pkgsleep", {"300"});
  ASSERT_TRUE(WaitFor([&] {
    auto p = Find(c->Pid());
    return p && p->Exe == path::Clean(pkg.sleep_exe);
  }));
  // HOME still points at the link while the listing and the match run, and is put back before the
  // assertions that could end the test early.
  auto [table, lerr] = ListProcesses();
  ProcessMatcher m(table);
  LocalPackage p = pkg.Pkg("p");
  p.Path = link + "/pkg";  // as the database records it
  auto [matched, err] = Match(m, {p});
  ::setenv("HOME", saved_home.c_str(), 1);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(matched.size(), 1u);
  EXPECT_EQ(matched[0].procs[0].Pid, c->Pid());
}

// A folder shared by many programs, if accepted as a package folder, would make unrelated
// processes count as the package's. Such folders must give an error and an empty path, also when
// spelled differently, as with the trailing "/." on the home folder.
TEST_F(RunningTest, WideFoldersAreNeverPackageFolders) {
  const std::string home = TestHome();
  for (const std::string& f :
       std::vector<std::string>{"/", "/usr", "/bin", "/sbin", "/lib", "/lib64", "/usr/lib",
                                "/usr/bin", "/etc", "/opt", home, path::Dir(home), home + "/."}) {
    // Not every system has all of these, /lib64 for example.
    if (!std::filesystem::exists(f)) continue;
    auto [canonical, err] = PackageFolder(f);
    EXPECT_TRUE(err) << f;
    EXPECT_EQ(canonical, "") << f;
  }
  const std::string ok = kelt::testing::MakeTempDir("pkg");
  // A trailing slash is removed from an accepted folder.
  EXPECT_EQ(PackageFolder(ok + "/").first, ok);

  // A refused or missing folder contributes nothing and is reported; other packages still
  // count.
  PkgDir pkg(kelt::testing::MakeTempDir("pkg"));
  auto c = Start(pkg.sleep_exe, {"300"});
  ASSERT_TRUE(WaitFor([&] {
    auto p = Find(c->Pid());
    return p && p->Exe == path::Clean(pkg.sleep_exe);
  }));
  auto [table, lerr] = ListProcesses();
  ProcessMatcher m(table);
  LocalPackage wide = pkg.Pkg("wide");
  wide.Path = "/usr";
  LocalPackage gone = pkg.Pkg("gone");
  gone.Path = home + "/missing";
  // The result and the error are both filled here: the one good package is matched while the error
  // carries the messages for the two bad ones.
  auto [matched, err] = Match(m, {wide, gone, pkg.Pkg("p")});
  ASSERT_EQ(matched.size(), 1u);
  EXPECT_EQ(matched[0].pkg.Id, "p");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("/usr is not a package folder"), std::string::npos);
  EXPECT_NE(err.Message().find("lstat " + home + "/missing: no such file or directory"),
            std::string::npos);
  EXPECT_NE(stderr_.find("error reading dir " + home + "/missing: "), std::string::npos);
}

// The paths are made up and nothing is started. The two entries dropped for their id have the same
// type and kind of path as "ok", so only the id sets them apart, while "self" is dropped because
// its path equals the executable passed in.
TEST_F(RunningTest, FilterLeavesOutTheToolEnginesAndSystemPackages) {
  const std::string engines = TestHome() + "/.varnel/kelt/engines";
  auto mk = [](std::string id, std::string type, std::string path) {
    LocalPackage p;
    p.Id = std::move(id);
    p.PackageType = std::move(type);
    p.Path = std::move(path);
    return p;
  };
  std::vector<LocalPackage> in = {
      mk("sys", "system", "/x/sys"),
      mk("zendrel-installer", "tools", "/x/inst"),
      mk("kelt-cli", "tools", "/x/cli"),
      mk("self", "tools", "/x/bin/kelt"),
      mk("conan", "engine", engines + "/conan"),
      mk("near", "tools", engines + "-extra/near"),  // not inside the engines folder
      mk("ok", "tools", "/x/ok"),
  };
  auto out = filterPkgsForRunningList(in, "/x/bin/kelt", engines);
  std::vector<std::string> ids;
  for (const auto& p : out) ids.push_back(p.Id);
  EXPECT_EQ(ids, (std::vector<std::string>{"near", "ok"}));
}

TEST_F(RunningTest, StopTerminatesThenKillsWhatIgnoresTerm) {
  PkgDir pkg(kelt::testing::MakeTempDir("pkg"));
  auto polite = Start(pkg.sleep_exe, {"300"});
  // Ignores SIGTERM, and the ignore survives the exec into the package's program.
  auto stubborn = Start("/bin/sh", {"-c", "trap '' TERM; exec " + pkg.sleep_exe + " 301"});
  // Seeing the package's program under the stubborn pid also proves that the trap is set, because
  // the shell runs it before the exec. Signalling earlier could end the shell itself.
  ASSERT_TRUE(WaitFor([&] {
    auto a = Find(polite->Pid());
    auto b = Find(stubborn->Pid());
    return a && b && a->Exe == path::Clean(pkg.sleep_exe) && b->Exe == a->Exe;
  }));
  auto [table, lerr] = ListProcesses();
  ProcessMatcher m(table);
  auto [matched, err] = Match(m, {pkg.Pkg("p")});
  ASSERT_EQ(matched.size(), 1u);

  std::vector<std::string> signals;
  // The real function is captured by value under another name, so the signal is still sent after
  // being recorded. Calling the global from inside the wrapper would recurse without end.
  processTerminate = [&, t = processTerminate](const SystemProcess& p) {
    signals.push_back("TERM " + std::to_string(p.Pid));
    return t(p);
  };
  processKill = [&, k = processKill](const SystemProcess& p) {
    signals.push_back("KILL " + std::to_string(p.Pid));
    return k(p);
  };
  // Sleeping is real in this test, so the polite process has 200 ms to end before the next step.
  stopRetryDelay = std::chrono::milliseconds(200);
  std::vector<std::string> reports;
  Error e =
      stopAllProcessesWithRetry(matched, m, [&](const std::string& s) { reports.push_back(s); });
  ASSERT_FALSE(e) << e.Message();
  // A single report means that one round of killing was enough.
  EXPECT_EQ(reports, std::vector<std::string>{"Killing still-running processes..."});
  std::sort(signals.begin(), signals.end());
  EXPECT_EQ(signals, (std::vector<std::string>{"KILL " + std::to_string(stubborn->Pid()),
                                               "TERM " + std::to_string(polite->Pid()),
                                               "TERM " + std::to_string(stubborn->Pid())}));
  // The polite process is not reaped until here, so during the stop it was a zombie. It got no
  // KILL, which shows that a zombie is taken as stopped. The wait results confirm which signal
  // ended each process.
  EXPECT_EQ(polite->Wait().Message(), "signal: terminated");
  EXPECT_EQ(stubborn->Wait().Message(), "signal: killed");
}

TEST_F(RunningTest, StopNeverSignalsAReusedPid) {
  PkgDir pkg(kelt::testing::MakeTempDir("pkg"));
  auto bystander = Start("/bin/sleep", {"300"});
  ASSERT_TRUE(WaitFor([&] {
    auto p = Find(bystander->Pid());
    return p && p->Exe == "/usr/bin/sleep";
  }));
  // What an earlier listing recorded for this pid: the package's program, started earlier.
  SystemProcess recorded = *Find(bystander->Pid());
  // Same pid and start time but another executable; the second record below keeps the executable
  // and shifts the start time by one. Together they show that both must agree with the live
  // process before it is signalled.
  recorded.Exe = path::Clean(pkg.sleep_exe);
  SystemProcess older = *Find(bystander->Pid());
  older.StartTime -= 1;

  // An error here is the wanted outcome: the signal is refused because the pid no longer belongs
  // to the recorded process.
  EXPECT_TRUE(processTerminate(recorded));
  EXPECT_TRUE(processKill(older));
  EXPECT_FALSE(pidExistsFn(older));  // the recorded process is gone

  ProcessMatcher m({});
  sleepFn = [](std::chrono::milliseconds) {};
  // Records whose process is gone count as already stopped, so the call succeeds although the
  // bystander lives on. It also shows that a null report callback is accepted.
  Error e = stopAllProcessesWithRetry({{pkg.Pkg("p"), {recorded, older}}}, m, nullptr);
  EXPECT_FALSE(e);
  // Still running, and still a plain sleep.
  auto now = Find(bystander->Pid());
  ASSERT_TRUE(now);
  EXPECT_TRUE(pidExistsFn(*now));
}

TEST_F(RunningTest, ZombieCountsAsStoppedAndSurvivorsAreNamed) {
  auto c = Start("/bin/sleep", {"300"});
  ASSERT_TRUE(WaitFor([&] { return Find(c->Pid()).has_value(); }));
  SystemProcess rec = *Find(c->Pid());
  ASSERT_EQ(::kill(c->Pid(), SIGKILL), 0);
  // Not reaped yet: a zombie.
  ASSERT_TRUE(WaitFor([&] { return !pidExistsFn(rec); }));
  // The entry in /proc remains until the parent waits for the child, so the mere existence of that
  // folder cannot be used to tell whether a process still runs.
  EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(c->Pid())));
  EXPECT_EQ(c->Wait().Message(), "signal: killed");

  // Signals that do nothing: the survivor is named after three attempts.
  auto alive = Start("/bin/sleep", {"301"});
  ASSERT_TRUE(WaitFor([&] { return Find(alive->Pid()).has_value(); }));
  SystemProcess a = *Find(alive->Pid());
  int kills = 0;
  // Both stubs claim success without sending anything, so the stop routine has to look at the
  // process again and cannot rely on the returned error.
  processTerminate = [](const SystemProcess&) { return Error(); };
  processKill = [&](const SystemProcess&) {
    ++kills;
    return Error();
  };
  sleepFn = [](std::chrono::milliseconds) {};
  std::vector<std::string> reports;
  ProcessMatcher m({});
  Error e = stopAllProcessesWithRetry({{LocalPackage{}, {a}}}, m,
                                      [&](const std::string& s) { reports.push_back(s); });
  // Three attempts are one round of TERM followed by two rounds of KILL, which is why the kill
  // counter ends at 2 and there are two reports.
  EXPECT_EQ(e.Message(), "could not stop processes after 3 attempts (still running PIDs: [" +
                             std::to_string(a.Pid) + "])");
  EXPECT_EQ(kills, 2);
  EXPECT_EQ(reports, (std::vector<std::string>{"Killing still-running processes...",
                                               "Killing still-running processes (retry)..."}));
  // With nothing to stop, the call succeeds at once.
  EXPECT_FALSE(stopAllProcessesWithRetry({}, m, nullptr));
}

}  // namespace
}  // namespace kelt::kelt_core::commands::running

namespace kelt::kelt_core::commands {
namespace {

using namespace running::testing_support;

// Runs the core commands with a fake package lookup. The fake records its arguments and answers
// from fields, so a test can check what was asked for and change the answer between calls.
class CoreRunningTest : public testing::CoreTest {
 protected:
  void SetUp() override {
    // Must run first, because the lines below change the core object that the base fixture
    // provides.
    CoreTest::SetUp();
    running::printStderrFn = [](std::string_view) {};
    running::stopRetryDelay = std::chrono::milliseconds(100);
    // Text and error are read from the fixture on each call, so assigning to the fields is enough
    // to change the next answer.
    core_->steps.locate = [this](const Args& a) -> std::pair<std::string, Error> {
      locate_args_.push_back(ArgsString(a));
      return {locate_text_, locate_err_};
    };
  }
  void TearDown() override {
    // These hooks are global and outlive the fixture, so they are set again here to a function
    // that writes to stderr and to a 500 ms delay.
    running::printStderrFn = [](std::string_view s) { std::cerr << s; };
    running::stopRetryDelay = std::chrono::milliseconds(500);
    CoreTest::TearDown();
  }
  // Encodes the packages as JSON, the form in which the commands expect the lookup's answer.
  void Located(const std::vector<LocalPackage>& pkgs) { locate_text_ = json::Marshal(pkgs); }

  std::vector<std::string> locate_args_;
  std::string locate_text_ = "[]";
  Error locate_err_;
};

TEST_F(CoreRunningTest, ReportsPackagesWithProgramsButNeverEnginesOrSystemPackages) {
  PkgDir app(kelt::testing::MakeTempDir("app"));
  PkgDir engine(KeltDir() + "/engines/conan");
  PkgDir sys(kelt::testing::MakeTempDir("sys"));
  PkgDir sdk(kelt::testing::MakeTempDir("sdk"));
  PkgDir quiet(kelt::testing::MakeTempDir("quiet"));
  LocalPackage s = sys.Pkg("sys"), k = sdk.Pkg("sdk");
  s.PackageType = "system";
  k.PackageType = "sdk";
  // The order matters to the assertions below: index 0 is the app and index 1 the engine, followed
  // by the system package and the sdk. The quiet package gets no process.
  std::vector<std::unique_ptr<proc::Cmd>> kids;
  for (const PkgDir* d : {&app, &engine, &sys, &sdk}) kids.push_back(Start(d->sleep_exe, {"300"}));
  ASSERT_TRUE(WaitFor([&] {
    for (size_t i = 0; i < kids.size(); ++i) {
      auto p = Find(kids[i]->Pid());
      // All four copies share this file name, so seeing it means the exec has happened, whichever
      // package the child belongs to.
      if (!p || p->Name != "pkgsleep") return false;
    }
    return true;
  }));
  Located({app.Pkg("app"), engine.Pkg("conan"), s, k, quiet.Pkg("quiet")});

  // Of five located packages only the app is left: three have a running program but are filtered
  // out, and the quiet one has none. The refs given here reach the lookup as ids, limited to the
  // latest version.
  auto [pkgs, err] = core_->Running({{"refs", ArgValue::StringList{"app", "conan"}}});
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(pkgs.size(), 1u);
  EXPECT_EQ(pkgs[0].Id, "app");
  ASSERT_EQ(pkgs[0].Processes.size(), 1u);
  EXPECT_EQ(pkgs[0].Processes[0].Pid, kids[0]->Pid());
  EXPECT_EQ(pkgs[0].Processes[0].Name, "pkgsleep");
  EXPECT_EQ(locate_args_, std::vector<std::string>{"map[ids:[app conan] json:true "
                                                   "limitLatestVersion:true]"});
  EXPECT_NE(Reports().find("Checking for running processes...\n"), std::string::npos);

  // Stop: every installed version is looked at; the engine's program keeps running.
  ASSERT_FALSE(core_->StopRunning({{"ids", ArgValue::StringList{"app"}}}));
  EXPECT_EQ(locate_args_.back(), "map[ids:[app] json:true]");
  EXPECT_EQ(kids[0]->Wait().Message(), "signal: terminated");
  // Dereferencing the lookup relies on the engine's process still being in the table, which holds
  // because the stop leaves it alone.
  EXPECT_TRUE(running::pidExistsFn(*Find(kids[1]->Pid())));
  EXPECT_NE(Reports().find("Stopping running processes...\n"), std::string::npos);
}

TEST_F(CoreRunningTest, LocateAnswers) {
  // Nothing installed: nothing runs, and a stop has nothing to do.
  locate_err_ = Error::New("no results found");
  auto [none, err] = core_->Running({});
  EXPECT_FALSE(err);
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(core_->StopRunning({}));
  EXPECT_EQ(Reports().find("Stopping running processes..."), std::string::npos);
  // The first recorded call is the listing; the stop added its own entry after it.
  EXPECT_EQ(locate_args_.front(), "map[json:true limitLatestVersion:true]");

  // Any other lookup error is handed on unchanged by both commands. The fake ignores its
  // arguments, so the message comes from this field and not from the value 5.
  locate_err_ = Error::New("ids parameter of wrong type: 5 (expected []string)");
  EXPECT_EQ(core_->Running({{"refs", 5}}).second.Message(), locate_err_.Message());
  EXPECT_EQ(core_->StopRunning({}).Message(), locate_err_.Message());

  locate_err_ = Error();
  locate_text_ = "{not json";
  // Searching backwards from position 0 tests for a prefix; the remaining text comes from the JSON
  // parser and is left open.
  EXPECT_EQ(core_->Running({}).second.Message().rfind("failed to unmarshal pkgs string: ", 0), 0u);

  locate_text_ = "[]";
  // Even with no packages located, the process listing is still consulted, so its failure reaches
  // the caller. Listing returns the error as it is, while stopping puts its own words in front.
  running::processes = [] {
    return std::pair<running::ProcessList, Error>{{}, Error::New("no /proc")};
  };
  EXPECT_EQ(core_->Running({}).second.Message(), "no /proc");
  EXPECT_EQ(core_->StopRunning({}).Message(), "could not get system processes: no /proc");
  // Restored by hand, because the fixture's teardown does not reset this hook.
  running::processes = running::ListProcesses;
}

}  // namespace
}  // namespace kelt::kelt_core::commands
