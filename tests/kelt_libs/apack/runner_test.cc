#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <tuple>

#include "apack_test_support.h"

namespace kelt::kelt_libs::apack {
namespace {

using kelt::testing::MakeTempDir;
using kelt::testing::WriteTestFile;
using testing::ApackFixture;
using Lines = std::vector<std::string>;

class ApackRunner : public ApackFixture {
 protected:
  // Loads a child descriptor with the given functions from a fresh folder.
  ApackStruct Load(const std::string& functions, const std::string& extra = "") {
    dir_ = MakeTempDir("pkg");
    auto [apack, err] = loadApack(WriteDescriptor(dir_, ChildDescriptor(functions, extra)), "", "");
    EXPECT_FALSE(err) << err.Message();
    return apack;
  }
  std::string dir_;
};

TEST_F(ApackRunner, DeliversOutputLineByLineOnBothStreams) {
  ApackStruct apack =
      Load(R"("talk":{"cmd":"$(child) out a nl crlf c nbsp x y out \"  \" err e1 err e2 raw b"})");
  Apack runner;
  Lines seen;
  ApackParams params;
  params.Consumer = [&](const std::string& line) { seen.push_back(line); };
  auto [res, err] = runner.RunApackFunc(apack, "talk", &params);
  ASSERT_FALSE(err) << err.Message();
  // CR LF ends one line, an empty line is skipped, a non-breaking space is no line end.
  EXPECT_EQ(res.Stdout, "a\nc\nx\xC2\xA0y\n  \nb\n");
  EXPECT_EQ(res.Stderr, "e1\ne2\n");
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (Lines{"  ", "a", "b", "c", "e1", "e2", "x\xC2\xA0y"}));
}

TEST_F(ApackRunner, FailedChildStillGivesItsOutput) {
  struct Case {
    const char* cmd;
    std::string out, err;
  } cases[] = {
      {"$(child) out partial err oops exit 3", "partial\n", "exit status 3"},
      {"$(child) exit 0", "", ""},
  };
  for (const auto& c : cases) {
    ApackStruct apack = Load(std::string(R"("f":{"cmd":")") + c.cmd + "\"}");
    Apack runner;
    auto [res, err] = runner.RunApackFunc(apack, "f", nullptr);
    EXPECT_EQ(err.Message(), c.err) << c.cmd;
    EXPECT_EQ(res.Stdout, c.out) << c.cmd;
  }
}

TEST_F(ApackRunner, ConsumerCallsNeverOverlap) {
  std::string lines;
  for (int i = 0; i < 200; ++i)
    lines += " out o" + std::to_string(i) + " err e" + std::to_string(i);
  ApackStruct apack = Load(R"("many":{"cmd":"$(child))" + lines + "\"}");
  std::atomic<int> inside{0};
  std::atomic<int> calls{0};
  std::atomic<bool> overlapped{false};
  ApackParams params;
  params.Consumer = [&](const std::string&) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    calls.fetch_add(1);
    std::this_thread::yield();
    inside.fetch_sub(1);
  };
  // Two runners at once, each with two reader tasks: four tasks share one lock.
  auto run = [&] {
    Apack runner;
    ApackParams own = params;
    auto [res, err] = runner.RunApackFunc(apack, "many", &own);
    EXPECT_FALSE(err) << err.Message();
  };
  std::thread a(run), b(run);
  a.join();
  b.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(calls, 800);
}

