// The built program as a user runs it: exit statuses, what goes to which stream, help,
// completion scripts, JSON error lines, cancel on signals and the crash report.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "base/process.h"
#include "kelt_runner.h"
#include "support/test_env.h"

namespace kelt::testing {
namespace {

class KeltStartup : public ::testing::Test {
 protected:
  void SetUp() override { WriteKeltIni(); }
};

TEST_F(KeltStartup, VersionAndBareRunPrintPlainTextAndSucceed) {
  KeltResult r = RunKelt({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("KELT version: ", 0), 0u) << r.out;
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(r.err, "");

  // No arguments: the root help, no colour codes on a pipe even with a colour terminal.
  r = RunKelt({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("CLI interface to Varnel Package Manager.\n\nUsage:\n  kelt [flags]\n", 0),
            0u)
      << r.out;
  EXPECT_NE(r.out.find("Available Commands:"), std::string::npos);
  EXPECT_NE(r.out.find("\n  install     Install package(s)\n"), std::string::npos);
  EXPECT_EQ(r.out.find("running"), std::string::npos);      // hidden command
  EXPECT_EQ(r.out.find("--benchmark"), std::string::npos);  // hidden flag
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(r.err, "");

  // A command's own flag shadows the root's --version.
  r = RunKelt({"install", "--version", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("KELT version"), std::string::npos);
}

TEST_F(KeltStartup, ParseErrorsGoToStandardErrorWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string err_prefix;
  };
  const std::vector<Case> cases = {
      {{"nosuch"},
       "Error: unknown command \"nosuch\" for \"kelt\"\nRun 'kelt --help' for usage.\n"},
      {{"list", "--nosuch"}, "Error: unknown flag: --nosuch\nUsage:\n  kelt list [id id ...]"},
      {{"postinstall"}, "Error: accepts 1 arg(s), received 0\nUsage:\n"},
      {{"preuninstall", "a", "b"}, "Error: accepts 1 arg(s), received 2\n"},
      {{"locate", "--vnconf", "x.vnconf", "--ignore-vnconf"},
       "Error: if any flags in the group [vnconf ignore-vnconf] are set none of the others can "
       "be; [ignore-vnconf vnconf] were all set\n"},
      {{"download", "out"}, "Error: required flag(s) \"package\" not set\n"},
      {{"log", "export"}, "Error: required flag(s) \"directory\" not set\n"},
      // A mistyped subcommand of a group fails as one of the root does.
      {{"settings", "rest"},
       "Error: unknown command \"rest\" for \"kelt settings\"\n"
       "Run 'kelt settings --help' for usage.\n"},
      {{"log", "exprot"},
       "Error: unknown command \"exprot\" for \"kelt log\"\nRun 'kelt log --help' for usage.\n"},
      {{"auth", "statsu"},
       "Error: unknown command \"statsu\" for \"kelt auth\"\nRun 'kelt auth --help' for usage.\n"},
      {{"--json", "apack", "lst"}, "Error: unknown command \"lst\" for \"kelt apack\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    KeltResult r = RunKelt(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(c.err_prefix, 0), 0u) << r.err;
  }
}

TEST_F(KeltStartup, AGroupAskedForHelpOrGivenNothingSucceeds) {
  struct Case {
    std::vector<std::string> args;
    std::string out_part;  // empty: no output
  };
  const std::vector<Case> cases = {
      {{"settings", "--help"}, "Usage:\n  kelt settings"},
      {{"settings", "rest", "--help"}, "Usage:\n  kelt settings"},
      {{"settings"}, ""},  // its run does nothing
      {{"log"}, "Usage:\n  kelt log"},
      {{"auth"}, "Usage:\n  kelt auth"},
      {{"auth", "status", "extra"}, ""},  // a leaf ignores extra words
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    KeltResult r = RunKelt(c.args);
    if (c.args.back() == "extra") {
      EXPECT_EQ(r.err.find("unknown command"), std::string::npos) << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    if (c.out_part.empty()) {
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_NE(r.out.find(c.out_part), std::string::npos) << r.out;
    }
  }
}

TEST_F(KeltStartup, JsonErrorLineWhereverTheFlagStands) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--json", "uninstall"}, {"uninstall", "--json"}, {"uninstall", "--json=true"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    KeltResult r = RunKelt(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "{\"error\": \"id missed\"}\n");
  }
  // Text mode: the red report, plain on a pipe.
  KeltResult r = RunKelt({"uninstall"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "\nError:\nid missed\n");
  // After "--" every word is an argument, even one that looks like a flag.
  r = RunKelt({"--json", "uninstall", "--", "--all/~1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "{\"error\": \"--all/~1 uninstall command does not support ~\"}\n");
}

TEST_F(KeltStartup, UnwritableStandardOutputFailsTheRun) {
  struct Case {
    std::string name;
    std::string redirect;  // of the shell that starts the program
    std::vector<std::string> args;
    std::string err;
    int status = 1;
  };
  const std::string full = "cannot write to standard output: no space left on device";
  const std::string closed = "cannot write to standard output: bad file descriptor";
  const std::vector<Case> cases = {
      {"json result", ">/dev/full", {"--json", "locate"}, "{\"error\": \"" + full + "\"}\n"},
      {"text result", ">/dev/full", {"locate"}, "\nError:\n" + full + "\n"},
      {"version", ">/dev/full", {"--version"}, "\nError:\n" + full + "\n"},
      {"help", ">/dev/full", {"help", "install"}, "\nError:\n" + full + "\n"},
      {"json, closed", ">&-", {"--json", "locate"}, "{\"error\": \"" + closed + "\"}\n"},
      {"text, closed", ">&-", {"--version"}, "\nError:\n" + closed + "\n"},
      // Nothing to write is no failure.
      {"no result", ">/dev/full", {"--json", "settings"}, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" " + c.redirect, KELT_BINARY};
    args.insert(args.end(), c.args.begin(), c.args.end());
    KeltResult r = RunKeltAt("/bin/sh", args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
  }
}

// On a terminal colour is on unless NO_COLOR holds a value or the terminal is "dumb"; an empty
// NO_COLOR is no request.
TEST_F(KeltStartup, ColourOnATerminalFollowsNoColorAndTerm) {
  std::string script;
  for (const char* p : {"/usr/bin/script", "/bin/script"})
    if (script.empty() && ::access(p, X_OK) == 0) script = p;
  if (script.empty()) GTEST_SKIP() << "no script program to give the run a terminal";
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    bool colour;
  };
  const std::vector<Case> cases = {
      {"NO_COLOR unset", {}, true},
      {"NO_COLOR empty", {{"NO_COLOR", ""}}, true},
      {"NO_COLOR set", {{"NO_COLOR", "1"}}, false},
      {"dumb terminal", {{"TERM", "dumb"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both streams are the terminal; the report of a failure is the coloured print.
    KeltOptions opts;
    opts.env = c.env;
    KeltResult r = RunKeltAt(script, {"-qec", "'" KELT_BINARY "' uninstall", "/dev/null"}, opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("id missed"), std::string::npos) << r.out;
    if (c.colour) {
      EXPECT_NE(r.out.find("\x1b[1m\x1b[31mError:\x1b[0m"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    }
  }
}

// A library that the program opens on first use and that cannot be opened is named in the
// failure, with the loader's reason, though the step it failed only counts as failed.
TEST_F(KeltStartup, ALibraryThatCannotBeOpenedIsNamed) {
  const std::string stub = ReadTestFile(STUB_LIBRARY);
  struct Case {
    std::string name;
    std::string file;  // put into a folder on LD_LIBRARY_PATH
    std::string content;
    std::vector<std::string> args;
    std::string reason;        // after "<folder>/"
    std::string library = "";  // the library the program opened, when not `file`
  };
  const std::vector<Case> cases = {
      {"libcurl not a library", "libcurl.so.4", "not a library\n", {"list"}, "libcurl.so.4: "},
      {"libcurl lacking its functions",
       "libcurl.so.4",
       stub,
       {"list"},
       "libcurl.so.4: undefined symbol: curl_global_init"},
      {"libcrypto below libcurl",
       "libcrypto.so.3",
       "not a library\n",
       {"list"},
       "libcrypto.so.3: ",
       "libcurl.so.4"},
      {"libzip not a library",
       "libzip.so.4",
       "not a library\n",
       {"log", "export", "-d", "."},
       "libzip.so.4: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = MakeTempDir("libs");
    WriteTestFile(dir + "/" + c.file, c.content);
    const std::string named =
        (c.library.empty() ? c.file : c.library) + " could not be loaded: " + dir + "/" + c.reason;
    KeltOptions env;
    env.cwd = MakeTempDir("cwd");
    env.env = {{"LD_LIBRARY_PATH", dir}};
    KeltResult r = RunKelt(c.args, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("\nError:\n", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(named), std::string::npos) << r.err;

    std::vector<std::string> json = c.args;
    json.insert(json.begin(), "--json");
    r = RunKelt(json, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("{\"error\": \"", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(named), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
}

TEST_F(KeltStartup, HelpCommandAndFlagAgree) {
  KeltResult a = RunKelt({"help", "install"});
  KeltResult b = RunKelt({"install", "--help"});
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.out, b.out);
  EXPECT_EQ(a.out.rfind("Install packages(s) by id or recipe by path; id might be in form "
                        "id/version\n\nUsage:\n  kelt install [id id ...] [flags]\n",
                        0),
            0u)
      << a.out;
  EXPECT_NE(a.out.find("      --check-updates     during dependency resolution, any package "
                       "updates will be applied (default true)\n"),
            std::string::npos)
      << a.out;
  EXPECT_NE(a.out.find("Global Flags:\n      --json "), std::string::npos);
}

TEST_F(KeltStartup, CompletionScriptsAreAcceptedByTheirShells) {
  std::string dir = MakeTempDir("completion");
  struct Shell {
    std::string name, check;
  };
  for (const Shell& sh : {Shell{"bash", "-n"}, Shell{"zsh", "-n"}, Shell{"fish", "--no-execute"}}) {
    SCOPED_TRACE(sh.name);
    KeltResult r = RunKelt({"completion", sh.name});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("uninstall"), std::string::npos);
    EXPECT_NE(r.out.find("export"), std::string::npos);
    for (const char* hidden : {"postinstall", "preuninstall", "Running process", "benchmark",
                               "use-unc", "force-update"}) {
      EXPECT_EQ(r.out.find(hidden), std::string::npos) << hidden;
    }
    WriteTestFile(dir + "/" + sh.name, r.out);
    proc::Cmd probe(sh.name, {"--version"});
    if (probe.Run(nullptr, nullptr)) continue;  // not installed here
    proc::Cmd check(sh.name, {sh.check, dir + "/" + sh.name});
    std::string err;
    EXPECT_FALSE(check.Run(nullptr, &err)) << err;
  }
}

// What each shell offers at the end of a command line, through the script the program
// generates. "<files>" stands for the shell's own completion of file names (bash: no word of
// the script's own, so that readline falls back to file names).
class KeltCompletion : public KeltStartup {
 protected:
  // The candidates, sorted; a shell that is not installed gives none and sets `missing`.
  std::vector<std::string> Offered(const std::string& shell, const std::vector<std::string>& line,
                                   bool& missing) {
    missing = false;
    proc::Cmd probe(shell, {"--version"});
    if (probe.Run(nullptr, nullptr)) {
      missing = true;
      return {};
    }
    const std::string script = dir_ + "/" + shell;
    if (!std::filesystem::exists(script)) {
      KeltResult r = RunKelt({"completion", shell});
      EXPECT_EQ(r.status, 0) << r.err;
      WriteTestFile(script, r.out);
    }
    std::vector<std::string> args;
    if (shell == "bash") {
      // COMP_WORDS as bash hands them to the function, the current word last.
      args = {"-c",
              "source \"$1\"; shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); "
              "__kelt_complete; printf '%s\\n' \"${COMPREPLY[@]}\"",
              "bash", script, "kelt"};
      args.insert(args.end(), line.begin(), line.end());
    } else if (shell == "fish") {
      std::string text = "kelt";
      for (const std::string& w : line) text += " " + w;
      args = {"--no-config", "-c", "source $argv[1]; complete -C $argv[2]", script, text};
    } else {
      // Without a terminal the completion system cannot run: its two output functions are
      // stood in for, _describe offering what the typed prefix matches as the real one does.
      args = {
          "-f", "-c",
          "compdef() {}; _describe() { local -a e; e=(\"${(@P)4}\"); e=(\"${e[@]%%:*}\"); "
          "e=(${(M)e:#${PREFIX}*}); print -rl -- $e; }; _files() { print -r -- '<files>'; }; "
          "source \"$1\"; shift; words=(kelt \"$@\"); CURRENT=${#words}; PREFIX=\"${words[-1]}\"; "
          "_kelt",
          "zsh", script};
      args.insert(args.end(), line.begin(), line.end());
    }
    proc::Cmd run(shell, args);
    run.SetDir(cwd_);
    std::string out, err;
    Error e = run.Run(&out, &err);
    EXPECT_FALSE(e) << e.Message() << "\n" << err;
    std::vector<std::string> offered;
    for (size_t start = 0; start < out.size();) {
      size_t nl = out.find('\n', start);
      if (nl == std::string::npos) nl = out.size();
      std::string word = out.substr(start, nl - start);
      word = word.substr(0, word.find('\t'));  // fish: the description after a tab
      if (!word.empty()) offered.push_back(word);
      start = nl + 1;
    }
    // The one file of the working folder is what a file-name completion offers there.
    if (shell == "fish" && offered == std::vector<std::string>{"recipe.json"})
      offered = {"<files>"};
    if (shell == "zsh" && offered.size() > 1 && offered.back() == "<files>") offered.pop_back();
    if (shell == "bash" && offered.empty()) offered = {"<files>"};
    std::sort(offered.begin(), offered.end());
    return offered;
  }

  std::string dir_ = MakeTempDir("completion");
  std::string cwd_ = [] {
    std::string d = MakeTempDir("cwd");
    WriteTestFile(d + "/recipe.json", "");
    return d;
  }();
};

TEST_F(KeltCompletion, ValueFlagsPerCommandAndHelpTopics) {
  const std::vector<std::string> commands = {
      "apack", "auth",   "completion", "download", "help",      "install", "launch",
      "list",  "locate", "log",        "settings", "uninstall", "update",  "where"};
  struct Case {
    std::vector<std::string> line;  // the words after the program name, the current one last
    std::vector<std::string> offered;
    bool bash_only = false;
  };
  const std::vector<Case> cases = {
      // A flag's value is due: no flag or command is offered for it.
      {{"install", "--file", ""}, {"<files>"}},
      {{"install", "-f", ""}, {"<files>"}},
      {{"list", "--version", ""}, {"<files>"}},
      // "-o" takes a value in one command and is a switch in another.
      {{"auth", "login", "-o", ""}, {"<files>"}},
      {{"log", "export", "-o", "--d"}, {"--directory"}},
      // After the value, flags again; a switch consumes nothing.
      {{"install", "--file", "recipe.json", "--e"}, {"--engine"}},
      {{"apack", "-s", "run", "--f"}, {"--func"}},
      {{"apack", "--vnconf", "run", "r"}, {"run"}},
      // bash hands "--file=x" on as three words.
      {{"install", "--file", "=", ""}, {"<files>"}, true},
      {{"install", "--file", "=", "recipe.json", "--e"}, {"--engine"}, true},
      // help offers the commands, and below a group its subcommands.
      {{"help", ""}, commands},
      {{"help", "lo"}, {"locate", "log"}},
      {{"help", "log", ""}, {"export"}},
      {{"help", "apack", "r"}, {"run"}},
      {{"help", "--json", "ap"}, {"apack"}},
      {{"help", "--token-file", "x", "ap"}, {"apack"}},
      {{"help", "--tok"}, {"--token-file"}},
  };
  for (const std::string shell : {"bash", "zsh", "fish"}) {
    for (const Case& c : cases) {
      if (c.bash_only && shell != "bash") continue;
      SCOPED_TRACE(shell + ": " + ::testing::PrintToString(c.line));
      bool missing = false;
      std::vector<std::string> offered = Offered(shell, c.line, missing);
      if (missing) break;
      EXPECT_EQ(offered, c.offered);
    }
  }
}

TEST_F(KeltStartup, CrashGivesStatusTwoAndThePanicLine) {
  // HOME is a regular file: the maker's folder cannot be made, which the tool treats as
  // unrecoverable; the log falls back to the working folder.
  std::string cwd = MakeTempDir("cwd");
  std::string fake_home = cwd + "/home-file";
  WriteTestFile(fake_home, "");
  KeltResult r = RunKelt(
      {"settings", "reset"},
      {.cwd = cwd, .env = {{"HOME", fake_home}}, .stdin_text = "", .keep_stdin_open = false});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_NE(r.err.find("panic: "), std::string::npos) << r.err;
  std::string log = ReadTestFile(cwd + "/kelt.log");
  EXPECT_NE(log.find("ERROR  Panic occurred: "), std::string::npos) << log;
}

TEST_F(KeltStartup, BannerAndBenchmarkLine) {
  KeltResult r = RunKelt({"--benchmark", "--version"});
  EXPECT_EQ(r.status, 0);
  // Minutes and seconds, however long a busy machine took.
  const std::string shown = "Execution time: [0-9]{2}:[0-9]{2}\\.";
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\n" + shown))) << r.out;
  // JSON mode keeps standard output for the result alone.
  r = RunKelt({"--json", "--benchmark", "settings"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(std::regex_search(r.err, std::regex("^" + shown))) << r.err;
  std::string log = ReadTestFile(TestHome() + "/.varnel/logs/kelt/kelt.log");
  EXPECT_NE(log.find("INFO  ========== KELT started version: "), std::string::npos) << log;
  EXPECT_NE(log.find("; args: [" KELT_BINARY " --json --benchmark settings] =========="),
            std::string::npos)
      << log;
}

// Every run refreshes tools.json: a run that only prints (after its output), a command beside
// which the refresh runs, and locate and uninstall, which refresh it themselves, whether they
// succeed or fail before or after they got there. A stale entry goes and the tool's own entry is
// written.
TEST_F(KeltStartup, EveryRunRefreshesTheToolsRegistry) {
  const std::string tools = TestHome() + "/.varnel/tools.json";
  const std::vector<std::vector<std::string>> runs = {
      {"--version"},
      {},
      {"help", "install"},
      {"completion", "bash"},
      {"nosuch"},
      {"settings"},
      {"--json", "locate"},
      {"locate", "--vnconf", "/nonexistent/x.vnconf"},
      {"where", "nosuch"},
      {"--json", "apack", "list"},
      {"uninstall", "--force", "nosuch"},
      {"uninstall", "nosuch"}};
  for (const auto& args : runs) {
    SCOPED_TRACE(::testing::PrintToString(args));
    WriteTestFile(tools, R"({"gone": [{"version": "1.0.0", "path": "/nonexistent/gone"}]})");
    RunKelt(args);
    std::string text = ReadTestFile(tools);
    EXPECT_EQ(text.find("gone"), std::string::npos) << text;
    EXPECT_NE(text.find("\"kelt-cli\""), std::string::npos) << text;
  }
}

// A run that only prints (version, help, completion, a parse error) starts no thread; a
// command that works starts the log writer and the refresh of tools.json beside it. Seen
// through the run's thread-creating clone calls, where strace is installed.
TEST_F(KeltStartup, RunsThatOnlyPrintStartNoThread) {
  const std::string strace = "/usr/bin/strace";
  if (access(strace.c_str(), X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  struct Case {
    std::vector<std::string> args;
    bool threads;
  };
  const std::vector<Case> cases = {
      {{"--version"}, false},  {{}, false},
      {{"--help"}, false},     {{"help", "install"}, false},
      {{"list", "-h"}, false}, {{"completion", "zsh"}, false},
      {{"nosuch"}, false},     {{"--json", "settings"}, true},
  };
  const std::string trace = TestHome() + "/clone.trace";
  // The leak checker of a sanitized build cannot run under a tracer.
  const char* asan = std::getenv("ASAN_OPTIONS");
  KeltOptions traced;
  traced.env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":detect_leaks=0";
  RunKelt({"--version"});  // the first run of a HOME writes the configuration template
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = {"-f", "-qq", "-e",       "trace=clone,clone3",
                                     "-o", trace, KELT_BINARY};
    args.insert(args.end(), c.args.begin(), c.args.end());
    KeltResult r = RunKeltAt(strace, args, traced);
    ASSERT_NE(r.status, -1) << r.err;
    std::string calls = ReadTestFile(trace);
    EXPECT_EQ(calls.find("CLONE_THREAD") != std::string::npos, c.threads) << calls;
  }
}

// A locate that finds nothing fails, and tools.json is refreshed after its output: the
// refresh shares what the locate looked at, so each recorded folder is looked at once.
TEST_F(KeltStartup, ALocateThatMissesLooksAtEachFolderOnce) {
  const std::string strace = "/usr/bin/strace";
  if (access(strace.c_str(), X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  const std::string folder = MakeTempDir("installed");
  WriteTestFile(TestHome() + "/.varnel/kelt/local.json",
                R"([{"id":"there","installerType":"archive","version":"1.0.0",)"
                R"("packageType":"tools","path":")" +
                    folder + R"("}])");
  const std::string trace = TestHome() + "/stat.trace";
  const char* asan = std::getenv("ASAN_OPTIONS");
  KeltOptions traced;
  traced.env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":detect_leaks=0";
  RunKelt({"--version"});
  KeltResult r = RunKeltAt(
      strace,
      {"-f", "-qq", "-e", "trace=%%stat", "-o", trace, KELT_BINARY, "--json", "locate", "nosuch"},
      traced);
  ASSERT_NE(r.status, -1) << r.err;
  EXPECT_NE(r.status, 0);
  std::string calls = ReadTestFile(trace);
  size_t looks = 0;
  for (size_t at = calls.find('"' + folder + '"'); at != std::string::npos;
       at = calls.find('"' + folder + '"', at + 1))
    ++looks;
  EXPECT_EQ(looks, 1u) << calls;
  EXPECT_NE(ReadTestFile(TestHome() + "/.varnel/tools.json").find("\"there\""), std::string::npos);
}

}  // namespace
}  // namespace kelt::testing
