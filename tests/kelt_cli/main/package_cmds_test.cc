// The package commands through the built program: argument errors with their exact texts,
// JSON documents on standard output, the running check before uninstall, log export and
// settings reset.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "kelt_runner.h"
#include "support/test_env.h"

namespace kelt::testing {
namespace {

// Runs the built program as a child process and compares its exit status, standard output and
// standard error with fixed texts or parsed JSON. No install takes place for the process tests: a
// helper writes the database record by hand and points it at a folder holding a copy of sleep. A
// test starts that copy as its own child, runs a command against the package, then polls to see
// whether the child was stopped or left alone. The record and the processes outlast a single run,
// so later runs in a test depend on what earlier ones left behind.
class KeltPackageCmds : public ::testing::Test {
 protected:
  void SetUp() override { WriteKeltIni(); }

  // One installed archive package "demo" 1.0.0 whose folder holds a copy of sleep.
  std::string InstallFakePackage() {
    std::string root = MakeTempDir("pkg");
    std::filesystem::create_directories(root + "/bin");
    // The copy gives the process an executable path inside the package folder and a name of its
    // own, pkgsleep, which the expected texts print. copy_file throws if the target exists, so
    // each call needs a fresh folder.
    std::filesystem::copy_file("/bin/sleep", root + "/bin/pkgsleep");
    WriteTestFile(TestHome() + "/.varnel/kelt/local.json",
                  "[{\"id\":\"demo\",\"version\":\"1.0.0\",\"installerType\":\"archive\","
                  "\"packageType\":\"tools\",\"path\":\"" +
                      root + "\"}]");
    return root;
  }

  // A program of the package, owned by the test.
  std::unique_ptr<proc::Cmd> StartProgram(const std::string& root) {
    auto c = std::make_unique<proc::Cmd>(root + "/bin/pkgsleep", std::vector<std::string>{"600"});
    // Start returns an error value that tests false on success. The 600 seconds keep the program
    // alive far beyond a run, so an early end means that something stopped it.
    EXPECT_FALSE(c->Start());
    return c;
  }

