#include "base/process.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "support/test_env.h"

namespace kelt::proc {
namespace {

using kelt::testing::MakeTempDir;
using kelt::testing::ReadTestFile;
using kelt::testing::WriteTestFile;

// Runs `script` with /bin/sh and returns its standard output, standard error and error.
struct Result {
  std::string out, err;
  Error error;
};
Result Sh(const std::string& script, const std::vector<std::string>* env = nullptr,
          const std::string& dir = "") {
  Cmd cmd("/bin/sh", {"-c", script});
  if (env) cmd.SetEnv(*env);
  if (!dir.empty()) cmd.SetDir(dir);
  Result r;
  r.error = cmd.Run(&r.out, &r.err);
  return r;
}

// A field of /proc/<pid>/status.
std::string StatusField(pid_t pid, const std::string& key) {
  std::string s = ReadTestFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = s.find("\n" + key + ":");
  if (at == std::string::npos) return "";
  size_t start = s.find_first_not_of(" \t", at + key.size() + 2);
  return s.substr(start, s.find('\n', start) - start);
}

TEST(Process, ExitStatusesReadLikeGo) {
  struct Case {
    std::string script;
    std::string error;
    int code;
  } cases[] = {
      {"exit 0", "", 0},
      {"exit 1", "exit status 1", 1},
      {"exit 3", "exit status 3", 3},
      {"exit 255", "exit status 255", 255},
      {"kill -INT $$", "signal: interrupt", -1},
      {"kill -TERM $$", "signal: terminated", -1},
      {"kill -KILL $$", "signal: killed", -1},
  };
  for (const auto& c : cases) {
    Cmd cmd("/bin/sh", {"-c", c.script});
    Error e = cmd.Run(nullptr, nullptr);
    EXPECT_EQ(e.Message(), c.error) << c.script;
    EXPECT_EQ(cmd.ExitCode(), c.code) << c.script;
  }
}

TEST(Process, ReadsBothStreamsWithoutDeadlock) {
  // Far more than a pipe holds, on both streams, interleaved: reading one stream to its end
  // before the other would block the child.
  Result r =
      Sh("i=0; while [ $i -lt 3000 ]; do "
         "echo out-line-$i-xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx; "
         "echo err-line-$i-xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx >&2; i=$((i+1)); done");
  ASSERT_TRUE(r.error.ok()) << r.error.Message();
  EXPECT_GT(r.out.size(), 150000u);
  EXPECT_EQ(r.out.size(), r.err.size());
  EXPECT_EQ(r.out.substr(0, 11), "out-line-0-");
  EXPECT_NE(r.out.find("out-line-2999-"), std::string::npos);
  EXPECT_NE(r.err.find("err-line-2999-"), std::string::npos);
  EXPECT_EQ(r.out.find("err-"), std::string::npos);
}

TEST(Process, OutputOfAFailingChildIsKept) {
  Result r = Sh("echo partial; echo oops >&2; exit 4");
  EXPECT_EQ(r.error.Message(), "exit status 4");
  EXPECT_EQ(r.out, "partial\n");
  EXPECT_EQ(r.err, "oops\n");
}

TEST(Process, PipesAreReadByTheCaller) {
  Cmd cmd("/bin/sh", {"-c", "printf abc; printf def >&2"});
  auto [out, e1] = cmd.StdoutPipe();
  auto [err, e2] = cmd.StderrPipe();
  ASSERT_TRUE(e1.ok() && e2.ok());
  ASSERT_TRUE(cmd.Start().ok());
  EXPECT_GT(cmd.Pid(), 0);
  std::string o, e;
  ASSERT_TRUE(ReadBoth(out.get(), &o, err.get(), &e).ok());
  EXPECT_TRUE(cmd.Wait().ok());
  EXPECT_EQ(o, "abc");
  EXPECT_EQ(e, "def");
  // A second pipe request after start, or a second wait, is refused.
  EXPECT_FALSE(cmd.StdoutPipe().second.ok());
  EXPECT_EQ(cmd.Wait().Message(), "exec: Wait was already called");
}

TEST(Process, StandardInputIsTheNullDeviceAndUnpipedOutputIsDiscarded) {
  // cat ends at once on /dev/null; nothing the child prints without a pipe reaches us.
  Result r = Sh("cat; echo done");
  ASSERT_TRUE(r.error.ok());
  EXPECT_EQ(r.out, "done\n");
  Cmd quiet("/bin/sh", {"-c", "echo lost; echo lost >&2"});
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(quiet.Run(nullptr, nullptr).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(Process, ArgumentsStaySeparate) {
  Cmd cmd("/bin/sh", {"-c", "printf '[%s]' \"$@\"", "sh", "a b", "$(echo no)", "; exit 9", ""});
  std::string out;
  ASSERT_TRUE(cmd.Run(&out, nullptr).ok());
  EXPECT_EQ(out, "[a b][$(echo no)][; exit 9][]");
}

TEST(Process, EnvironmentIsGivenWholeAndTheLastOccurrenceWins) {
  std::vector<std::string> env = {"A=1", "B=2", "A=3", "EMPTY="};
  Result r = Sh("printf '%s|%s|%s|%s' \"$A\" \"$B\" \"${EMPTY-unset}\" \"${HOME-unset}\"", &env);
  ASSERT_TRUE(r.error.ok());
  EXPECT_EQ(r.out, "3|2||unset");

  // The tool's own environment followed by the caller's entries: the caller's win, the rest
  // is inherited.
  ::setenv("KELT_PROC_TEST", "tool", 1);
  ::setenv("KELT_PROC_KEEP", "kept", 1);
  env = EnvironWith({"KELT_PROC_TEST=caller"});
  ::unsetenv("KELT_PROC_TEST");
  ::unsetenv("KELT_PROC_KEEP");
  r = Sh("printf '%s %s' \"$KELT_PROC_TEST\" \"$KELT_PROC_KEEP\"", &env);
  EXPECT_EQ(r.out, "caller kept");

  // Without SetEnv the child inherits the environment as it is at start.
  ::setenv("KELT_PROC_TEST", "inherited", 1);
  r = Sh("printf %s \"$KELT_PROC_TEST\"");
  ::unsetenv("KELT_PROC_TEST");
  EXPECT_EQ(r.out, "inherited");
}

TEST(Process, WorkingFolder) {
  std::string dir = MakeTempDir("work");
  Result r = Sh("pwd -P", nullptr, dir);
  ASSERT_TRUE(r.error.ok());
  char real[PATH_MAX];
  ASSERT_NE(::realpath(dir.c_str(), real), nullptr);
  EXPECT_EQ(r.out, std::string(real) + "\n");

  Cmd missing("/bin/sh", {"-c", "true"});
  missing.SetDir(dir + "/nope");
  Error e = missing.Start();
  EXPECT_EQ(e.Message(), "chdir " + dir + "/nope: no such file or directory");
  EXPECT_EQ(missing.Pid(), -1);
}

class ProcessPath : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* p = std::getenv("PATH");
    old_path_ = p ? p : "";
    char buf[PATH_MAX];
    old_cwd_ = ::getcwd(buf, sizeof buf);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    EXPECT_EQ(::chdir(old_cwd_.c_str()), 0);
  }
  static void WriteScript(const std::string& p, const std::string& body) {
    WriteTestFile(p, "#!/bin/sh\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
  }
  std::string old_path_, old_cwd_;
};

TEST_F(ProcessPath, BareNameIsLookedUpWhenPreparedAndMadeAbsolute) {
  std::string root = MakeTempDir("path");
  WriteScript(root + "/first/tool", "echo first");
  WriteScript(root + "/second/tool", "echo second");
  WriteTestFile(root + "/noexec/tool", "not executable");
  ::mkdir((root + "/dirfirst").c_str(), 0755);
  ::mkdir((root + "/dirfirst/tool").c_str(), 0755);  // a folder is never the program

  ::setenv("PATH",
           (root + "/noexec:" + root + "/dirfirst:" + root + "/first:" + root + "/second").c_str(),
           1);
  Cmd cmd("tool", {});
  EXPECT_EQ(cmd.Path(), root + "/first/tool");
  // A later change of the search path does not matter: the lookup happened at preparation.
  ::setenv("PATH", (root + "/second").c_str(), 1);
  std::string out;
  ASSERT_TRUE(cmd.Run(&out, nullptr).ok());
  EXPECT_EQ(out, "first\n");

  // A name with a folder part is made absolute, so the child's working folder cannot change
  // which program runs.
  ASSERT_EQ(::chdir(root.c_str()), 0);
  Cmd slash("./second/tool", {});
  EXPECT_EQ(slash.Path(), root + "/second/tool");
  slash.SetDir(MakeTempDir("elsewhere"));
  out.clear();
  ASSERT_TRUE(slash.Run(&out, nullptr).ok());
  EXPECT_EQ(out, "second\n");
}

// Entries that name the current folder, or a folder below it, are never searched: a "tar"
// lying in the folder the tool runs in must not be run for the bare name.
TEST_F(ProcessPath, RelativeSearchPathEntriesAreSkipped) {
  std::string root = MakeTempDir("cwdpath");
  WriteScript(root + "/tool", "echo planted");
  WriteScript(root + "/sub/tool", "echo planted-below");
  WriteScript(root + "/system/tool", "echo system");
  ASSERT_EQ(::chdir(root.c_str()), 0);
  for (const std::string& list :
       {std::string(":"), std::string("."), std::string("./"), std::string("sub"),
        ":" + root + "/system", ".:" + root + "/system", "sub:" + root + "/system"}) {
    ::setenv("PATH", list.c_str(), 1);
    Cmd cmd("tool", {});
    if (list.find("/system") == std::string::npos) {
      EXPECT_EQ(cmd.Start().Message(), "exec: \"tool\": executable file not found in $PATH")
          << list;
      continue;
    }
    EXPECT_EQ(cmd.Path(), root + "/system/tool") << list;
  }
}

TEST_F(ProcessPath, MissingProgramsFailAtStart) {
  ::setenv("PATH", MakeTempDir("empty").c_str(), 1);
  Cmd cmd("kelt-no-such-program", {});
  EXPECT_EQ(cmd.Path(), "kelt-no-such-program");
  EXPECT_EQ(cmd.Start().Message(),
            "exec: \"kelt-no-such-program\": executable file not found in $PATH");
  EXPECT_EQ(cmd.Pid(), -1);

  Cmd abs("/nonexistent/prog", {});
  Error e = abs.Start();
  EXPECT_EQ(e.Message(), "fork/exec /nonexistent/prog: no such file or directory");
  EXPECT_TRUE(IsNotExist(e));
}

TEST(Process, SignalReachesTheChildEvenWhenTheCallerBlocksIt) {
  // A signal watcher typically blocks SIGINT in the thread that starts children; the child
  // must not inherit that mask or SIGINT would never stop it.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  Cmd cmd("sleep", {"1000"});
  EXPECT_EQ(cmd.Signal(SIGINT).Message(), "os: process not started");
  Error started = cmd.Start();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(started.ok()) << started.Message();

  ASSERT_EQ(StatusField(cmd.Pid(), "SigBlk"), "0000000000000000");
  // Same process group as the tool, so a terminal's interrupt reaches it as well.
  std::string stat = ReadTestFile("/proc/" + std::to_string(cmd.Pid()) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state, ppid, pgrp;
  fields >> state >> ppid >> pgrp;
  EXPECT_EQ(pgrp, std::to_string(::getpgrp()));

  ASSERT_TRUE(cmd.Signal(SIGINT).ok());
  EXPECT_EQ(cmd.Wait().Message(), "signal: interrupt");
  EXPECT_EQ(cmd.Signal(SIGINT).Message(), "os: process already finished");
}

// The ignored signals of /proc/self/status of a child started as `start` says.
uint64_t IgnoredInChild(const std::function<void(Cmd&)>& start, bool detached = false) {
  Cmd cmd("/bin/sh", {"-c", "grep '^SigIgn:' /proc/self/status"});
  start(cmd);
  auto [out, perr] = cmd.StdoutPipe();
  if (perr || cmd.Start()) return ~0ull;
  auto [text, rerr] = out->ReadAll();
  if (detached) {
    ::waitpid(cmd.Pid(), nullptr, 0);
  } else if (cmd.Wait()) {
    return ~0ull;
  }
  // The standard signals; the C library keeps two real-time ones of its own.
  return std::stoull(text.substr(text.find('\t') + 1), nullptr, 16) & 0x7fffffffu;
}

uint64_t Bit(int sig) { return 1ull << (sig - 1); }

// What the caller ignored when it started the tool (nohup's SIGHUP, the SIGINT of a script's
// `kelt … &`) stays ignored in the tool's children, tied ones included; what the tool ignores
// for itself (SIGPIPE for its sockets) does not reach them, and a program of its own starts
// with every signal at its default.
TEST(Process, ChildrenKeepTheSignalsTheCallerIgnored) {
  if (std::getenv("KELT_PROC_IGNORED_PROBE")) {
    // The tool, started with SIGHUP and SIGINT ignored.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, nullptr);
    ::sigaction(SIGUSR1, &ignore, nullptr);
    std::printf("ordinary %llx\n", static_cast<unsigned long long>(IgnoredInChild([](Cmd&) {})));
    std::printf("tied %llx\n", static_cast<unsigned long long>(
                                   IgnoredInChild([](Cmd& c) { c.SetEndsWithTool(); })));
    std::printf("detached %llx\n", static_cast<unsigned long long>(
                                       IgnoredInChild([](Cmd& c) { c.SetDetached(); }, true)));
    return;
  }
  Cmd tool("/bin/sh", {"-c",
                       "trap '' HUP INT; exec \"$0\" "
                       "--gtest_filter=Process.ChildrenKeepTheSignalsTheCallerIgnored",
                       std::filesystem::read_symlink("/proc/self/exe").string()});
  tool.SetEnv(EnvironWith({"KELT_PROC_IGNORED_PROBE=1"}));
  std::string out, err;
  ASSERT_FALSE(tool.Run(&out, &err)) << out << err;
  auto shown = [&](const std::string& kind) -> uint64_t {
    const size_t at = out.find("\n" + kind + " ");
    if (at == std::string::npos) return ~0ull;
    return std::stoull(out.substr(at + kind.size() + 2), nullptr, 16);
  };
  EXPECT_EQ(shown("ordinary"), Bit(SIGHUP) | Bit(SIGINT)) << out;
  EXPECT_EQ(shown("tied"), Bit(SIGHUP) | Bit(SIGINT)) << out;
  EXPECT_EQ(shown("detached"), 0u) << out;
}

TEST(Process, NoDescriptorLeaksIntoTheChild) {
  std::string file = MakeTempDir("fd") + "/open";
  WriteTestFile(file, "x");
  int fd = ::open(file.c_str(), O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 3);
  Result r = Sh("if [ -e /proc/self/fd/" + std::to_string(fd) + " ]; then echo leak; fi; echo end");
  ::close(fd);
  EXPECT_EQ(r.out, "end\n");
}

TEST(Process, AnUnwaitedChildIsReapedOnDestruction) {
  pid_t pid;
  {
    Cmd cmd("sleep", {"1000"});
    ASSERT_TRUE(cmd.Start().ok());
    pid = cmd.Pid();
  }
  EXPECT_NE(::kill(pid, 0), 0);  // gone, not a zombie
  EXPECT_EQ(errno, ESRCH);
}

// Whether `pid` runs (a zombie counts as ended), and its process group.
bool Running(pid_t pid, pid_t* group = nullptr) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state;
  pid_t ppid = 0, pgrp = 0;
  fields >> state >> ppid >> pgrp;
  if (group) *group = pgrp;
  return state != "Z" && state != "X";
}

// Processes of group `pgrp` still running.
std::vector<pid_t> GroupMembers(pid_t pgrp) {
  std::vector<pid_t> found;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t group = 0;
    const pid_t pid = std::stoi(name);
    if (Running(pid, &group) && group == pgrp) found.push_back(pid);
  }
  return found;
}

bool Within(double seconds, const std::function<bool()>& pred) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!pred() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return pred();
}

// A tied child takes what it started with it, however its run ends; an untied one (a launched
// interface) leaves it running.
TEST(Process, ATiedChildsGroupEndsWithItsRun) {
  enum Way { kEndsItself, kInterrupted, kNeverWaited };
  const struct {
    const char* name;
    Way way;
    bool tied;
  } cases[] = {
      {"ends by itself", kEndsItself, true},
      {"interrupted", kInterrupted, true},
      {"never waited for", kNeverWaited, true},
      {"untied, ends by itself", kEndsItself, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The child leaves a sleeper behind in its group and one in a session of its own, says
    // who they are, and then ends or waits.
    const std::string script = std::string("sleep 1000 & echo $!; setsid sleep 1001 & echo $!; ") +
                               (c.way == kEndsItself ? "exit 0" : "exec sleep 1000");
    auto cmd = std::make_unique<Cmd>("/bin/sh", std::vector<std::string>{"-c", script});
    cmd->SetEndsWithTool();
    if (!c.tied) cmd->SetEndsWithTool(false);
    auto [out, perr] = cmd->StdoutPipe();
    ASSERT_FALSE(perr);
    ASSERT_FALSE(cmd->Start());
    auto readPid = [&out = out] {
      std::string line;
      char ch;
      while (out->Read(&ch, 1).first == 1 && ch != '\n') line.push_back(ch);
      return static_cast<pid_t>(std::stoi(line));
    };
    const pid_t sleeper = readPid();
    const pid_t escaped = readPid();
    // The child leads its group; a tied child that has ended may have taken the rest already.
    const pid_t group = cmd->Pid();
    EXPECT_NE(group, ::getpgrp());
    if (c.way != kEndsItself || !c.tied) {
      pid_t sleeperGroup = 0, escapedGroup = 0;
      ASSERT_TRUE(Running(sleeper, &sleeperGroup));
      EXPECT_EQ(sleeperGroup, group);
      ASSERT_TRUE(
          Within(5, [&] { return Running(escaped, &escapedGroup) && escapedGroup == escaped; }));
    }
    switch (c.way) {
      case kEndsItself:
        EXPECT_FALSE(cmd->Wait());
        break;
      case kInterrupted:
        ASSERT_FALSE(cmd->Interrupt(std::chrono::milliseconds(100)));
        EXPECT_TRUE(cmd->Wait());
        break;
      case kNeverWaited:
        cmd.reset();
        break;
    }
    if (c.tied) {
      // Nothing of the group is left, nor what left it for a session of its own.
      EXPECT_TRUE(Within(5, [&] { return GroupMembers(group).empty(); }))
          << ::testing::PrintToString(GroupMembers(group));
      EXPECT_TRUE(Within(5, [&] { return !Running(escaped); }));
    } else {
      EXPECT_EQ(group, cmd->Pid());
      EXPECT_TRUE(Running(sleeper));
      EXPECT_TRUE(Running(escaped));
      ::kill(sleeper, SIGKILL);
      ::kill(escaped, SIGKILL);
    }
  }
}

// A descendant this account may no longer signal (a hook's `sudo svc &`: a set-user-ID helper
// that took uid 0) does not hold up the tied child's run, however it ends: the rest of the tree
// is ended, and that one passes on to init.
TEST(Process, ATiedRunEndsBesideADescendantItCannotSignal) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to install a set-user-ID helper";
  constexpr uid_t kNobody = 65534;
  const std::string dir = MakeTempDir("setuid");
  ASSERT_EQ(::chmod(kelt::testing::TestHome().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  const std::string probe = dir + "/probe";
  std::filesystem::copy_file(SETUID_PROBE, probe);
  ASSERT_EQ(::chown(probe.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(probe.c_str(), 04755), 0);
  const struct {
    const char* name;
    bool waited;  // else the Cmd is destroyed while the child still runs
  } cases[] = {{"waited for", true}, {"never waited for", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pidfile = dir + "/pid." + (c.waited ? "waited" : "unwaited");
    const std::string fifo = dir + "/hold." + (c.waited ? "waited" : "unwaited");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    // Held open here, the FIFO keeps the helper alive until this test lets it go.
    const int hold = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(hold, 0);
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t runner = ::fork();
    ASSERT_GE(runner, 0);
    if (runner == 0) {
      // The tool, as an ordinary account: starts the tied child, which starts the helper and
      // ends (or waits) once the helper is root.
      ::close(hold);
      ::close(report[0]);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
          ::setresuid(kNobody, kNobody, kNobody) != 0)
        ::_exit(10);
      {
        Cmd cmd("/bin/sh", {"-c",
                            std::string("\"$0\" \"$1\" \"$2\" & "
                                        "while [ ! -s \"$1\" ]; do sleep 0.01; done; ") +
                                (c.waited ? "exit 0" : "exec sleep 1000"),
                            probe, pidfile, fifo});
        cmd.SetEndsWithTool();
        if (cmd.Start()) ::_exit(11);
        if (c.waited) {
          if (cmd.Wait()) ::_exit(12);
        } else {
          while (::access(pidfile.c_str(), F_OK) != 0) ::usleep(10000);
        }
      }
      (void)!::write(report[1], "x", 1);
      ::_exit(0);
    }
    ::close(report[1]);
    // A guard only against the hang itself; the helper ends only when this test lets it go.
    pollfd done = {report[0], POLLIN, 0};
    const bool returned = ::poll(&done, 1, 60 * 1000) == 1;
    const pid_t helper = static_cast<pid_t>(std::atoi(ReadTestFile(pidfile).c_str()));
    ASSERT_GT(helper, 0);
    EXPECT_TRUE(returned) << "the run waited for the helper it could not signal";
    EXPECT_TRUE(Running(helper)) << "the helper was not meant to be signalled at all";
    ::close(hold);
    int status = 0;
    ASSERT_EQ(::waitpid(runner, &status, 0), runner);
    ::close(report[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(Within(10, [&] { return !Running(helper); }));
  }
}

// The tool's secrets stay in the tool, whether the child inherits the environment or is
// given one that names them.
TEST(Process, NoChildGetsThePrivateVariables) {
  ::setenv("KELT_SECURE_TOKEN", "inherited-secret", 1);
  const std::vector<std::string> given = {"PATH=/usr/bin:/bin", "KELT_SECURE_TOKEN=given-secret",
                                          "OTHER=kept"};
  const struct {
    const char* name;
    const std::vector<std::string>* env;
  } cases[] = {{"inherited", nullptr}, {"given", &given}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string>* env = c.env;
    Result r = Sh("env", env);
    ASSERT_FALSE(r.error) << r.err;
    EXPECT_EQ(r.out.find("KELT_SECURE_TOKEN"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("secret"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(env ? "OTHER=kept\n" : "PATH="), std::string::npos) << r.out;
  }
  ::unsetenv("KELT_SECURE_TOKEN");
}

}  // namespace
}  // namespace kelt::proc
