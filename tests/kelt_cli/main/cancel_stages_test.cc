// A cancel reaching the built program at the late stages of an install: while a postinstall
// hook runs (reference and recipe installs), and while an archive is unpacked with a second
// install waiting on the core lock. Each ends with status 1 and "cancelled", starts nothing
// after the signal, and keeps the lock until its own work has stopped. And every way the
// command line or the MCP server can end while a hook or a download runs leaves nothing of
// it running or staged.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/process.h"
#include "kelt_runner.h"
#include "support/package_site.h"
#include "support/test_env.h"

namespace kelt::testing {
namespace {

namespace fsys = std::filesystem;

// The hook named by a file "hold.<post|pre>" in HOME marks its start, then sleeps long enough
// that only a kill ends it in time; without that file it does nothing.
constexpr const char* kHookProgram =
    "#!/bin/sh\n"
    "case \"$1\" in\n"
    "  post|pre) [ -e \"$HOME/hold.$1\" ] || exit 0; echo x >> \"$HOME/started.$2\";"
    " \"$(dirname \"$0\")/pkgsleep\" 30; echo x >> \"$HOME/finished.$2\";;\n"
    "esac\n";

// Processes still running our copy of sleep: a cancelled hook must leave none behind.
std::vector<std::string> StraySleepers() {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : fsys::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code lec;
    const std::string exe = fsys::read_symlink(e.path() / "exe", lec);
    if (!lec && exe.rfind(TestHome(), 0) == 0 && exe.find("pkgsleep") != std::string::npos)
      found.push_back(name + " " + exe);
  }
  return found;
}

// A run in `cwd` (empty: HOME) without desktop shortcuts (there is no desktop session).
KeltOptions InFolder(const std::string& cwd) {
  KeltOptions o;
  o.cwd = cwd;
  o.env = {{"KELT_CI", "true"}};
  return o;
}

class KeltCancelStages : public ::testing::Test {
 protected:
  void SetUp() override { site_.Configure(TestHome()); }

  std::string HookedTool(const std::string& id) {
    const std::string descriptor =
        R"({"id":")" + id +
        R"(","path":["bin"],"executable":{"sh:linux.x86_64":{"exe":"tool.sh"}},)"
        R"("function":{"postinstall":{"cmd":"$(sh) post )" +
        id + R"("},"preuninstall":{"cmd":"$(sh) pre )" + id + R"("}}})";
    return ArchiveEntry(
        id, "1.0.0",
        site_.Archive(id + "-1.0.0.zip", {{id + "/bin/tool.sh", kHookProgram, 0755},
                                          {id + "/bin/pkgsleep", ReadTestFile("/bin/sleep"), 0755},
                                          {id + "/apack.json", descriptor}}));
  }

  static int Started() {
    int n = 0;
    for (const char* id : {"alpha", "beta"}) n += fsys::exists(TestHome() + "/started." + id);
    return n;
  }

  // Runs the install, interrupts it once a hook has started, and checks the cancelled end.
  KeltResult InterruptDuringHook(const std::vector<std::string>& args, const std::string& cwd,
                                 const std::string& hook = "post") {
    WriteTestFile(TestHome() + "/hold." + hook, "");
    KeltProcess kelt(args, InFolder(cwd));
    EXPECT_TRUE(WaitFor([] { return Started() > 0; }, 60)) << kelt.OutSoFar();
    kelt.Signal(SIGINT);
    KeltResult r = kelt.Wait();
    EXPECT_EQ(r.signal, 0) << "ended by a signal";
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("cancelled"), std::string::npos) << r.err;
    EXPECT_EQ(Started(), 1) << "a hook started after the cancel";
    for (const char* id : {"alpha", "beta"})
      EXPECT_FALSE(fsys::exists(TestHome() + "/finished." + id)) << "the running hook went on";
    EXPECT_TRUE(WaitFor([] { return StraySleepers().empty(); }, 10)) << StraySleepers().front();
    // What was installed before the hooks stays recorded and can be removed.
    KeltResult located = RunKelt({"locate", "alpha", "beta"});
    EXPECT_EQ(located.status, 0) << located.out << located.err;
    return r;
  }

  PackageSite site_;
};

// Both packages stay recorded as installed; the run names the hook it stopped and the one it
// did not start.
void ExpectHooksNamed(const KeltResult& r) {
  for (const char* id : {"alpha", "beta"})
    EXPECT_NE(
        r.err.find("postinstall hook did not complete for " + std::string(id) + ": cancelled\n"),
        std::string::npos)
        << r.err;
}

