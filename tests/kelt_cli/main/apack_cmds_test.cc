// The apack commands and the commands that installed packages contribute, through the built
// program: installed packages whose descriptors declare functions, an executable (a small
// script that prints its arguments) and cli_contribution entries.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "kelt_runner.h"
#include "support/test_env.h"

namespace kelt::testing {
namespace {

class KeltApack : public ::testing::Test {
 protected:
  void SetUp() override { WriteKeltIni(); }

  // Installs package `id` `version` whose descriptor has the given cli_contribution object
  // (JSON body); its executable "tool" prints who it is and each argument in brackets, and
  // fails when one argument is "--fail".
  std::string Package(const std::string& id, const std::string& version,
                      const std::string& contributions = "") {
    std::string root = TestHome() + "/pkgs/" + id + "/" + version;
    WriteTestFile(root + "/bin/tool", "#!/bin/sh\necho \"tool of " + id +
                                          "\"\nfor a; do echo \"[$a]\"; [ \"$a\" = --fail ] && "
                                          "echo broken >&2 && exit 4; done\nexit 0\n");
    ::chmod((root + "/bin/tool").c_str(), 0755);
    std::string d = R"({"id":")" + id + R"(-apack","label":"Label )" + id +
                    R"(","description":"About )" + id + R"(","path":["bin"],)" +
                    R"("executable":{"tool:linux.x86_64":{"exe":"tool","args":["--fixed"]}},)" +
                    R"("function":{"hello":{"cmd":"$(tool) hello ${...name}","description":)" +
                    R"("Says hello"},"greet":{"cmd":"$(tool) greet ${name}"},)" +
                    R"("deploy":{"cmd":"$(tool) deploy ${...files}"},)" +
                    R"("fail":{"cmd":"$(tool) --fail"}})";
    if (!contributions.empty()) d += R"(,"cli_contribution":{)" + contributions + "}";
    WriteTestFile(root + "/apack.json", d + "}");
    locals_ += std::string(locals_.empty() ? "" : ",") + R"({"id":")" + id + R"(","version":")" +
               version + R"(","installerType":"archive","packageType":"tools","path":")" + root +
               "\"}";
    WriteTestFile(TestHome() + "/.varnel/kelt/local.json", "[" + locals_ + "]");
    return root;
  }

  static std::string Contribution(const std::string& name, const std::string& function,
                                  const std::string& description) {
    return "\"" + name + R"(":{"function":")" + function + R"(","description":")" + description +
           "\"}";
  }

  static KeltOptions In(const std::string& cwd) {
    KeltOptions o;
    o.cwd = cwd;
    return o;
  }

  std::string locals_;
};

