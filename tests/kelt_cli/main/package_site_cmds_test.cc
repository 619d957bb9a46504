// The package commands through the built program against a package site on the HTTPS
// fixture server: install, locate, where, list, update, uninstall, hooks, launch and
// download, in text and JSON mode.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "kelt_runner.h"
#include "support/package_site.h"
#include "support/real_servers.h"
#include "support/test_env.h"

namespace kelt::testing {
namespace {

namespace fsys = std::filesystem;

// The package's program: its hooks and launch function record what they were given.
constexpr const char* kToolProgram =
    "#!/bin/sh\n"
    "case \"$1\" in\n"
    "  post) echo \"postinstall ran\"; echo x >> \"$HOME/post.runs\";;\n"
    "  pre) echo \"preuninstall ran\"; echo x >> \"$HOME/pre.runs\";;\n"
    "  late) sleep 2; echo \"still here\" >&2; echo x >> \"$HOME/late.runs\";;\n"
    "  *) for a in \"$@\"; do echo \"[$a]\" >> \"$HOME/launch.args\"; done;;\n"
    "esac\n";

class KeltSiteCmds : public ::testing::Test {
 protected:
  void SetUp() override {
    site_.Configure(TestHome());
    v1_ = Tool("1.0.0");
    v2_ = Tool("1.1.0");
    site_.Publish({v1_});
  }

  // With `hold`, the server holds the archive's download; `program` is the package's program
  // (its hooks).
  std::string Tool(const std::string& version, std::shared_ptr<DownloadHold> hold = nullptr,
                   const std::string& program = kToolProgram) {
    const std::string descriptor =
        R"({"id":"tool","path":["bin"],"executable":{"sh:linux.x86_64":{"exe":"tool.sh"}},)"
        R"("function":{"postinstall":{"cmd":"$(sh) post"},"preuninstall":{"cmd":"$(sh) pre"},)"
        R"("start":{"cmd":"$(sh) args"}},)"
        R"("ui":{"launchItem":{"id":"tool-ui","label":"Tool UI","launchUiFunction":"start"}}})";
    const std::vector<ZipEntry> files = {{"tool/bin/tool.sh", program, 0755},
                                         {"tool/bin/pkgsleep", ReadTestFile("/bin/sleep"), 0755},
                                         {"tool/apack.json", descriptor}};
    const std::string file = "tool-" + version + (hold ? "-held" : "") +
                             (program != kToolProgram ? "-own" : "") + ".zip";
    return ToolEntry(version,
                     hold ? site_.HeldArchive(file, files, hold) : site_.Archive(file, files));
  }
  static std::string ToolEntry(const std::string& version, const std::string& archive) {
    return ArchiveEntry("tool", version, archive,
                        R"("compatibleVersion":"1","label":"Demo tool",)");
  }

  // Desktop shortcuts are not this test's subject (there is no desktop session).
  KeltResult Run(const std::vector<std::string>& args, const std::string& input = "") {
    return RunKelt(
        args,
        {.cwd = "", .env = {{"KELT_CI", "true"}}, .stdin_text = input, .keep_stdin_open = false});
  }
  // A JSON-mode run that must succeed with exactly one JSON document on standard output.
  json::Value RunJson(std::vector<std::string> args) {
    args.insert(args.begin(), "--json");
    KeltResult r = Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    json::Value doc;
    EXPECT_FALSE(json::Parse(r.out, doc)) << "not one JSON document: " << r.out;
    return doc;
  }
  std::string Installed(const std::string& version) {
    json::Value doc = RunJson({"locate", "tool", "--all"});
    for (const auto& p : doc)
      if (p["version"] == version) return p["path"].get<std::string>();
    return "";
  }
  static int Lines(const std::string& file) {
    if (!fsys::exists(file)) return 0;
    std::string t = ReadTestFile(file);
    return static_cast<int>(std::count(t.begin(), t.end(), '\n'));
  }

