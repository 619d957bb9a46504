#include "kelt_cli/cmd/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "base/process.h"
#include "kelt_cli/cmd/command.h"
#include "kelt_cli/cmd/report.h"
#include "kelt_cli/cmd/signals.h"
#include "kelt_cli/cmd/valve.h"
#include "support/test_env.h"

namespace kelt::kelt_cli::cmd {
namespace {

// Points descriptors 1 and 2 at files for the scope, so a test can see what reached the real
// streams.
class RealStreams {
 public:
  RealStreams() {
    std::string dir = testing::MakeTempDir("streams");
    out_path_ = dir + "/out", err_path_ = dir + "/err";
    std::fflush(nullptr);
    saved_out_ = dup(1), saved_err_ = dup(2);
    int o = open(out_path_.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    int e = open(err_path_.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    dup2(o, 1), dup2(e, 2);
    close(o), close(e);
  }
  ~RealStreams() { Restore(); }
  void Restore() {
    if (saved_out_ < 0) return;
    std::fflush(nullptr);
    dup2(saved_out_, 1), dup2(saved_err_, 2);
    close(saved_out_), close(saved_err_);
    saved_out_ = saved_err_ = -1;
  }
  std::string Out() { return testing::ReadTestFile(out_path_); }
  std::string Err() { return testing::ReadTestFile(err_path_); }

 private:
  std::string out_path_, err_path_;
  int saved_out_ = -1, saved_err_ = -1;
};

class ValveTest : public ::testing::Test {
 protected:
  std::shared_ptr<SafetyValve> Open() {
    return activateOutputSafetyValve([this](const std::string& m) { messages_.push_back(m); });
  }
  std::vector<std::string> messages_;
};

TEST_F(ValveTest, CapturesEveryProgramStreamAndLeavesDescriptorsAlone) {
  RealStreams real;
  auto valve = Open();
  ASSERT_TRUE(valve);
  std::printf("printf;");
  std::fputs("fputs-err;", stderr);
  std::cout << "cout;" << std::flush;
  std::cerr << "cerr;";
  output::Out("out;");
  output::Err("err;");
  output::ColourOut(output::Color::kCyan, "colour");
  output::ColourErr(output::Color::kRed, "red", true);
  // Descriptor 1 itself is left alone (children inherit it).
  ASSERT_EQ(write(1, "direct;", 7), 7);
  valve->Close();
  valve->Close();  // again: nothing
  std::printf("after;");
  real.Restore();

  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0],
            "kelt wrote to stdout/stderr directly during 'json' handling: "
            "printf;fputs-err;cout;cerr;out;err;colour\nred\n");
  EXPECT_EQ(real.Out(), "direct;after;");
  EXPECT_EQ(real.Err(), "");
}

TEST_F(ValveTest, MoreThanAPipeFullNeverBlocksAndNothingWrittenSaysNothing) {
  auto valve = Open();
  ASSERT_TRUE(valve);
  std::string big(1 << 20, 'x');
  output::Out(big);
  std::fwrite(big.data(), 1, big.size(), stdout);
  closeOpenSafetyValve();
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0].size(),
            std::string("kelt wrote to stdout/stderr directly during 'json' handling: ").size() +
                2 * big.size());

  messages_.clear();
  auto quiet = Open();
  closeOutputSafetyValve(quiet);
  closeOutputSafetyValve(nullptr);
  EXPECT_TRUE(messages_.empty());
}