  static bool Ended(proc::Cmd& c) {
    int st = 0;
    // While the child runs, waitpid gives 0 and kill succeeds, so the result is false. The first
    // call after its end reaps it and returns its pid; later calls get -1 from waitpid and rely on
    // kill failing. Signal 0 alone would not do, as it still succeeds on an unreaped child.
    return waitpid(c.Pid(), &st, WNOHANG) == c.Pid() || kill(c.Pid(), 0) != 0;
  }
  // Whether the child has ended, leaving it to be reaped by its Wait.
  static bool Exited(pid_t pid) {
    siginfo_t info{};
    // With WNOHANG, waitid also returns 0 when nothing has ended, so the zeroed si_pid is what
    // tells the two cases apart. WNOWAIT leaves the exit status in place for a later Wait.
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
  }
};

TEST_F(KeltPackageCmds, ArgumentErrorsHaveTheirExactTexts) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // as the JSON line shows it (double quotes removed)
  };
  // Each row pairs the words after --json with the whole message expected. The message repeats the
  // reference as typed, so the row for a single blank has two spaces before its colon.
  const std::vector<Case> cases = {
      {{"install", "a|force|force"},
       "invalid package ref a|force|force: duplicate qualifier force"},
      {{"install", "a|lts"},
       "invalid package ref a|lts: unknown qualifier lts (allowed: prerelease, force, "
       "tool-requires)"},
      {{"install", "a||force"}, "invalid package ref a||force: empty qualifier"},
      {{"install", "@u"}, "invalid package ref @u: missing id before '@'"},
      {{"install", "a@"}, "invalid package ref a@: missing user/channel after '@'"},
      {{"install", "a@u/c/x"},
       "invalid package ref a@u/c/x: user/channel must be in form 'user' or 'user/channel'"},
      {{"install", "a/"}, "invalid package ref a/: missing version after '/'"},
      {{"install", "/1.0"}, "invalid package ref /1.0: missing id before '/'"},
      {{"install", "a b"}, "invalid package ref a b: must not contain whitespace"},
      {{"install", "a#b"}, "invalid package ref a#b: identifier contains invalid character '#'"},
      {{"install", " "}, "invalid package ref  : empty"},
      {{"uninstall"}, "id missed"},
      {{"uninstall", "a/~1.0"}, "a/~1.0 uninstall command does not support ~"},
      {{"launch", "-p", "a/~1.0", "x"}, "a/~1.0 launch command does not support ~"},
      {{"launch", "--min"}, "launch-Id is not provided"},
      {{"download", "-p", "a"}, "the path is missed or set incorrectly"},
      {{"update", "a", "--path", "p"},
       "Wrong arguments: both id(s) and path cannot be used together"},
      {{"list", "a b"}, "invalid package id a b: must not contain whitespace"},
      {{"locate", "a#b"}, "invalid package id a#b: id contains invalid character '#'"},
      {{"log", "export", "-d", "/nonexistent/logs.d"},
       "path /nonexistent/logs.d appears to be a file, not a directory"},
      {{"log", "export", "-d", ".."}, "path .. appears to be a file, not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    KeltResult r = RunKelt(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The message is spliced in without escaping, so a row's text must not contain a double quote
    // or a backslash.
    EXPECT_EQ(r.err, "{\"error\": \"" + c.error + "\"}\n");
  }
  // The reference check lets a full reference through to the Core.
  KeltResult r = RunKelt({"--json", "install", "a/1.0@u/c|force|prerelease"});
  // Only the absence of the reference error is checked; the install may still fail for another
  // reason, so its status is not asserted.
  EXPECT_EQ(r.err.find("invalid package ref"), std::string::npos) << r.err;
}

TEST_F(KeltPackageCmds, RunningListAndStopInBothModes) {
  std::string root = InstallFakePackage();
  auto prog = StartProgram(root);
  std::string pid = std::to_string(prog->Pid());

  KeltResult r = RunKelt({"--json", "running", "--list"});
  ASSERT_EQ(r.status, 0) << r.err;
  json::Value doc;
  // Parse returns an error that tests true on failure, so a false result means that the output was
  // read as JSON.
  ASSERT_FALSE(json::Parse(r.out, doc)) << r.out;
  ASSERT_TRUE(doc.is_array());
  // This has to be an ASSERT, since the lines below index the first element.
  ASSERT_EQ(doc.size(), 1u) << r.out;
  EXPECT_EQ(doc[0]["id"], "demo");
  EXPECT_EQ(doc[0]["processes"][0]["pid"], prog->Pid());

  r = RunKelt({"running", "--list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Running processes:\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n  Process: pkgsleep (PID " + pid + ")\n\n"), std::string::npos) << r.out;

  r = RunKelt({"running"});  // neither flag: the help
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("List or stop running processes"), std::string::npos);