TEST_F(KeltApack, ListShowsTheLocatedDescriptors) {
  std::string a1 = Package("a", "1.0.0");
  std::string a2 = Package("a", "1.5.0");
  std::string b = Package("b", "2.0.0");
  KeltResult r = RunKelt({"apack", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto block = [](const std::string& id, const std::string& v, const std::string& root) {
    return "package Id: " + id + "\npackage Version: " + v + "\n  apack id: " + id +
           "-apack\n  label: Label " + id + "\n  apackFileName: " + root +
           "/apack.json\n  functions:\n    deploy\n    fail\n    greet\n    hello\n      "
           "Description: Says hello\n";
  };
  EXPECT_EQ(r.out, block("a", "1.5.0", a2) + "\n" + block("b", "2.0.0", b));

  // Every installed version with --all, one array in JSON mode.
  r = RunKelt({"--json", "apack", "list", "--all"});
  ASSERT_EQ(r.status, 0) << r.err;
  json::Value doc;
  ASSERT_FALSE(json::Parse(r.out, doc)) << r.out;
  ASSERT_TRUE(doc.is_array());
  ASSERT_EQ(doc.size(), 3u) << r.out;
  EXPECT_EQ(r.out.substr(0, r.out.find("\"function\"")),
            "[\n {\n  \"packageId\": \"a\",\n  \"packageVersion\": \"1.0.0\",\n  \"apackId\": "
            "\"a-apack\",\n  \"label\": \"Label a\",\n  \"description\": \"About a\",\n  "
            "\"apackFileName\": \"" +
                a1 + "/apack.json\",\n  ");
  EXPECT_NE(r.out.find("\"hello\": {\n    \"cmd\": \"$(tool) hello ${...name}\",\n    "
                       "\"description\": \"Says hello\"\n   }\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(r.err, "");

  // Packages removed behind the tool's back drop out of the registry: none left is "[]".
  std::filesystem::remove_all(TestHome() + "/pkgs");
  r = RunKelt({"--json", "apack", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[]\n");
}

TEST_F(KeltApack, ExePrintsTheCommandLineOfTheExecutable) {
  std::string a = Package("a", "1.0.0");
  std::string b = Package("b", "1.0.0");
  KeltResult r = RunKelt({"apack", "exe", "a"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, a + "/bin/tool --fixed\n");
  r = RunKelt({"--json", "apack", "exe", "a", "-e", "tool"});
  EXPECT_EQ(r.out, "{\"exe\": \"" + a + "/bin/tool --fixed\"}\n");

  std::filesystem::remove(b + "/bin/tool");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"apack", "exe"}, "please provide exactly one packageId"},
      {{"apack", "exe", "a", "b"}, "please provide exactly one packageId"},
      {{"apack", "exe", "zzz"}, "apack for zzz package not found"},
      {{"apack", "exe", "a", "-e", "other"}, "executable for other not found"},
      {{"apack", "exe", "b"}, "Could not find executable file: tool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    r = RunKelt(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "{\"error\": \"" + c.error + "\"}\n");
  }
}

TEST_F(KeltApack, RunPassesEachValueAsItsOwnArgument) {
  Package("a", "1.0.0");
  // A repeated name is a list in the order given; a value keeps everything after the first
  // "="; no value is seen by a shell.
  KeltResult r = RunKelt({"apack", "run", "a", "-f", "hello", "-a", "name=one", "-a", "name=two=2",
                          "-a", "name=$(touch pwned); `touch pwned2` *"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "tool of a\n[--fixed]\n[hello]\n[one]\n[two=2]\n[$(touch pwned); `touch pwned2` *]\n");
  EXPECT_FALSE(std::filesystem::exists(TestHome() + "/pwned"));
  EXPECT_FALSE(std::filesystem::exists(TestHome() + "/pwned2"));

  r = RunKelt({"--json", "apack", "run", "a", "-f", "greet", "-a", "name=\"q\" and more"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"line\": \"tool of a\"}\n{\"line\": \"[--fixed]\"}\n{\"line\": \"[greet]\"}\n"
            "{\"line\": \"[\\\"q\\\" and more]\"}\n");
  r = RunKelt({"apack", "run", "-s", "a", "-f", "hello"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");

  // Nothing runs after an argument without "="; a failing function is an error.
  r = RunKelt({"apack", "run", "a", "-f", "hello", "-a", "name=x", "-a", "bare"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "\nError:\ninvalid argument format: bare (expected arg=value)\n");
  r = RunKelt({"apack", "run", "a", "-f", "fail"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("[--fail]\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err,
            "\nError:\nfunction fail of package a/1.0.0 failed: exit status 4\nthe end of its "
            "standard error:\nbroken\nthe whole capture is in " +
                TestHome() + "/.varnel/logs/kelt/kelt.log\n");
  r = RunKelt({"apack", "run", "a"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: required flag(s) \"func\" not set\n", 0), 0u) << r.err;
}

TEST_F(KeltApack, ContributedCommandsAndAmbiguousNames) {
  std::string a = Package("a", "1.0.0",
                          Contribution("flash", "deploy", "flash a board") + "," +
                              Contribution("onlya", "deploy", "only in a") + "," +
                              Contribution("broken", "fail", "always fails") + "," +
                              Contribution("install", "deploy", "not the real install"));
  std::string b = Package("b", "2.0.0", Contribution("flash", "deploy", "flash b board"));
  const std::string ambiguous = "kelt flash was ambiguously defined by [a/1.0.0 b/2.0.0]";
  const std::string hint =
      "Define your preferred package in the <kelt.tool-path> key in an *.vnconf file and use "
      "<kelt flash --vnconf cmd.vnconf>";

  KeltResult r = RunKelt({"--help"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  onlya       KELT Extension: only in a\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  flash       [Ambiguous] " + ambiguous + "\n"), std::string::npos);
  EXPECT_NE(r.out.find("  install     Install package(s)\n"), std::string::npos);
  EXPECT_EQ(r.out.find("not the real install"), std::string::npos);
  EXPECT_NE(r.out.find("\n\nKELT extensions flags:\n  --kelt-verbose     enables the KELT "
                       "verbose mode when launching an extensible command.\n"),
            std::string::npos);
  EXPECT_EQ(r.out.substr(r.out.find("\nAmbiguous Commands:\n")),
            "\nAmbiguous Commands:\n  " + ambiguous + "\n  " + hint + "\n");

  // An ambiguous name fails with 255.
  r = RunKelt({"flash", "x"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "Error: command " + ambiguous + "\n" + hint + "\n");

  // The pseudo-flags are taken out; only --kelt-verbose shows the function's lines.
  std::string proj = MakeTempDir("proj");
  WriteTestFile(proj + "/cmd.vnconf", "[kelt]\ntool-path = \"" + b + "\"\n");
  const std::string aConf = MakeTempDir("other") + "/a.vnconf";
  WriteTestFile(aConf, "[kelt]\ntool-path = \"" + a + "\"\n");
  struct Case {
    std::vector<std::string> args;
    std::string cwd;
    int status;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"onlya", "x"}, "", 0, ""},
      {{"onlya", "--kelt-verbose", "--vnconf", aConf, "last"},
       "",
       0,
       "tool of a\n[--fixed]\n[deploy]\n[last]\n"},
      {{"--json", "onlya", "y", "--kelt-verbose", "--vnconf"},
       "",
       0,
       "tool of a\n[--fixed]\n[deploy]\n[y]\n[--vnconf]\n"},
      {{"onlya", "--kelt-verbose", "two words", "$(touch pwned)"},
       "",
       0,
       "tool of a\n[--fixed]\n[deploy]\n[two words]\n[$(touch pwned)]\n"},
      // The project's .vnconf picks the contributor.
      {{"flash", "--kelt-verbose", "z"}, proj, 0, "tool of b\n[--fixed]\n[deploy]\n[z]\n"},
      {{"flash", "--kelt-verbose", "--vnconf", proj + "/cmd.vnconf"},
       "",
       0,
       "tool of b\n[--fixed]\n[deploy]\n"},
      {{"flash", "--ignore-vnconf"}, proj, 255, "Error: command " + ambiguous + "\n" + hint + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    r = RunKelt(c.args, In(c.cwd));
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  EXPECT_FALSE(std::filesystem::exists(TestHome() + "/pwned"));

  // A project file that is not there is the error, not the contributed command's own flags.
  const std::string missing = proj + "/missing.vnconf";
  for (bool json : {false, true}) {
    std::vector<std::string> args = {"onlya", "--kelt-verbose", "--vnconf", missing};
    if (json) args.insert(args.begin(), "--json");
    r = RunKelt(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(missing), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("unknown flag"), std::string::npos) << r.err;
  }

  // A failing function: its error in red on standard output, status 255.
  r = RunKelt({"broken"});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.out.find("function fail of package a/1.0.0 failed: exit status 4\nthe end of its "
                       "standard error:\nbroken\nthe whole capture is in "),
            std::string::npos)
      << r.out;
  // A built-in command keeps its name.
  r = RunKelt({"install", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("Install packages(s) by id or recipe by path", 0), 0u) << r.out;
  r = RunKelt({"nosuch"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: unknown command \"nosuch\" for \"kelt\"\n", 0), 0u) << r.err;
}

// A function whose program fails is named with its package and how it ended, followed by the
// last lines of what it wrote on standard error, through `apack run` and through a command
// the package contributes.
TEST_F(KeltApack, FailedFunctionNamesPackageFunctionAndEndOfStandardError) {
  std::string root = TestHome() + "/pkgs/noisy/2.1.0";
  // Twenty numbered lines on standard error, then the end the argument asks for.
  WriteTestFile(root + "/bin/noisy",
                "#!/bin/sh\necho starting\n[ \"$1\" = quiet ] && exit 5\ni=1\nwhile [ $i -le 20 ]; "
                "do echo \"problem $i\" >&2; i=$((i+1)); done\ncase \"$1\" in\n  exit3) exit 3 ;;\n"
                "  killed) kill -9 $$ ;;\nesac\n");
  ::chmod((root + "/bin/noisy").c_str(), 0755);
  WriteTestFile(root + "/apack.json",
                R"({"id":"noisy-apack","path":["bin"],)"
                R"("executable":{"noisy:linux.x86_64":{"exe":"noisy"}},)"
                R"("function":{"build":{"cmd":"$(noisy) exit3"},"crash":{"cmd":"$(noisy) killed"},)"
                R"("mute":{"cmd":"$(noisy) quiet"}},)"
                R"("cli_contribution":{"noisy-build":{"function":"build","description":"b"}}})");
  WriteTestFile(TestHome() + "/.varnel/kelt/local.json",
                R"([{"id":"noisy","version":"2.1.0","installerType":"archive",)"
                R"("packageType":"tools","path":")" +
                    root + "\"}]");
  std::string lastTen;
  for (int i = 11; i <= 20; i++) lastTen += "problem " + std::to_string(i) + "\n";
  // The log holds what the function printed, which the message says.
  const std::string logNote =
      "the whole capture is in " + TestHome() + "/.varnel/logs/kelt/kelt.log\n";
  const std::string tail = "\nthe end of its standard error:\n" + lastTen + logNote;

  struct Case {
    std::string function, ending;
  };
  const std::vector<Case> cases = {
      {"build", "exit status 3" + tail},
      {"crash", "signal: killed" + tail},
      // Nothing on standard error: the end alone.
      {"mute", "exit status 5\n" + logNote},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    KeltResult r = RunKelt({"apack", "run", "noisy", "-f", c.function});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("starting\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err,
              "\nError:\nfunction " + c.function + " of package noisy/2.1.0 failed: " + c.ending);
  }

  // JSON mode: the same text in the one error line, whose line breaks are blanks.
  KeltResult r = RunKelt({"--json", "apack", "run", "noisy", "-f", "build"});
  EXPECT_EQ(r.status, 1);
  json::Value doc;
  ASSERT_FALSE(json::Parse(r.err, doc)) << r.err;
  std::string flat = "function build of package noisy/2.1.0 failed: exit status 3" + tail;
  flat.pop_back();
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  EXPECT_EQ(doc["error"].get<std::string>(), flat);

  // A contributed command names the function it runs.
  r = RunKelt({"noisy-build"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "function build of package noisy/2.1.0 failed: exit status 3" + tail);
}

// Contributed commands are looked for only when some descriptor contributes one: without,
// the start-up does no locate at all (here a locate would fail on the two .vnconf files of
// the working folder, and say so in the log).
TEST_F(KeltApack, NoLocateAtStartWhenNothingIsContributed) {
  Package("plain", "1.0.0");
  std::string proj = MakeTempDir("proj");
  WriteTestFile(proj + "/a.vnconf", "");
  WriteTestFile(proj + "/b.vnconf", "");
  const std::string log = TestHome() + "/.varnel/logs/kelt/kelt.log";
  const std::string failed = "ERROR  ERROR: prepare apack commands: error locating apacks: ";
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"--version"}, {"--json", "settings"}}) {
    KeltResult r = RunKelt(args, In(proj));
    EXPECT_EQ(r.status, 0) << r.err;
  }
  EXPECT_EQ(ReadTestFile(log).find(failed), std::string::npos);

  // A package that contributes a command: the registry is built again, as an install does.
  Package("extra", "1.0.0", Contribution("extra", "hello", "says hello"));
  std::filesystem::remove(TestHome() + "/.varnel/kelt/apack_registry.json");
  KeltResult r = RunKelt({"--version"}, In(proj));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(ReadTestFile(log).find(failed + "error locating packages: issues searching current "
                                            "directory for .vnconf"),
            std::string::npos);
}

}  // namespace
}  // namespace kelt::testing