  PackageSite site_;
  std::string v1_, v2_;
};

TEST_F(KeltSiteCmds, InstallLocateWhereAndList) {
  KeltResult r = Run({"install", "tool/1.0.0"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("tool"), std::string::npos) << r.out;
  const std::string path = Installed("1.0.0");
  ASSERT_FALSE(path.empty());
  EXPECT_TRUE(fsys::exists(path + "/bin/tool.sh"));
  EXPECT_EQ(Lines(TestHome() + "/post.runs"), 1) << "the postinstall hook ran once";

  r = Run({"where", "tool"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, path + "\n");
  r = Run({"where", "nosuch"});
  EXPECT_EQ(r.out.find('/'), std::string::npos) << r.out;

  r = Run({"locate", "tool"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(path), std::string::npos) << r.out;

  r = Run({"list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "User selectable IDs:\n   tool\n");
  EXPECT_EQ(RunJson({"list"}), json::Value::parse(R"(["tool"])"));

  r = Run({"list", "tool"});
  EXPECT_NE(r.out.find("  Id: tool\n  Version: 1.0.0\n  Label: Demo tool\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  Installation:\n    " + path + "\n"), std::string::npos) << r.out;

  site_.Publish({v1_, v2_});
  json::Value doc = RunJson({"list", "tool", "--versions"});
  std::vector<std::string> versions = doc.get<std::vector<std::string>>();
  std::sort(versions.begin(), versions.end());
  EXPECT_EQ(versions, (std::vector<std::string>{"1.0.0", "1.1.0"}));
  // --version is the list command's version filter, not the program's version.
  doc = RunJson({"list", "tool", "--version", "1.1.0"});
  ASSERT_EQ(doc.size(), 1u);
  EXPECT_EQ(doc[0]["version"], "1.1.0");
  r = Run({"list", "tool", "-d", "-v", "1.1.0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Engine: archive\n  tool\n    Version: 1.1.0\n"), std::string::npos)
      << r.out;

  r = Run({"--json", "list", "nosuch"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "{\"error\": \"No packages are found\"}\n");
}

// A reader that goes away ends every command the same quiet way, whether or not it went to
// the network first; a standard output that fails otherwise fails the run with the reason.
TEST_F(KeltSiteCmds, AClosedPipeEndsEveryCommandQuietly) {
  ASSERT_EQ(Run({"install", "tool/1.0.0"}).status, 0);
  const std::vector<std::vector<std::string>> commands = {
      {"list", "-p"},       {"list", "tool"}, {"--json", "list"},  {"locate"},
      {"--json", "locate"}, {"--version"},    {"help", "install"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(::testing::PrintToString(args));
    KeltOptions opts;
    opts.env = {{"KELT_CI", "true"}};
    opts.stdout_unread = true;
    KeltResult r = RunKelt(args, opts);
    EXPECT_EQ(r.signal, SIGPIPE) << "status " << r.status;
    EXPECT_EQ(r.err, "");

    std::vector<std::string> sh = {"-c", "exec \"$0\" \"$@\" >/dev/full", KELT_BINARY};
    sh.insert(sh.end(), args.begin(), args.end());
    opts.stdout_unread = false;
    r = RunKeltAt("/bin/sh", sh, opts);
    EXPECT_EQ(r.status, 1);
    const std::string full = "cannot write to standard output: no space left on device";
    EXPECT_EQ(r.err,
              args[0] == "--json" ? "{\"error\": \"" + full + "\"}\n" : "\nError:\n" + full + "\n");
  }
}

TEST_F(KeltSiteCmds, UpdateListOneIdAndPath) {
  json::Value installed = RunJson({"install", "tool/1.0.0"});
  ASSERT_EQ(installed.size(), 1u) << installed.dump();
  const std::string oldPath = installed[0]["path"];

  site_.Publish({v1_, v2_});
  KeltResult r = Run({"update", "--list"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Text mode shows the catalogue download, then the answer.
  EXPECT_NE(
      r.out.find("\nUpdatable packages:\ntool: current version: 1.0.0, latest version: 1.1.0\n"),
      std::string::npos)
      << r.out;
  json::Value doc = RunJson({"update", "--list"});
  ASSERT_EQ(doc.size(), 1u);
  EXPECT_EQ(doc[0]["original"]["version"], "1.0.0");
  EXPECT_EQ(doc[0]["updated"]["version"], "1.1.0");

  // --path takes the one package installed there; the new version is installed, then the
  // old one goes (its preuninstall hook runs).
  r = Run({"update", "--path", oldPath});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string newPath = Installed("1.1.0");
  ASSERT_FALSE(newPath.empty());
  EXPECT_NE(r.out.find("Updated packages:\ntool:\n  previous version: 1.0.0\n"
                       "  updated to:       1.1.0\n  updated path:     " +
                       newPath + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(fsys::exists(oldPath));
  EXPECT_EQ(Lines(TestHome() + "/pre.runs"), 1);
  size_t building = 0;
  for (size_t at = 0; (at = r.out.find("Building dependencies...", at)) != std::string::npos; ++at)
    ++building;
  EXPECT_EQ(building, 1u) << r.out;

  // Up to date: nothing to do, in both modes.
  r = Run({"update", "tool"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Updated packages:\nnone\n"), std::string::npos) << r.out;
  r = Run({"--json", "update", "tool"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[]\n");
}

TEST_F(KeltSiteCmds, AFailedOrInterruptedUpdateKeepsTheOldVersion) {
  std::string badHash = v2_;
  const std::string check = "\"signature\":\"sha256-";
  badHash.replace(badHash.find(check) + check.size(), 8, "00000000");
  auto hold = std::make_shared<DownloadHold>();
  struct Release {
    std::shared_ptr<DownloadHold> hold;
    ~Release() { hold->released = true; }
  } releaseOnEveryWayOut{hold};
  const struct {
    std::string name;
    std::string entry;  // the catalogue entry of 1.1.0
    bool interrupt;     // SIGINT once the download has begun
    std::string says;
  } cases[] = {
      {"missing archive",
       ToolEntry("1.1.0", R"({"os":"linux","arch":"amd64","url":")" +
                              site_.Url("/archives/gone.zip") + R"("})"),
       false, "404"},
      {"wrong hash", badHash, false, "hash mismatch"},
      {"interrupted download", Tool("1.1.0", hold), true, "as the update was cancelled"},
  };
  const std::string varnel = TestHome() + "/.varnel";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site_.Publish({v1_});
    ASSERT_EQ(Run({"install", "tool/1.0.0"}).status, 0);
    const std::string path = Installed("1.0.0");
    ASSERT_FALSE(path.empty());

    site_.Publish({v1_, c.entry});
    KeltProcess kelt(
        {"update", "tool"},
        {.cwd = "", .env = {{"KELT_CI", "true"}}, .stdin_text = "", .keep_stdin_open = false});
    if (c.interrupt) {
      ASSERT_TRUE(WaitFor([&] { return hold->started.load(); })) << kelt.OutSoFar();
      kelt.Signal(SIGINT);
    }
    KeltResult r = kelt.Wait();
    hold->released = true;
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("tool/1.1.0 was not installed"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("; tool/1.0.0 stays installed\n"), std::string::npos) << r.err;

    // Installed, recorded and launchable as before.
    EXPECT_EQ(Installed("1.0.0"), path);
    EXPECT_EQ(Installed("1.1.0"), "");
    EXPECT_TRUE(fsys::exists(path + "/bin/tool.sh"));
    json::Value cache =
        json::Value::parse(ReadTestFile(varnel + "/kelt/installs/archive/local.json"));
    std::vector<std::string> cached;
    for (const auto& p : cache["packages"])
      cached.push_back(p["id"].get<std::string>() + "/" + p["version"].get<std::string>());
    EXPECT_EQ(cached, std::vector<std::string>{"tool/1.0.0"});
    json::Value tools = json::Value::parse(ReadTestFile(varnel + "/tools.json"));
    ASSERT_EQ(tools["tool"].size(), 1u) << tools.dump();
    EXPECT_EQ(tools["tool"][0]["version"], "1.0.0");
    EXPECT_EQ(tools["tool"][0]["path"], path);
    r = Run({"launch", "--list"});
    EXPECT_NE(r.out.find("tool-ui\ttool\t1.0.0\tTool UI\t" + path + "\n"), std::string::npos)
        << r.out;

    r = Run({"uninstall", "--force", "tool"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(fsys::exists(path));
    EXPECT_EQ(Run({"--json", "locate", "tool"}).err, "{\"error\": \"no results found\"}\n");
  }
}

// A kill after the new version is installed leaves the old one beside it; the next update of
// the package finishes its removal. Versions installed side by side on purpose both stay.
TEST_F(KeltSiteCmds, TheNextUpdateFinishesWhatAKilledOneLeft) {
  // 1.1.0's postinstall hook waits, its process id in post.pid, until the test ends it.
  const std::string waits = Tool("1.1.0", nullptr,
                                 "#!/bin/sh\n"
                                 "case \"$1\" in\n"
                                 "  post) echo $$ > \"$HOME/post.pid\"; exec sleep 600;;\n"
                                 "  pre) echo x >> \"$HOME/pre.runs\";;\n"
                                 "esac\n");
  const std::string pidFile = TestHome() + "/post.pid";
  const struct {
    std::string name;
    bool killed;  // else both versions are installed by hand
    std::string says;
    std::vector<std::string> left;  // the versions installed afterwards
  } cases[] = {
      {"installed side by side on purpose", false, "Updated packages:\nnone\n", {"1.0.0", "1.1.0"}},
      {"killed in the new version's postinstall hook",
       true,
       "Updated packages:\ntool:\n  previous version: 1.0.0\n  updated to:       1.1.0\n",
       {"1.1.0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site_.Publish({v1_, c.killed ? waits : v2_});
    ASSERT_EQ(Run({"install", "tool/1.0.0"}).status, 0);
    const std::string old = Installed("1.0.0");
    if (c.killed) {
      KeltProcess kelt(
          {"update", "tool"},
          {.cwd = "", .env = {{"KELT_CI", "true"}}, .stdin_text = "", .keep_stdin_open = false});
      ASSERT_TRUE(WaitFor([&] { return fsys::exists(pidFile) && Lines(pidFile) == 1; }))
          << kelt.OutSoFar();
      kelt.Signal(SIGKILL);
      EXPECT_EQ(kelt.Wait().signal, SIGKILL);
      ::kill(std::stoi(ReadTestFile(pidFile)), SIGKILL);
      fsys::remove(pidFile);
    } else {
      ASSERT_EQ(Run({"install", "tool/1.1.0"}).status, 0);
    }
    ASSERT_FALSE(Installed("1.0.0").empty());
    ASSERT_FALSE(Installed("1.1.0").empty());
    const int removals = Lines(TestHome() + "/pre.runs");

    KeltResult r = Run({"update", "tool"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    std::vector<std::string> left;
    for (const auto& p : RunJson({"locate", "tool", "--all"}))
      left.push_back(p["version"].get<std::string>());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(fsys::exists(old), c.left.front() == "1.0.0");
    // The old version's preuninstall hook ran when it went.
    EXPECT_EQ(Lines(TestHome() + "/pre.runs"), removals + (c.left.size() == 1 ? 1 : 0));
    // Done: the next update has nothing left to do.
    r = Run({"update", "tool"});
    EXPECT_NE(r.out.find("Updated packages:\nnone\n"), std::string::npos) << r.out;
    ASSERT_EQ(Run({"uninstall", "--all"}).status, 0);
  }
}

TEST_F(KeltSiteCmds, UpdateAndUninstallAskBeforeStoppingTheProgram) {
  ASSERT_EQ(Run({"install", "tool/1.0.0"}).status, 0);
  const std::string path = Installed("1.0.0");
  site_.Publish({v1_, v2_});
  proc::Cmd prog(path + "/bin/pkgsleep", {"600"});
  ASSERT_FALSE(prog.Start());
  auto ended = [&] {
    int st = 0;
    return waitpid(prog.Pid(), &st, WNOHANG) == prog.Pid();
  };

  KeltResult r = Run({"update", "tool"}, "n\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("need to be stopped to continue update:\n  tool/1.0.0\n    pkgsleep (PID " +
                       std::to_string(prog.Pid()) + ")\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("cannot proceed: "), std::string::npos) << r.err;
  EXPECT_FALSE(ended());
  EXPECT_FALSE(Installed("1.0.0").empty()) << "nothing changed";

  r = Run({"uninstall", "--force", "tool"}, "y\n");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Uninstallation complete"), std::string::npos) << r.out;
  EXPECT_TRUE(WaitFor(ended));
  EXPECT_FALSE(fsys::exists(path));
  EXPECT_EQ(Lines(TestHome() + "/pre.runs"), 1);
  r = Run({"--json", "locate", "tool"});
  EXPECT_EQ(r.err, "{\"error\": \"no results found\"}\n");

  // Without --force the Core refuses a removal by reference.
  ASSERT_EQ(Run({"install", "tool/1.0.0"}).status, 0);
  r = Run({"--json", "uninstall", "tool"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Please use the --force"), std::string::npos) << r.err;
  json::Value doc = RunJson({"uninstall", "--force", "tool"});
  ASSERT_TRUE(doc.is_array()) << doc.dump();
  ASSERT_EQ(doc.size(), 1u);
  EXPECT_EQ(doc[0]["id"], "tool");
}

TEST_F(KeltSiteCmds, HooksLaunchAndDownload) {
  ASSERT_EQ(Run({"install", "tool/1.0.0"}).status, 0);
  const std::string path = Installed("1.0.0");

  KeltResult r = Run({"postinstall", "tool"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\npostinstall hook completed successfully for package tool/1.0.0\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(Lines(TestHome() + "/post.runs"), 2);
  r = Run({"--json", "preuninstall", "tool/1.0.0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Lines(TestHome() + "/pre.runs"), 1);
  r = Run({"preuninstall", "tool", "tool"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("accepts 1 arg(s), received 2"), std::string::npos) << r.err;
  r = Run({"--json", "postinstall", "nosuch"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "{\"error\": \"package nosuch not found in installed packages\"}\n");

  r = Run({"launch", "--list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "launchId\tpackageId\tpackageVersion\tlabel\tpackagePath\n"
            "tool-ui\ttool\t1.0.0\tTool UI\t" +
                path + "\n\n");
  // Words of --args reach the program one by one, never through a shell.
  json::Value doc = RunJson({"launch", "tool-ui", "--args", "one $(touch x) two;id"});
  EXPECT_TRUE(doc.contains("pid")) << doc.dump();
  // The user's words come first, then the function's own.
  ASSERT_TRUE(WaitFor([&] { return Lines(TestHome() + "/launch.args") == 5; }));
  EXPECT_EQ(ReadTestFile(TestHome() + "/launch.args"),
            "[one]\n[$(touch]\n[x)]\n[two;id]\n[args]\n");
  EXPECT_FALSE(fsys::exists(TestHome() + "/x"));
  // The program outlives the command and can still write its diagnostics once it has ended.
  r = Run({"launch", "tool-ui", "--args", "late"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(WaitFor([&] { return Lines(TestHome() + "/late.runs") == 1; })) << r.out;

  // Metadata download is for another engine's packages: a clear error.
  r = Run({"--json", "download", "-p", "tool", TestHome() + "/meta"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("{\"error\": \"", 0), 0u) << r.err;
}

// A catalogue dependency written as a tilde range is met by the installed version that the
// range admits, and that version becomes the package's sub-package.
TEST_F(KeltSiteCmds, TildeDependenciesAreMetByAVersionInTheirRange) {
  const struct {
    std::string app;
    std::string wants;  // the dependency's version in the catalogue
    std::string gets;   // the version of lib-b that meets it
  } cases[] = {
      {"app-major", "~1", "1.1.0"},
      {"app-minor", "~1.0", "1.0.5"},
      {"app-any", "~", "2.0.0"},
      {"app-exact", "1.0.5", "1.0.5"},
  };
  std::vector<std::string> catalogue;
  for (const std::string v : {"1.0.5", "1.1.0", "2.0.0"})
    catalogue.push_back(ArchiveEntry(
        "lib-b", v,
        site_.Archive("lib-b-" + v + ".zip", {{"lib-b/bin/lib.sh", "#!/bin/sh\n", 0755}}),
        R"("subPackage":true,)"));
  for (const auto& c : cases)
    catalogue.push_back(
        ArchiveEntry(c.app, "1.0.0",
                     site_.Archive(c.app + ".zip", {{c.app + "/bin/app.sh", "#!/bin/sh\n", 0755}}),
                     R"("dependencies":[{"id":"lib-b","version":")" + c.wants + R"("}],)"));
  site_.Publish(catalogue);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.app + " needs lib-b " + c.wants);
    KeltResult r = Run({"--json", "install", c.app});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err.find("subpackage is missed"), std::string::npos) << r.err;
    json::Value located = RunJson({"locate", c.app});
    ASSERT_EQ(located.size(), 1u) << located.dump();
    const json::Value& subs = located[0]["subpackages"];
    ASSERT_EQ(subs.size(), 1u) << located.dump();
    EXPECT_EQ(subs[0]["id"], "lib-b");
    EXPECT_EQ(subs[0]["version"], c.gets);
    EXPECT_TRUE(fsys::exists(subs[0]["path"].get<std::string>() + "/bin/lib.sh"));
  }
}

// Installed records whose version no longer reads (edited by hand, or written by another
// program): every command still works, the record is listed as it is and goes by its id.
TEST_F(KeltSiteCmds, ARecordWhoseVersionDoesNotReadIsListedAndRemovable) {
  site_.Publish(
      {v1_, ArchiveEntry("weird", "1.0.0",
                         site_.Archive("weird.zip", {{"weird/bin/w.sh", "#!/bin/sh\n", 0755}}))});
  const std::string varnel = TestHome() + "/.varnel";
  const std::string db = varnel + "/kelt/local.json";
  const std::string registry = varnel + "/tools.json";
  const std::string cache = varnel + "/kelt/installs/archive/local.json";
  auto rewrite = [](const std::string& file, const std::function<void(json::Value&)>& change) {
    json::Value doc = json::Value::parse(ReadTestFile(file));
    change(doc);
    WriteTestFile(file, doc.dump(1));
  };
  auto setVersion = [](json::Value& list) {
    for (auto& p : list)
      if (p["id"] == "weird") p["version"] = "not.a.version";
  };
  auto ids = [](const json::Value& list) {
    std::vector<std::string> out;
    for (const auto& p : list)
      out.push_back(p["id"].get<std::string>() + "/" + p["version"].get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
  };
  // Installs weird 1.0.0 and tool, then gives weird's records the version "not.a.version".
  auto prepare = [&](bool cacheToo) {
    json::Value installed = RunJson({"install", "weird/1.0.0", "tool/1.0.0"});
    std::string folder;
    for (const auto& p : installed)
      if (p["id"] == "weird") folder = p["path"];
    rewrite(db, setVersion);
    rewrite(registry, [](json::Value& doc) {
      for (auto& e : doc["weird"]) e["version"] = "not.a.version";
    });
    if (cacheToo) rewrite(cache, [&](json::Value& doc) { setVersion(doc["packages"]); });
    return folder;
  };
  // Every command that reads all installed packages, or needs their order.
  auto commandsWork = [&](bool recorded) {
    json::Value all = RunJson({"locate"});
    std::vector<std::string> listed = ids(all);
    EXPECT_NE(std::find(listed.begin(), listed.end(), "weird/not.a.version"), listed.end())
        << all.dump();
    KeltResult r = Run({"locate"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("  Id: weird\n  Version: not.a.version\n"), std::string::npos) << r.out;
    json::Value one = RunJson({"locate", "weird"});
    EXPECT_EQ(ids(one), std::vector<std::string>{"weird/not.a.version"});
    EXPECT_EQ(RunJson({"running", "--list"}), json::Value::array());
    RunJson({"update", "--list"});
    r = Run({"update", "--list"});
    EXPECT_EQ(r.status, 0) << r.err;
    if (recorded) {
      EXPECT_NE(r.out.find("Warning: weird/not.a.version is left out of the update: its version "
                           "cannot be read"),
                std::string::npos)
          << r.out;
    }
  };

  const struct {
    std::string name;
    bool cacheToo;  // the archive cache's own record carries the version as well
    std::vector<std::string> removal;
    std::vector<std::string> left;  // installed afterwards
  } cases[] = {
      {"database and registry, by id", false, {"uninstall", "--force", "weird"}, {"tool/1.0.0"}},
      {"every record, by id", true, {"uninstall", "--force", "weird"}, {"tool/1.0.0"}},
      {"database and registry, with all", false, {"uninstall", "--all"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = prepare(c.cacheToo);
    ASSERT_TRUE(fsys::exists(folder)) << folder;
    commandsWork(true);

    KeltResult r = Run(c.removal);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Uninstalled weird/not.a.version\n"), std::string::npos) << r.out;
    EXPECT_FALSE(fsys::exists(folder));
    EXPECT_EQ(ids(json::Value::parse(ReadTestFile(db))), c.left);
    EXPECT_FALSE(json::Value::parse(ReadTestFile(registry)).contains("weird"))
        << ReadTestFile(registry);
    EXPECT_EQ(ids(json::Value::parse(ReadTestFile(cache))["packages"]), c.left);
  }

  // The record removed by hand: its registry entry alone breaks nothing either.
  const std::string folder = prepare(true);
  rewrite(db, [](json::Value& list) {
    for (size_t i = list.size(); i-- > 0;)
      if (list[i]["id"] == "weird") list.erase(i);
  });
  commandsWork(false);
  KeltResult r = Run({"uninstall", "--all"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Uninstalled tool/1.0.0\n"), std::string::npos) << r.out;
  EXPECT_TRUE(fsys::exists(folder)) << "nothing the database does not hold is removed";
}

// Behind a proxy whose password holds "@" and a blank, written unencoded: when the proxy
// fails, the run says so and names the proxy, and neither its output nor any file it wrote
// (the log among them) holds the password.
TEST_F(KeltSiteCmds, AProxyPasswordNeverReachesOutputOrLog) {
  const std::string secret = "p@ss w0rd";
  const std::string proxy = "127.0.0.1:" + std::to_string(FreePort());
  for (const bool json_mode : {false, true}) {
    SCOPED_TRACE(json_mode ? "json" : "text");
    std::vector<std::string> args = {"install", "tool"};
    if (json_mode) args.insert(args.begin(), "--json");
    KeltResult r = RunKelt(args, {.cwd = "",
                                  .env = {{"KELT_CI", "true"},
                                          {"HTTPS_PROXY", "http://alice:" + secret + "@" + proxy}},
                                  .stdin_text = "",
                                  .keep_stdin_open = false});
    EXPECT_NE(r.status, 0);
    std::string said = r.out + r.err;
    const std::string log = ReadTestFile(TestHome() + "/.varnel/logs/kelt/kelt.log");
    EXPECT_NE((said + log).find("the proxy " + proxy), std::string::npos) << said << log;
    for (const std::string& part : {secret, std::string("w0rd")}) {
      EXPECT_EQ(said.find(part), std::string::npos) << said;
      for (const auto& e : fsys::recursive_directory_iterator(TestHome())) {
        if (!e.is_regular_file()) continue;
        EXPECT_EQ(ReadTestFile(e.path().string()).find(part), std::string::npos) << e.path();
      }
    }
  }
}

}  // namespace
}  // namespace kelt::testing