  r = RunKelt({"--json", "running", "--stop"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"stopped\":true}\n");
  // Waiting here also reaps the child, so the next two runs find no trace of it and must report
  // that nothing is running.
  EXPECT_TRUE(WaitFor([&] { return Ended(*prog); }));

  r = RunKelt({"--json", "running", "--stop"});
  EXPECT_EQ(r.out, "{\"stopped\":false,\"message\":\"No running processes to stop\"}\n");
  r = RunKelt({"running", "--stop"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("No running processes to stop\n"), std::string::npos) << r.out;
}

TEST_F(KeltPackageCmds, UninstallAsksBeforeStoppingAProgramOfThePackage) {
  std::string root = InstallFakePackage();
  auto prog = StartProgram(root);
  const std::string pid = std::to_string(prog->Pid());

  // Answers that count as no end the command before the Core is asked.
  for (const char* answer : {"n\n", "yes\n", "\n", ""}) {
    // Only a lone y counts as consent: the full word yes, an empty line and the end of input are
    // all refusals.
    SCOPED_TRACE(::testing::PrintToString(answer));
    KeltResult r = RunKelt({"uninstall", "demo"},
                           {.cwd = "", .env = {}, .stdin_text = answer, .keep_stdin_open = false});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("The following processes are currently running and need to be stopped "
                         "to continue uninstall:\n  demo/1.0.0\n    pkgsleep (PID " +
                         pid +
                         ")\nDo you want to stop these processes and their dependencies "
                         "now? [y/n] "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("cannot proceed: the following processes are currently running and "
                         "must be stopped first:\n  demo/1.0.0\n    pkgsleep (PID " +
                         pid + ")\n"),
              std::string::npos)
        << r.err;
    // The program must survive each refusal, because the same process and PID serve all four
    // rounds and the runs after them.
    EXPECT_FALSE(Ended(*prog));
  }

  // Skipping the check looks nothing up.
  KeltResult r = RunKelt({"uninstall", "demo", "--skip-running-check"},
                         {.cwd = "", .env = {}, .stdin_text = "y\n", .keep_stdin_open = false});
  // The input held a y, so a prompt would have been accepted and the program stopped. Its survival
  // below shows that no check took place.
  EXPECT_EQ(r.out.find("Do you want"), std::string::npos);
  EXPECT_FALSE(Ended(*prog));

  // " y " is yes.
  r = RunKelt({"uninstall", "demo"},
              {.cwd = "", .env = {}, .stdin_text = " y \n", .keep_stdin_open = false});
  // Only the running check is judged here, not the exit status: the command has no --force,
  // without which the Core refuses a removal by reference.
  EXPECT_EQ(r.err.find("cannot proceed"), std::string::npos) << r.err;
  EXPECT_TRUE(WaitFor([&] { return Ended(*prog); }));
}

TEST_F(KeltPackageCmds, UninstallStopsWithoutAskingWhenNonInteractiveOrJson) {
  std::string root = InstallFakePackage();
  // The loop variable is a std::string so that the comparison with "--json" below compares text
  // and not pointers.
  for (const std::string mode : {"--non-interactive", "--json"}) {
    SCOPED_TRACE(mode);
    // The previous round stopped its program, so each mode starts another from the same folder.
    // That folder must therefore survive the first uninstall, which is run without --force.
    auto prog = StartProgram(root);
    KeltResult r = RunKelt({mode, "uninstall", "demo"});
    EXPECT_EQ(r.out.find("Do you want"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("cannot proceed"), std::string::npos) << r.err;
    EXPECT_TRUE(WaitFor([&] { return Ended(*prog); }));
    if (mode == "--json") {
      // Standard output holds a JSON document or nothing; labels go to the log.
      json::Value doc;
      EXPECT_TRUE(r.out.empty() || !json::Parse(r.out, doc)) << r.out;
      EXPECT_EQ(r.out.find("Stopping"), std::string::npos);
      EXPECT_EQ(r.out.find("Checking"), std::string::npos);
    }
  }
}

// Only a process that runs a program of the package is the package's: a shell sitting in its
// folder and a reader of one of its files keep running through every road that stops it.
TEST_F(KeltPackageCmds, StoppingAPackageLeavesProcessesThatRunNoneOfItsPrograms) {
  // The text-mode uninstall and update get a y for their prompt. The other rows leave the input
  // empty, because those commands stop programs without asking.
  const struct {
    std::vector<std::string> args;
    std::string answer;  // to the stop prompt
  } cases[] = {
      {{"running", "--stop"}, ""},
      {{"--json", "running", "--stop"}, ""},
      {{"uninstall", "--force", "demo"}, "y\n"},
      {{"--json", "uninstall", "--force", "demo"}, ""},
      {{"update", "demo"}, "y\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Made anew in each round, since a forced uninstall in an earlier one may have removed the
    // folder.
    const std::string root = InstallFakePackage();
    const std::string data = root + "/notes.txt";
    WriteTestFile(data, "notes\n");
    // Each in a process group of its own, which its guard kills and reaps on every way out.
    auto start = [](const std::string& exe, std::vector<std::string> args,
                    const std::string& dir = "") {
      auto cmd = std::make_unique<proc::Cmd>(exe, std::move(args));
      cmd->SetOwnProcessGroup();
      if (!dir.empty()) cmd->SetDir(dir);
      EXPECT_FALSE(cmd->Start());
      return cmd;
    };
    auto program = start(root + "/bin/pkgsleep", {"600"});
    // The trailing exit 0 keeps the shell from replacing itself with sleep, so a shell really
    // stays in the folder. Its sleep child is the system's, not the package's copy, and shares the
    // shell's process group.
    auto shell = start("/bin/sh", {"-c", "sleep 600; exit 0"}, root);
    auto reader = start("/usr/bin/tail", {"-f", data});
    // Reads a link such as exe or cwd under /proc, and gives an empty string when it cannot be
    // read, so a process that is not ready simply fails the comparison.
    auto link = [](pid_t pid, const std::string& name) {
      std::error_code ec;
      auto to = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/" + name, ec);
      return ec ? std::string() : to.string();
    };
    // Looks for the file among the process's open descriptors; a descriptor folder that cannot be
    // opened counts as not holding it.
    auto holds = [&](pid_t pid, const std::string& file) {
      std::error_code ec;
      for (const auto& fd :
           std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        if (link(pid, "fd/" + fd.path().filename().string()) == file) return true;
      return false;
    };
    // The command must not run before each process is in the state under test, for example before
    // tail has opened the notes. The shell's exe is only required to be readable, as /bin/sh is
    // often a link to a differently named shell.
    ASSERT_TRUE(WaitFor([&] {
      return link(program->Pid(), "exe") == root + "/bin/pkgsleep" &&
             link(shell->Pid(), "exe") != "" && link(shell->Pid(), "cwd") == root &&
             link(reader->Pid(), "exe") == "/usr/bin/tail" && holds(reader->Pid(), data);
    }));

    KeltResult r =
        RunKelt(c.args, {.cwd = "", .env = {}, .stdin_text = c.answer, .keep_stdin_open = false});
    EXPECT_EQ(r.err.find("cannot proceed"), std::string::npos) << r.err;
    // Exited is used here and not Ended, which would reap the child and take away the status that
    // Wait reads next. That status shows the program ended by SIGTERM.
    ASSERT_TRUE(WaitFor([&] { return Exited(program->Pid()); })) << r.out << r.err;
    EXPECT_EQ(program->Wait().Message(), "signal: terminated");
    // Both still ran until the test ended them.
    for (proc::Cmd* bystander : {shell.get(), reader.get()}) {
      EXPECT_FALSE(bystander->Signal(SIGKILL));
      // A bystander that had already ended would still accept the signal while unreaped, so this
      // message is the real proof: one stopped by SIGTERM would report terminated, not killed.
      EXPECT_EQ(bystander->Wait().Message(), "signal: killed") << bystander->Path();
    }
  }
}

TEST_F(KeltPackageCmds, LocateInJsonModePrintsOneDocument) {
  InstallFakePackage();
  KeltResult r = RunKelt({"--json", "locate", "demo"});
  ASSERT_EQ(r.status, 0) << r.err;
  json::Value doc;
  EXPECT_FALSE(json::Parse(r.out, doc)) << r.out;
  EXPECT_NE(r.out.find("\"demo\""), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

TEST_F(KeltPackageCmds, LogExportAndSettingsReset) {
  // An existing folder is taken whatever its name.
  std::string dir = MakeTempDir("out") + "/logs.d";
  // The folder must exist before the export: the argument error test has a path with the same last
  // name, logs.d, refused as a file.
  std::filesystem::create_directories(dir);
  KeltResult r = RunKelt({"log", "export", "-d", dir});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, dir + "/kelt_logs.zip\n");
  EXPECT_TRUE(std::filesystem::exists(dir + "/kelt_logs.zip"));
  // A trailing slash names a folder too.
  r = RunKelt({"log", "export", "-o", "-d", dir + "/"});
  // The archive from the first export is still there, so this run, given -o, also covers exporting
  // onto an existing file.
  EXPECT_EQ(r.status, 0) << r.err;

  r = RunKelt({"settings", "reset"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The comparison is exact: this message ends without a newline, unlike the path printed by the
  // export.
  EXPECT_EQ(r.out, "KELT settings have been reset");
  EXPECT_FALSE(std::filesystem::exists(TestHome() + "/.varnel/kelt/kelt.ini"));

  r = RunKelt({"update"});  // no argument and no flag: the help
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Update packages to the latest available version"), std::string::npos);
}

}  // namespace
}  // namespace kelt::testing