TEST_F(ApackRunner, LinesUpToTheLimitAndBeyond) {
  ApackStruct apack = Load(R"("fits":{"cmd":"$(child) big 16777215"},)"
                           R"("over":{"cmd":"$(child) out before big 16777216 out after err e"})");
  Apack runner;
  auto [fits, err1] = runner.RunApackFunc(apack, "fits", nullptr);
  ASSERT_FALSE(err1);
  // A function's capture keeps the end of such a line, and says how much went.
  EXPECT_EQ(fits.Stdout, "… 16.5 MB not kept …\n" + std::string(kKeptOutputEnd - 1, 'x') + "\n");
  // A function's output is bounded and nobody's answer: a longer line reaches the consumer
  // in pieces and the run goes on to its end.
  std::vector<size_t> sizes;
  ApackParams params;
  params.Consumer = [&](const std::string& line) {
    if (line != "e") sizes.push_back(line.size());
  };
  auto [cut, err2] = runner.RunApackFunc(apack, "over", &params);
  ASSERT_FALSE(err2) << err2.Message();
  EXPECT_EQ(sizes, (std::vector<size_t>{6, 16777216, 5}));
  // The capture keeps whole lines at its end: the piece goes with what was not kept.
  EXPECT_EQ(cut.Stdout, "before\n… 16.8 MB not kept …\nafter\n");
  EXPECT_EQ(cut.Stderr, "e\n");

  // An engine's answer is read whole: the over-long line ends that stream's capture and fails
  // the run (what was read is no answer); the child is not blocked and the other stream is
  // complete.
  ApackExecutableData pe;
  pe.Path = dir_ + "/bin/child";
  pe.Args = {"out", "before", "big", "16777216", "out", "after", "err", "e"};
  auto [over, err3] = runner.executeProgramUntilFinished(pe, nullptr, nullptr, true);
  EXPECT_EQ(err3.Message(), "standard output of " + dir_ +
                                "/bin/child has a line longer than 16777216 bytes: "
                                "bufio.Scanner: token too long");
  EXPECT_EQ(over.Stdout, "before\n");
  EXPECT_EQ(over.Stderr, "e\n");
  EXPECT_NE(Logged().find("apack stdout scanner error: bufio.Scanner: token too long (captured 7 "
                          "bytes so far)"),
            std::string::npos);
}

TEST_F(ApackRunner, CancelInterruptsTheCurrentChild) {
  ApackStruct apack = Load(R"("trapped":{"cmd":"$(child) trap out ready sleep 60000"},)"
                           R"("plain":{"cmd":"$(child) out ready sleep 60000"})");
  Apack runner;
  EXPECT_FALSE(runner.Cancel());  // nothing started yet
  ApackParams params;
  params.Consumer = [&](const std::string& line) {
    if (line == "ready") {
      EXPECT_FALSE(runner.Cancel());
    }
  };
  auto [trapped, err1] = runner.RunApackFunc(apack, "trapped", &params);
  EXPECT_FALSE(err1) << err1.Message();
  EXPECT_EQ(trapped.Stdout, "ready\ncaught SIGINT\n");
  auto [plain, err2] = runner.RunApackFunc(apack, "plain", &params);
  EXPECT_EQ(err2.Message(), "signal: interrupt");
  // The child has been reaped: no signal goes to its (reusable) process id.
  EXPECT_EQ(runner.Cancel().Message(), "os: process already finished");
}

// Whether the process `pid` has ended (gone, or a zombie nobody has reaped yet).
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (text.empty()) return true;
  size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}
