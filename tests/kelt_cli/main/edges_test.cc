// The front ends at their edges: a batch piped into the MCP server, a signal with calls still
// queued, a cancel that lands when there is nothing to do, a launcher that blocked the signals,
// and the errors a newcomer meets first, which name their cause.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "kelt_runner.h"
#include "support/package_site.h"
#include "support/test_env.h"

namespace kelt::testing {
namespace {

namespace fsys = std::filesystem;

// The hook of the held packages: records the signal mask it starts with, says it started,
// waits for "go".
constexpr const char* kHookProgram =
    "#!/bin/sh\n"
    "grep -E '^Sig(Blk|Ign):' /proc/self/status > \"$HOME/sigs.$1\"\n"
    ": > \"$HOME/started.$1\"\n"
    "while [ ! -e \"$HOME/go\" ]; do sleep 0.05; done\n";

KeltOptions Quiet() {
  KeltOptions o;
  o.env = {{"KELT_CI", "true"}};
  return o;
}

std::string Request(int id, const std::string& method, const std::string& params) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method +
         R"(","params":)" + params + "}\n";
}

std::string ToolCall(int id, const std::string& arguments) {
  return Request(id, "tools/call", R"({"name":"kelt","arguments":)" + arguments + "}");
}

const std::string kInitialize =
    Request(0, "initialize", R"({"protocolVersion":"2025-06-18"})") +
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})" + "\n";

// The answers on the protocol stream, by id.
std::map<int, json::Value> Answers(const std::string& out) {
  std::map<int, json::Value> byId;
  std::istringstream lines(out);
  for (std::string l; std::getline(lines, l);) {
    json::Value v;
    EXPECT_FALSE(json::Parse(l, v)) << l;
    if (v.is_object() && v.contains("id") && v["id"].is_number()) byId[v["id"].get<int>()] = v;
  }
  return byId;
}

std::string AnswerText(const json::Value& answer) {
  return answer["result"]["content"][0]["text"].get<std::string>();
}

bool IsError(const json::Value& answer) {
  return answer["result"].contains("isError") && answer["result"]["isError"] == true;
}

uint64_t SignalMask(const std::string& status, const std::string& key) {
  std::istringstream lines(status);
  for (std::string l; std::getline(lines, l);) {
    if (l.rfind(key + ":", 0) == 0) return std::stoull(l.substr(key.size() + 1), nullptr, 16);
  }
  return 0;
}

class KeltEdges : public ::testing::Test {
 protected:
  void SetUp() override { site_.Configure(TestHome()); }

  // A package whose postinstall hook waits for "go" (see kHookProgram).
  std::string HeldTool(const std::string& id) {
    const std::string descriptor =
        R"({"id":")" + id +
        R"(","path":["bin"],"executable":{"sh:linux.x86_64":{"exe":"hook.sh"}},)"
        R"("function":{"postinstall":{"cmd":"$(sh) )" +
        id + R"("}}})";
    return ArchiveEntry(id, "1.0.0",
                        site_.Archive(id + "-1.0.0.zip", {{id + "/bin/hook.sh", kHookProgram, 0755},
                                                          {id + "/apack.json", descriptor}}));
  }
  std::string PlainTool(const std::string& id) {
    return ArchiveEntry(id, "1.0.0",
                        site_.Archive(id + "-1.0.0.zip", {{id + "/bin/tool.sh", "#!/bin/sh\n", 0755}}));
  }
  static bool Started(const std::string& id) { return fsys::exists(TestHome() + "/started." + id); }
  static bool Located(const std::string& id) {
    return RunKelt({"--json", "locate", id}, Quiet()).status == 0;
  }

  PackageSite site_;
};