TEST(Report, JsonErrorLine) {
  struct Case {
    std::string message, line;
  };
  const std::vector<Case> cases = {
      {"no results found", "{\"error\": \"no results found\"}\n"},
      {"package \"a\" not found", "{\"error\": \"package a not found\"}\n"},
      {"first\nsecond\n", "{\"error\": \"first second \"}\n"},
      {"C:\\path\ttab\x01", "{\"error\": \"C:\\\\path\\ttab\\u0001\"}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(JsonErrorLine(Error::New(c.message)), c.line);
}

TEST(Output, ColourRule) {
  EXPECT_TRUE(output::ColourWanted(nullptr, "xterm", true));
  EXPECT_TRUE(output::ColourWanted("", "xterm", true));
  EXPECT_TRUE(output::ColourWanted(nullptr, nullptr, true));
  EXPECT_FALSE(output::ColourWanted("1", "xterm", true));
  EXPECT_FALSE(output::ColourWanted(nullptr, "dumb", true));
  EXPECT_FALSE(output::ColourWanted(nullptr, "xterm", false));
}

// The scripts are generated from a tree; each shell present on the machine must accept its
// script, and hidden parts must be left out.
TEST(Completion, ScriptsParseInTheirShellsAndLeaveHiddenPartsOut) {
  Command root("app", "App");
  bool json = false, hidden = false;
  std::string file, secret;
  root.PersistentFlags().Bool(&json, "json", "", false, "JSON 'output'");
  root.PersistentFlags().String(&secret, "vnconf", "", "", "hidden").hidden = true;
  root.run = [](Command&, const Args&) { return Error(); };
  auto& install = root.Add(std::make_unique<Command>("install", "Install: it's done"));
  install.Flags().String(&file, "file", "f", "", "from \"recipe\" $HOME `x`");
  auto& log = root.Add(std::make_unique<Command>("log", "Logs"));
  log.Add(std::make_unique<Command>("export", "Export"));
  auto& priv = root.Add(std::make_unique<Command>("secretcmd", "Hidden"));
  priv.hidden = true;
  priv.Flags().Bool(&hidden, "zzz", "", false, "hidden too");
  // Execute adds the built-in help and completion commands.
  auto old = output::SetOutSink([](std::string_view) {});
  root.Execute({"--help"});
  output::SetOutSink(old);

  std::string dir = testing::MakeTempDir("completion");
  struct Shell {
    std::string name;
    std::vector<std::string> check;  // arguments before the script path
  };
  for (const Shell& sh :
       {Shell{"bash", {"-n"}}, Shell{"zsh", {"-n"}}, Shell{"fish", {"--no-execute"}}}) {
    SCOPED_TRACE(sh.name);
    std::string script = CompletionScript(root, sh.name);
    ASSERT_FALSE(script.empty());
    EXPECT_NE(script.find("install"), std::string::npos);
    EXPECT_NE(script.find("export"), std::string::npos);
    EXPECT_NE(script.find("completion"), std::string::npos);
    EXPECT_EQ(script.find("secretcmd"), std::string::npos);
    EXPECT_EQ(script.find("vnconf"), std::string::npos);
    EXPECT_EQ(script.find("zzz"), std::string::npos);
    std::string path = dir + "/" + sh.name;
    testing::WriteTestFile(path, script);
    proc::Cmd probe(sh.name, {"--version"});
    if (probe.Run(nullptr, nullptr)) continue;  // shell not installed
    std::vector<std::string> args = sh.check;
    args.push_back(path);
    proc::Cmd check(sh.name, args);
    std::string err;
    EXPECT_FALSE(check.Run(nullptr, &err)) << err;
  }
  EXPECT_EQ(CompletionScript(root, "powershell"), "");

  // The bash function completes the words of the command path typed so far.
  proc::Cmd bash("bash", {"-c", "source " + dir +
                                    "/bash; COMP_WORDS=(app --json log ''); "
                                    "COMP_CWORD=3; __app_complete; echo \"${COMPREPLY[*]}\"; "
                                    "COMP_WORDS=(app install -f x --); COMP_CWORD=4; "
                                    "__app_complete; echo \"${COMPREPLY[*]}\""});
  auto [pipe, perr] = bash.StdoutPipe();
  ASSERT_FALSE(perr);
  ASSERT_FALSE(bash.Start());
  auto [text, rerr] = pipe->ReadAll();
  EXPECT_FALSE(bash.Wait());
  EXPECT_EQ(text, "export --help -h --json\n--file --help --json\n");
}

// The pipes this process holds open: the signal channel's is the only kind these runs make,
// and other parts of the process (the logger's files, a test framework's) are not counted.
int OpenPipes() {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code lec;
    if (std::filesystem::read_symlink(e.path(), lec).string().rfind("pipe:", 0) == 0) ++n;
  }
  return n;
}

// Runs that each set up a cancel, are cancelled and end (one process may hold several: a
// server, these tests) share one signal pipe: nothing is left open per run, and each run's
// first signal is its own cancel.
TEST(CancelWatcher, EachRunCancelsOnceAndLeavesNoDescriptorBehind) {
  auto old_out = output::SetOutSink([](std::string_view) {});
  std::atomic<int> cancels{0};
  auto run = [&](int n) {
    createCancelChannel(
        [&] {
          cancels++;
          return Error();
        },
        false);
    ASSERT_EQ(raise(n % 2 ? SIGINT : SIGTERM), 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (cancels.load() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(cancels.load(), n);
    stopCancelChannel();
  };
  run(1);
  const int open = OpenPipes();
  for (int n = 2; n <= 10; ++n) run(n);
  EXPECT_EQ(OpenPipes(), open);
  // Given back: the default disposition, not a handler that writes into a pipe.
  struct sigaction sa {};
  ASSERT_EQ(sigaction(SIGTERM, nullptr, &sa), 0);
  EXPECT_EQ(sa.sa_handler, SIG_DFL);
  output::SetOutSink(old_out);
}

// In JSON mode standard output holds the result's one document: the cancel's line goes to
// standard error, even once the output valve has closed.
TEST(CancelWatcher, InJsonModeTheCancelIsSaidOnStandardError) {
  std::mutex mu;
  std::string out, err;
  auto old_out = output::SetOutSink([&](std::string_view s) {
    std::lock_guard<std::mutex> lock(mu);
    out += s;
  });
  auto old_err = output::SetErrSink([&](std::string_view s) {
    std::lock_guard<std::mutex> lock(mu);
    err += s;
  });
  std::atomic<int> cancels{0};
  createCancelChannel(
      [&] {
        cancels++;
        return Error();
      },
      true);
  ASSERT_EQ(raise(SIGTERM), 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (cancels.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stopCancelChannel();
  output::SetOutSink(old_out);
  output::SetErrSink(old_err);
  EXPECT_EQ(cancels.load(), 1);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "Cancelling... terminated\n");
}

}  // namespace
}  // namespace kelt::kelt_cli::cmd

namespace kelt::kelt_cli::cmd {
namespace {

// A closed pipe fails the write in this process instead of ending it, and leaves no trace in
// a program started without any signal settings of its own (as xdg-open is): SIGPIPE there
// is at its default, so a filter of that program ends as filters do.
TEST(ClosedPipe, FailsTheWriteHereAndIsAtItsDefaultInAStartedProgram) {
  struct sigaction saved;
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &saved), 0);
  signal(SIGPIPE, SIG_DFL);
  output::KeepRunningOnClosedPipe();

  int p[2];
  ASSERT_EQ(pipe(p), 0);
  close(p[0]);
  errno = 0;
  EXPECT_EQ(write(p[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(p[1]);

  // The child reports whether it ignores SIGPIPE, from its signal masks.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  const char* argv[] = {"sh", "-c", "grep '^SigIgn:' /proc/self/status", nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawnp(&pid, "sh", &fa, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  close(out[0]);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  sigaction(SIGPIPE, &saved, nullptr);
  ASSERT_EQ(text.rfind("SigIgn:", 0), 0u) << text;
  const unsigned long long ignored = std::stoull(text.substr(7), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << text;
}

// The first SIGINT or SIGTERM becomes one cancel; later ones neither cancel again nor end the
// process.
TEST(CancelWatcher, FirstSignalCancelsOnceAndLaterOnesAreHarmless) {
  std::atomic<int> cancels{0};
  std::mutex mu;
  std::string out;
  auto old_out = output::SetOutSink([&](std::string_view s) {
    std::lock_guard<std::mutex> lock(mu);
    out += s;
  });
  auto cancel = [&] {
    cancels++;
    return Error();
  };
  createCancelChannel(cancel, false);
  createCancelChannel([] { return Error::New("a second handler is never installed"); }, true);
  ASSERT_EQ(raise(SIGTERM), 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (cancels.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(raise(SIGINT), 0);
  ASSERT_EQ(raise(SIGTERM), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(cancels.load(), 1);
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(out, "Cancelling... terminated\n");
  }
  stopCancelChannel();
  output::SetOutSink(old_out);
}

}  // namespace
}  // namespace kelt::kelt_cli::cmd