bool EndsWithin(pid_t pid, std::chrono::seconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < until;) {
    if (Ended(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Ended(pid);
}

// Shell functions: a cancel stops the function's whole process group, and a run ends when
// its child has ended, taking whatever the child left running with it.
class ApackShellRunner : public ApackRunner {
 protected:
  void SetUp() override {
    ApackRunner::SetUp();
    saved_grace_ = cancelGracePeriod;
    cancelGracePeriod = std::chrono::milliseconds(200);
    apack_ = Load(R"("script":{"cmd":"$(sh) ${script} ${pidfile}"})",
                  R"(,"executable":{"sh:linux.x86_64":{"exe":"sh"}})");
    std::filesystem::create_symlink("/bin/sh", dir_ + "/bin/sh");
    WriteTestFile(dir_ + "/background.sh", "sleep 30 & echo $! > \"$1\"\necho done\n");
    WriteTestFile(dir_ + "/grandchild.sh",
                  "sleep 30 >/dev/null 2>&1 & echo $! > \"$1\"\necho ready\nwait\n");
    WriteTestFile(dir_ + "/deaf.sh", "trap '' INT\necho $$ > \"$1\"\necho ready\nsleep 30\n");
  }
  void TearDown() override {
    cancelGracePeriod = saved_grace_;
    ApackRunner::TearDown();
  }
  struct Run {
    ApackExecutionResults res;
    Error err;
    pid_t left = -1;  // the pid the script wrote
  };
  Run RunScript(const std::string& name, bool cancelWhenReady) {
    Apack runner;
    ApackParams params;
    params.ArgsMap["script"] = dir_ + "/" + name + ".sh";
    params.ArgsMap["pidfile"] = dir_ + "/" + name + ".pid";
    params.Consumer = [&](const std::string& line) {
      if (cancelWhenReady && line == "ready") {
        EXPECT_FALSE(runner.Cancel());
      }
    };
    Run r;
    std::tie(r.res, r.err) = runner.RunApackFunc(apack_, "script", &params);
    r.left = std::stoi(kelt::testing::ReadTestFile(dir_ + "/" + name + ".pid"));
    return r;
  }
  ApackStruct apack_;
  std::chrono::milliseconds saved_grace_{};
};

TEST_F(ApackShellRunner, ARunDoesNotWaitForWhatItsChildLeftRunning) {
  Run r = RunScript("background", false);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.res.Stdout, "done\n");
  // It held the pipes when the child ended; it goes with the run, as nothing the run started
  // may outlive it.
  EXPECT_TRUE(EndsWithin(r.left, std::chrono::seconds(10)));
  if (!Ended(r.left)) ::kill(r.left, SIGKILL);
}

TEST_F(ApackShellRunner, CancelStopsGrandchildrenAndChildrenThatIgnoreInterrupts) {
  struct Case {
    const char* script;
    const char* err;
  } cases[] = {
      // The shell ends on the interrupt; its background child (which ignores SIGINT, as
      // shells make it) goes with the group.
      {"grandchild", "signal: interrupt"},
      // Ignores SIGINT altogether: killed after the grace period.
      {"deaf", "signal: killed"},
  };
  for (const auto& c : cases) {
    Run r = RunScript(c.script, true);
    EXPECT_EQ(r.res.Stdout, "ready\n") << c.script;
    EXPECT_TRUE(EndsWithin(r.left, std::chrono::seconds(10))) << c.script;
    if (!Ended(r.left)) ::kill(r.left, SIGKILL);
  }
}

// Cancel from another task while runs start and end (ThreadSanitizer watches the child's
// process id and the current command).
TEST_F(ApackRunner, CancelFromAnotherTaskWhileRunsStartAndEnd) {
  ApackStruct apack = Load(R"("quick":{"cmd":"$(child) out x"})");
  Apack runner;
  std::atomic<bool> stop{false};
  std::thread canceller([&] {
    while (!stop.load()) {
      (void)runner.Cancel();
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 20; ++i) {
    auto [res, err] = runner.RunApackFunc(apack, "quick", nullptr);
    if (err) {
      EXPECT_TRUE(err.Message() == "signal: interrupt" || err.Message() == "signal: killed")
          << err.Message();
    }
  }
  stop = true;
  canceller.join();
}

// A parameter value that looks like a predefined executable is passed on as it is; only the
// template's own words are replaced.
TEST_F(ApackRunner, ParameterValuesAreNeverReplacedByExecutables) {
  auto saved = util::executablePathFn;
  util::executablePathFn = [] { return std::pair<std::string, Error>{"/opt/kelt/kelt", Error()}; };
  ApackStruct apack = Load(R"j("dump":{"cmd":"$(child) argv $(kelt) ${value} ${...list}"})j");
  Apack runner;
  ApackParams params;
  params.ArgsMap["value"] = "$(kelt)";
  params.ArgsMap["list"] = json::Value::array({"$(python)", "$(java)"});
  auto [res, err] = runner.RunApackFunc(apack, "dump", &params);
  util::executablePathFn = saved;
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(res.Stdout, "[argv]\n[/opt/kelt/kelt]\n[$(kelt)]\n[$(python)]\n[$(java)]\n");
}

TEST_F(ApackRunner, CancelOfAChildThatNeverStarted) {
  std::string dir = MakeTempDir("nostart");
  WriteTestFile(dir + "/bin/plainfile", "not a program");
  auto [apack, err] =
      loadApack(WriteDescriptor(dir, R"({"path":["bin"],"executable":{"p":{"exe":"plainfile"}},)"
                                     R"j("function":{"f":{"cmd":"$(p)"}}})j"),
                "", "");
  ASSERT_FALSE(err);
  Apack runner;
  auto [res, run_err] = runner.RunApackFunc(apack, "f", nullptr);
  EXPECT_TRUE(run_err);
  EXPECT_EQ(runner.Cancel().Message(), "cancel process not found");
}

TEST_F(ApackRunner, ChildGetsArgumentsEnvironmentAndFolder) {
  ApackStruct apack = Load(
      R"("dump":{"cmd":"$(child) argv cwd env EXTRA env LD_LIBRARY_PATH out ${apack.directory} )"
      R"([--name ${name}] ${...files}"})");
  apack.Executable["child:linux.x86_64"].Lib = {"lib"};
  Apack runner;
  ApackParams params;
  params.ArgsMap["name"] = "a \"b\" c";
  params.ArgsMap["files"] = json::Value::array({"x y", "z"});
  params.EnvVars = {"EXTRA=1", "EXTRA=2"};
  auto [res, err] = runner.RunApackFunc(apack, "dump", &params);
  ASSERT_FALSE(err) << err.Message();
  std::string bin = dir_ + "/bin";
  std::string want_args = "[argv]\n[cwd]\n[env]\n[EXTRA]\n[env]\n[LD_LIBRARY_PATH]\n[out]\n[" +
                          dir_ + "]\n[--name]\n[a \"b\" c]\n[x y]\n[z]\n";
  ASSERT_EQ(res.Stdout.substr(0, want_args.size()), want_args);
  Lines rest;
  std::string tail = res.Stdout.substr(want_args.size());
  for (size_t at = 0; at < tail.size();) {
    size_t nl = tail.find('\n', at);
    rest.push_back(tail.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_EQ(rest.size(), 4u);
  EXPECT_EQ(rest[0], bin);
  EXPECT_EQ(rest[1], "EXTRA=2");  // the last occurrence wins
  EXPECT_TRUE(rest[2].size() >= bin.size() + 4 &&
              rest[2].compare(rest[2].size() - bin.size() - 4, std::string::npos, bin + "/lib") ==
                  0)
      << rest[2];
  EXPECT_EQ(rest[3], dir_);
  EXPECT_EQ(params.ArgsMap.at("apack.directory"), dir_);
}

TEST_F(ApackRunner, InterpretersComeFromTheRegistryOrTheDescriptor) {
  std::string provider = MakeTempDir("python");
  WriteDescriptor(provider, R"({"id":"python","path":["bin"],)"
                            R"("executable":{"python:linux.x86_64":{"exe":"child"}}})");
  auto saved = util::executablePathFn;
  util::executablePathFn = [] { return std::pair<std::string, Error>{"/opt/kelt/kelt", Error()}; };
  ApackStruct caller =
      Load(R"j("run":{"cmd":"$(python) cwd out $(python) out $(kelt) out $(other)"},)j"
           R"("bare":{"cmd":"$(python) cwd"})");
  Apack runner;
  EXPECT_EQ(runner.RunApackFunc(caller, "bare", nullptr).second.Message(),
            "Apack not found for python; function $(python) cwd");
  // Of several providers the one of the first package id is taken.
  std::string later = MakeTempDir("python2");
  WriteDescriptor(later, R"({"id":"python","path":["bin"],)"
                         R"("executable":{"python:linux.x86_64":{"exe":"child"}}})");
  auto [registry, reg_err] = runner.CreateApackRegistry(
      {{"zpy", {{"zpy", "1", later, "tools"}}}, {"py", {{"py", "3", provider, "tools"}}}});
  ASSERT_FALSE(reg_err) << reg_err.Message();
  auto [res, err] = runner.RunApackFunc(caller, "run", nullptr);
  util::executablePathFn = saved;
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(res.Stdout, dir_ + "\n" + provider + "/bin/child\n/opt/kelt/kelt\n$(other)\n");

  // A descriptor that declares the interpreter for this platform uses its own entry.
  ApackStruct own = Load(R"("run":{"cmd":"$(python) cwd"})",
                         R"(,"executable":{"python:linux.x86_64":{"exe":"child"}})");
  Apack fresh;
  auto [own_res, own_err] = fresh.RunApackFunc(own, "run", nullptr);
  ASSERT_FALSE(own_err) << own_err.Message();
  EXPECT_EQ(own_res.Stdout, dir_ + "\n");
  EXPECT_EQ(fresh.RunApackFunc(own, "missing", nullptr).second.Message(),
            "function not found for: missing");
  ApackStruct java = Load(R"j("run":{"cmd":"$(child) out $(java)"})j");
  EXPECT_EQ(fresh.RunApackFunc(java, "run", nullptr).second.Message(),
            "error substitute predefined apack executables for $(child) out $(java): Apack not "
            "found for java");
}

TEST_F(ApackRunner, FunctionsThatCannotRun) {
  ApackStruct apack = Load(R"("empty":{"description":"no command"})");
  Apack runner;
  for (const char* fn : {"empty", "absent"}) {
    auto [res, err] = runner.RunApackFunc(apack, fn, nullptr);
    EXPECT_EQ(err.Message(), std::string("function not found for: ") + fn);
  }
  EXPECT_EQ(runner.RunApack(dir_ + "/apack.JSON", "f", nullptr).second.Message(),
            "loadApack: " + dir_ + "/apack.JSON does not exist or does not have .json extension");
  EXPECT_FALSE(runner.CurrentCmd());  // nothing was prepared
}

TEST_F(ApackRunner, EngineDescriptorIsReadOncePerInstall) {
  std::string p2 = KeltDir() + "/engines/p2";
  WriteDescriptor(p2, ChildDescriptor(R"("list":{"cmd":"$(child) out v1"})"), "test_apack.json");
  Apack runner;
  EXPECT_EQ(runner.RunEngine("p2", "list", nullptr).first.Stdout, "v1\n");
  WriteDescriptor(p2, ChildDescriptor(R"("list":{"cmd":"$(child) out v2"})"), "test_apack.json");
  Apack other;
  EXPECT_EQ(other.RunEngine("p2", "list", nullptr).first.Stdout, "v1\n");
  ForgetEngineApack("p2");  // what a reinstall of the engine does
  EXPECT_EQ(other.RunEngine("p2", "list", nullptr).first.Stdout, "v2\n");

  EXPECT_EQ(runner.RunEngine("nope", "list", nullptr).second.Message(), "unknown engine: nope");
  std::string git = KeltDir() + "/engines/gitengine";
  WriteDescriptor(git, "{", "git_engine.json");
  EXPECT_TRUE(runner.RunEngine("gitengine", "list", nullptr).second);
  WriteDescriptor(git, ChildDescriptor(R"("list":{"cmd":"$(child) out git"})"), "git_engine.json");
  EXPECT_EQ(runner.RunEngine("gitengine", "list", nullptr).first.Stdout, "git\n");
}

TEST_F(ApackRunner, ContributedCommands) {
  ApackStruct apack =
      Load(R"("dep":{"cmd":"$(child) argv [--vnconf ${file}] [--target ${target}] ${...files}"},)"
           R"("dir":{"cmd":"$(child) argv ${apack.directory}"})",
           R"(,"cli_contribution":{"deploy":{"function":"dep"},"where":{"function":"dir"},)"
           R"("broken":{"function":"nothing"}})");
  Apack runner;
  ApackParams params;
  params.ArgsString = {"--target", "b1", "a.c"};
  params.VnConf = "/p/.vnconf";
  Lines seen;
  params.Consumer = [&](const std::string& line) { seen.push_back(line); };
  auto [res, err] = runner.RunCliFunc("deploy", apack, params);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(res.Stdout, "[argv]\n[--vnconf]\n[/p/.vnconf]\n[--target]\n[b1]\n[a.c]\n");
  EXPECT_EQ(seen.size(), 6u);
  // The descriptor folder is no parameter of contributed commands.
  EXPECT_EQ(runner.RunCliFunc("where", apack, params).first.Stdout, "[argv]\n");
  EXPECT_EQ(runner.RunCliFunc("nope", apack, params).second.Message(),
            "Cli function nope not found");
  EXPECT_EQ(runner.RunCliFunc("broken", apack, params).second.Message(),
            "function not found for: nothing");
}

}  // namespace
}  // namespace kelt::kelt_libs::apack