// A whole session piped in: the server reads it to its end, carries out the install it holds
// and answers every request before it exits with status 0.
TEST_F(KeltEdges, APipedMcpBatchIsCarriedOut) {
  site_.Publish({PlainTool("piped"), PlainTool("second")});
  KeltOptions opts = Quiet();
  opts.stdin_text = kInitialize + ToolCall(1, R"({"command":"install","refs":["piped"]})") +
                    ToolCall(2, R"({"command":"install","refs":["second"]})") +
                    ToolCall(3, R"({"command":"locate"})");
  KeltResult r = RunKelt({"mcp"}, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  std::map<int, json::Value> got = Answers(r.out);
  ASSERT_EQ(got.size(), 4u) << r.out;
  for (int id : {1, 2, 3}) EXPECT_FALSE(IsError(got[id])) << AnswerText(got[id]);
  EXPECT_NE(AnswerText(got[3]).find("piped"), std::string::npos) << AnswerText(got[3]);
  EXPECT_TRUE(Located("piped"));
  EXPECT_TRUE(Located("second"));
}

// A signal cancels the call that runs; every call read before it is answered, those not begun
// "cancelled", and the server exits with status 1 once they are.
TEST_F(KeltEdges, ASignalAnswersEveryQueuedCall) {
  site_.Publish({HeldTool("held"), PlainTool("queued")});
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    fsys::remove(TestHome() + "/started.held");
    KeltOptions opts = Quiet();
    opts.keep_stdin_open = true;
    KeltProcess kelt({"mcp"}, opts);
    kelt.Write(kInitialize + ToolCall(1, R"({"command":"install","force":true,"refs":["held"]})") +
               Request(2, "ping", "{}") + ToolCall(3, R"({"command":"locate"})") +
               ToolCall(4, R"({"command":"install","refs":["queued"]})"));
    ASSERT_TRUE(WaitFor([] { return Started("held"); }, 60)) << kelt.OutSoFar();
    kelt.Signal(sig);
    bool ended = false;
    KeltResult r = kelt.WaitWithin(60, ended);
    EXPECT_TRUE(ended);
    EXPECT_EQ(r.status, 1) << r.err;
    std::map<int, json::Value> got = Answers(r.out);
    ASSERT_EQ(got.size(), 5u) << r.out;
    EXPECT_TRUE(IsError(got[1]));
    EXPECT_NE(AnswerText(got[1]).find("cancelled"), std::string::npos) << AnswerText(got[1]);
    EXPECT_TRUE(got[2].contains("result")) << r.out;
    for (int id : {3, 4}) {
      EXPECT_TRUE(IsError(got[id])) << r.out;
      EXPECT_EQ(AnswerText(got[id]), "cancelled");
    }
    EXPECT_FALSE(Located("queued"));
  }
}

// A cancel of `update --all` that lands while the catalogue's time stamp is still being asked
// for, with nothing to update: the run ends "cancelled", status 1, in text and in JSON.
TEST_F(KeltEdges, ACancelledUpdateWithNothingToUpdateIsNoSuccess) {
  site_.Publish({PlainTool("tool")});
  ASSERT_EQ(RunKelt({"install", "tool"}, Quiet()).status, 0);
  auto asked = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<std::atomic<bool>>(false);
  site_.Server().Handle("/manifest.zip.timestamp",
                        [asked, release](const httplib::Request&, httplib::Response& res) {
                          asked->store(true);
                          for (int i = 0; i < 600 && !release->load(); ++i)
                            std::this_thread::sleep_for(std::chrono::milliseconds(50));
                          res.set_content("1\n", "text/plain");
                        });
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "JSON" : "text");
    asked->store(false);
    std::vector<std::string> args = {"update", "--all"};
    if (json) args.insert(args.begin(), "--json");
    KeltProcess kelt(args, Quiet());
    ASSERT_TRUE(WaitFor([&] { return asked->load(); }, 60)) << kelt.OutSoFar();
    kelt.Signal(SIGINT);
    KeltResult r = kelt.Wait();
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("cancelled"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Updated packages"), std::string::npos) << r.out;
    if (json) {
      EXPECT_EQ(r.out, "") << r.out;
    }
  }
  release->store(true);
}

// A launcher that blocked SIGTERM (and SIGINT) in the mask it hands on: the install still
// takes them as a cancel, and its children still start with nothing blocked.
TEST_F(KeltEdges, ASignalBlockedByTheLauncherStillCancels) {
  site_.Publish({HeldTool("masked")});
  const std::string launcher =
      "use POSIX; sigprocmask(SIG_BLOCK, POSIX::SigSet->new(SIGTERM, SIGINT)) or die; "
      "exec @ARGV or die";
  KeltProcess kelt("/usr/bin/perl", {"-e", launcher, KELT_BINARY, "install", "masked"}, Quiet());
  ASSERT_TRUE(WaitFor([] { return Started("masked"); }, 60)) << kelt.OutSoFar();
  const std::string hook = ReadTestFile(TestHome() + "/sigs.masked");
  EXPECT_EQ(SignalMask(hook, "SigBlk") & 0x7fffffffu, 0u) << hook;
  kelt.Signal(SIGTERM);
  bool ended = false;
  KeltResult r = kelt.WaitWithin(30, ended);
  if (!ended) WriteTestFile(TestHome() + "/go", "");
  EXPECT_TRUE(ended) << "the signal was held";
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("Cancelling... terminated"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("cancelled"), std::string::npos) << r.err;
}