TEST_F(KeltCancelStages, InterruptDuringAHookOfAReferenceInstall) {
  site_.Publish({HookedTool("alpha"), HookedTool("beta")});
  ExpectHooksNamed(InterruptDuringHook({"install", "alpha", "beta"}, ""));
}

TEST_F(KeltCancelStages, InterruptDuringAPreuninstallHookRemovesNothing) {
  site_.Publish({HookedTool("alpha"), HookedTool("beta")});
  KeltResult installed = RunKelt({"install", "alpha", "beta"}, InFolder(""));
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  InterruptDuringHook({"uninstall", "--force", "--skip-running-check", "alpha", "beta"}, "", "pre");
  for (const char* id : {"alpha", "beta"})
    EXPECT_TRUE(fsys::exists(TestHome() + "/.varnel/kelt/installs/archive/" + std::string(id) +
                             "-v1.0.0/" + id + "/bin/tool.sh"))
        << id;
}

TEST_F(KeltCancelStages, InterruptDuringAHookOfARecipeInstallWritesNoLockFile) {
  site_.Publish({HookedTool("alpha"), HookedTool("beta")});
  const std::string proj = MakeTempDir("proj");
  WriteTestFile(proj + "/project.toml", "[dependency]\nalpha = \"1.0.0\"\nbeta = \"1.0.0\"\n");
  ExpectHooksNamed(InterruptDuringHook({"install", "-f", "project.toml"}, proj));
  EXPECT_FALSE(fsys::exists(proj + "/project.lock"));
  EXPECT_FALSE(fsys::exists(proj + "/user.vnconf"));
}

// The first staging folder of an unpack found below `root`, or "".
std::string FindStaging(const std::string& root) {
  std::error_code ec;
  for (fsys::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind(".kelt-unpack-", 0) == 0) return it->path();
    if (it.depth() > 3) it.disable_recursion_pending();
  }
  return "";
}

// Whether `pid` is stopped, waiting a while for a stop signal to land.
bool Stopped(pid_t pid) {
  return WaitFor(
      [pid] {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        const size_t at = text.rfind(") ");
        return at != std::string::npos && text[at + 2] == 'T';
      },
      10);
}

TEST_F(KeltCancelStages, AWaitingInstallStartsItsUnpackOnlyAfterTheCancelledOneStopped) {
  // Large entries: the unpack checks for a cancel between entries, so it runs on for a while
  // after the signal, and the lock must stay held meanwhile.
  std::vector<ZipEntry> entries;
  for (int i = 0; i < 4; ++i)
    entries.push_back({"big/data" + std::to_string(i) + ".bin", std::string(64 << 20, '\0')});
  entries.push_back({"big/tail.txt", "end"});
  site_.Publish({ArchiveEntry("big", "1.0.0", site_.Archive("big-1.0.0.zip", entries))});
  const std::string varnel = TestHome() + "/.varnel";
  KeltProcess first({"install", "big"}, InFolder(""));
  // Held mid-unpack, however slow the machine, until the second install is seen waiting. A
  // staging folder seen may go before the stop lands (a streamed unpack that is started
  // afresh from the file takes a new one): then the run goes on until it is held in one.
  std::string staging;
  ASSERT_TRUE(WaitFor(
      [&] {
        if (FindStaging(varnel).empty()) return false;
        first.Signal(SIGSTOP);
        if (!Stopped(first.Pid())) return false;
        if (!(staging = FindStaging(varnel)).empty()) return true;
        first.Signal(SIGCONT);
        return false;
      },
      120))
      << "the unpack ended before it could be held: " << first.OutSoFar();
  KeltProcess second({"install", "big"}, InFolder(""));
  ASSERT_TRUE(WaitFor([&] {
    return second.OutSoFar().find("another KELT action is in progress") != std::string::npos;
  })) << second.OutSoFar();
  first.Signal(SIGINT);  // pending until the process runs again
  first.Signal(SIGCONT);

  bool firstStillUnpacking = false;
  ASSERT_TRUE(WaitFor(
      [&] {
        if (second.OutSoFar().find("Unpacking ") == std::string::npos) return false;
        firstStillUnpacking = fsys::exists(staging);
        return true;
      },
      120))
      << second.OutSoFar();
  EXPECT_FALSE(firstStillUnpacking) << "the second install unpacked beside the cancelled one";
  KeltResult a = first.Wait();
  KeltResult b = second.Wait();
  EXPECT_EQ(a.status, 1) << a.out << a.err;
  EXPECT_NE(a.err.find("cancelled"), std::string::npos) << a.err;
  EXPECT_EQ(b.status, 0) << b.out << b.err;
  KeltResult located = RunKelt({"--json", "locate", "big"});
  ASSERT_EQ(located.status, 0) << located.err;
  EXPECT_EQ(FindStaging(varnel), "");
}

// A tar.gz of one folder `id` holding `files` (name, content), made by the tar program.
std::string TarGz(const std::string& id,
                  const std::vector<std::pair<std::string, std::string>>& files) {
  const std::string dir = MakeTempDir("tgz");
  for (const auto& [name, content] : files) WriteTestFile(dir + "/" + id + "/" + name, content);
  proc::Cmd tar("tar", {"-czf", dir + "/out.tar.gz", "-C", dir, id});
  EXPECT_FALSE(tar.Run(nullptr, nullptr));
  return ReadTestFile(dir + "/out.tar.gz");
}

TEST_F(KeltCancelStages, NothingItStartedOutlivesTheProgram) {
  enum Road { kCli, kMcp };
  enum Moment { kHook, kDownload };
  const struct {
    std::string name;
    Road road;
    Moment moment;
    int sig;
  } cases[] = {
      {"hangup of the command line during a hook", kCli, kHook, SIGHUP},
      {"kill -9 of the command line during a hook", kCli, kHook, SIGKILL},
      {"hangup of the command line during a download", kCli, kDownload, SIGHUP},
      {"SIGTERM of the MCP server during a hook", kMcp, kHook, SIGTERM},
      {"SIGTERM of the MCP server during a download", kMcp, kDownload, SIGTERM},
  };
  // A package of its own for each case, so that each installs afresh.
  std::vector<std::string> entries;
  std::vector<std::shared_ptr<DownloadHold>> holds;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string id = "way" + std::to_string(i);
    holds.push_back(std::make_shared<DownloadHold>());
    entries.push_back(
        cases[i].moment == kHook
            ? HookedTool(id)
            : ArchiveEntry(id, "1.0.0",
                           site_.HeldArchiveBytes(id + "-1.0.0.tar.gz",
                                                  TarGz(id, {{"bin/tool.sh", "#!/bin/sh\n"}}),
                                                  holds.back())));
  }
  site_.Publish(entries);
  WriteTestFile(TestHome() + "/hold.post", "");
  const std::string varnel = TestHome() + "/.varnel";

  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string id = "way" + std::to_string(i);
    KeltOptions opts = InFolder("");
    opts.keep_stdin_open = true;
    KeltProcess kelt(
        c.road == kCli ? std::vector<std::string>{"install", id} : std::vector<std::string>{"mcp"},
        opts);
    if (c.road == kMcp) {
      kelt.Write(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"kelt",)"
                 R"("arguments":{"command":"install","refs":[")" +
                 id + "\"]}}}\n");
    }
    if (c.moment == kHook) {
      ASSERT_TRUE(WaitFor([&] { return fsys::exists(TestHome() + "/started." + id); }, 60))
          << kelt.OutSoFar();
    } else {
      ASSERT_TRUE(WaitFor([&] { return holds[i]->started && !FindStaging(varnel).empty(); }, 60))
          << kelt.OutSoFar();
    }
    kelt.Signal(c.sig);
    bool ended = false;
    KeltResult r = kelt.WaitWithin(60, ended);
    holds[i]->released = true;
    EXPECT_TRUE(ended) << r.out << r.err;

    EXPECT_TRUE(WaitFor([] { return StraySleepers().empty(); }, 10)) << StraySleepers().front();
    EXPECT_FALSE(fsys::exists(TestHome() + "/finished." + id)) << "the running hook went on";
    EXPECT_EQ(FindStaging(varnel), "");
    if (c.sig == SIGKILL) {
      EXPECT_EQ(r.signal, SIGKILL);
    } else if (c.road == kCli) {
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_NE(r.out.find("Cancelling... hangup\n"), std::string::npos) << r.out;
      EXPECT_NE(r.err.find("cancelled"), std::string::npos) << r.err;
    } else {
      // The call is answered as cancelled, and the server ends with status 1.
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.out.find(R"("id":1,)"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("cancelled"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(R"("isError":true)"), std::string::npos) << r.out;
    }
  }
}

}  // namespace
}  // namespace kelt::testing