// When no source can be read, each one is named after the summary: its name, its address
// without credentials and its error.
TEST_F(KeltEdges, EverySourceThatFailedIsNamedWithItsCause) {
  site_.Publish({PlainTool("tool")});
  const std::string dir = TestHome() + "/.varnel/kelt";
  // The settings file names the sources; assetsManifest is left to its default here.
  std::string ini = ReadTestFile(dir + "/kelt.ini");
  ini.replace(ini.find("assetsManifest"), ini.find('\n', ini.find("assetsManifest")) -
                                              ini.find("assetsManifest") + 1,
              "");
  WriteTestFile(dir + "/kelt.ini", ini);
  WriteTestFile(dir + "/settings.toml",
                "[[remotes.sources]]\nname = \"GA\"\nurl = \"https://user:secret@127.0.0.1:9/"
                "dead\"\n\n[[remotes.sources]]\nname = \"mine\"\nurl = \"" +
                    site_.Url("/missing") + "\"\n");
  KeltResult r = RunKelt({"list"}, Quiet());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("could not sync any manifest source: all 2 source(s) failed\nGA "
                       "https://127.0.0.1:9/dead/manifest.zip: "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("\nmine " + site_.Url("/missing/manifest.zip") + ": "), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("404"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;

  // Beside a live one, a dead source costs nothing but its line in the log.
  WriteTestFile(dir + "/settings.toml",
                "[[remotes.sources]]\nname = \"GA\"\nurl = \"" + site_.Url("/") +
                    "\"\n\n[[remotes.sources]]\nname = \"dead\"\nurl = "
                    "\"https://127.0.0.1:9/dead\"\n");
  KeltResult live = RunKelt({"list"}, Quiet());
  EXPECT_EQ(live.status, 0) << live.err;
  EXPECT_NE(live.out.find("tool"), std::string::npos) << live.out;
}

// A package of the catalogue with archives for other systems only is named as such, by list
// and install alike.
TEST_F(KeltEdges, APackageWithoutAnArchiveForThisSystemSaysSo) {
  const std::string archive = site_.Archive("other-1.0.0.zip", {{"other/bin/x", "x"}});
  std::string x86 = archive;
  x86.replace(x86.find(R"("arch":"amd64")"), 14, R"("arch":"x86_64")");
  std::string win = archive;
  win.replace(win.find(R"("os":"linux")"), 12, R"("os":"windows")");
  site_.Publish({ArchiveEntry("other", "1.0.0", x86 + "," + win)});
  const std::string want = "other has no archive for linux/amd64 (it has: linux/x86_64, windows/amd64)";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list", "other"}, std::vector<std::string>{"install", "other"},
        std::vector<std::string>{"install", "other/1.0.0"}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    KeltResult r = RunKelt(args, Quiet());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
  }
}

// The note that nothing vouches for a file is said for an archive the user installs without a
// hash or signature, and only logged for the assets fetched without one by design.
TEST_F(KeltEdges, TheUnverifiedNoteIsShownOnlyForTheUsersArchive) {
  site_.Archive("bare-1.0.0.zip", {{"bare/bin/x", "x"}});
  site_.Publish({ArchiveEntry(
      "bare", "1.0.0",
      R"({"os":"linux","arch":"amd64","url":")" + site_.Url("/archives/bare-1.0.0.zip") + "\"}")});
  KeltResult r = RunKelt({"install", "bare"}, Quiet());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string note = "integrity not verified";
  size_t shown = 0;
  for (size_t at = r.out.find(note); at != std::string::npos; at = r.out.find(note, at + 1)) ++shown;
  EXPECT_EQ(shown, 1u) << r.out;
  EXPECT_NE(r.out.find("bare-1.0.0.zip; " + note), std::string::npos) << r.out;
  KeltResult listed = RunKelt({"list"}, Quiet());
  EXPECT_EQ(listed.out.find(note), std::string::npos) << listed.out;
  EXPECT_NE(ReadTestFile(TestHome() + "/.varnel/logs/kelt/kelt.log").find(note), std::string::npos);
}

}  // namespace
}  // namespace kelt::testing
