// The signals of the built program as a script, a terminal and an AI client send them: what the
// caller chose to ignore stays ignored, a cancel at any moment of an install says "cancelled"
// and nothing else, and nothing a hook started outlives the program, however it ends.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kelt_runner.h"
#include "support/package_site.h"
#include "support/test_env.h"

namespace kelt::testing {
namespace {

namespace fsys = std::filesystem;

// The hook of the fixture packages, by its first argument:
//   wait   records the signal mask and ignored signals its children start with, says it
//          started, waits for "go";
//   escape starts `sleep <seconds>` in a session of its own, then does as wait.
constexpr const char* kHookProgram =
    "#!/bin/sh\n"
    "case \"$1\" in\n"
    "  escape) setsid sleep \"$3\" & ;;\n"
    "esac\n"
    "grep -E '^Sig(Blk|Ign):' /proc/self/status > \"$HOME/sigs.$2\"\n"
    ": > \"$HOME/started.$2\"\n"
    "while [ ! -e \"$HOME/go\" ]; do sleep 0.05; done\n";

// The mask of a "Sig...:" line of /proc/<pid>/status.
uint64_t SignalMask(const std::string& status, const std::string& key) {
  std::istringstream lines(status);
  for (std::string l; std::getline(lines, l);) {
    if (l.rfind(key + ":", 0) == 0) return std::stoull(l.substr(key.size() + 1), nullptr, 16);
  }
  return 0;
}

std::string StatusOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Has(uint64_t mask, int sig) { return (mask >> (sig - 1)) & 1; }

// Processes running `sleep <seconds>`.
std::vector<pid_t> Sleepers(int seconds) {
  std::vector<pid_t> found;
  const std::string want = "sleep" + std::string(1, '\0') + std::to_string(seconds) + '\0';
  std::error_code ec;
  for (const auto& e : fsys::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "cmdline");
    std::stringstream s;
    s << in.rdbuf();
    if (s.str() == want) found.push_back(std::stoi(name));
  }
  return found;
}

KeltOptions Quiet() {
  KeltOptions o;
  o.env = {{"KELT_CI", "true"}};
  return o;
}

std::string McpCall(int id, const std::string& arguments) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"kelt","arguments":)" + arguments + "}}\n";
}

class KeltSignals : public ::testing::Test {
 protected:
  void SetUp() override { site_.Configure(TestHome()); }

  std::string HookedTool(const std::string& id, const std::string& hookArgs) {
    const std::string descriptor =
        R"({"id":")" + id +
        R"(","path":["bin"],"executable":{"sh:linux.x86_64":{"exe":"tool.sh"}},)"
        R"("function":{"postinstall":{"cmd":"$(sh) )" +
        hookArgs + R"("}}})";
    return ArchiveEntry(id, "1.0.0",
                        site_.Archive(id + "-1.0.0.zip", {{id + "/bin/tool.sh", kHookProgram, 0755},
                                                          {id + "/apack.json", descriptor}}));
  }

  static bool Started(const std::string& id) { return fsys::exists(TestHome() + "/started." + id); }

  PackageSite site_;
};

// A signal that the caller had ignored when it started the program (nohup's SIGHUP, the SIGINT
// of a script's `kelt install … &`) stays ignored for the whole run, on the command line and
// in the MCP server; the hooks start with it ignored too (the unpackers and whatever a hook
// starts must not die on a hang-up under nohup), every other signal at its default and none
// blocked.
TEST_F(KeltSignals, ASignalIgnoredByTheCallerStaysIgnored) {
  const std::string ignoreInt = "trap '' INT; exec \"$0\" \"$@\"";
  const struct {
    std::string name;
    std::vector<std::string> prefix;  // what starts the program with the signal ignored
    int sig;
    bool mcp;
  } cases[] = {
      {"nohup, command line", {"/usr/bin/nohup"}, SIGHUP, false},
      {"a script's background job, command line", {"/bin/sh", "-c", ignoreInt}, SIGINT, false},
      {"nohup, MCP server", {"/usr/bin/nohup"}, SIGHUP, true},
  };
  std::vector<std::string> entries;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string id = "keep" + std::to_string(i);
    entries.push_back(HookedTool(id, "wait " + id));
  }
  site_.Publish(entries);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string id = "keep" + std::to_string(i);
    fsys::remove(TestHome() + "/go");
    std::vector<std::string> args(c.prefix.begin() + 1, c.prefix.end());
    args.push_back(KELT_BINARY);
    if (c.mcp) {
      args.push_back("mcp");
    } else {
      args.insert(args.end(), {"install", id});
    }
    KeltOptions opts = Quiet();
    opts.keep_stdin_open = c.mcp;
    KeltProcess kelt(c.prefix[0], args, opts);
    if (c.mcp) kelt.Write(McpCall(1, R"({"command":"install","refs":[")" + id + "\"]}"));
    ASSERT_TRUE(WaitFor([&] { return Started(id); }, 60)) << kelt.OutSoFar();

    const std::string status = StatusOf(kelt.Pid());
    EXPECT_TRUE(Has(SignalMask(status, "SigIgn"), c.sig)) << status;
    EXPECT_FALSE(Has(SignalMask(status, "SigCgt"), c.sig)) << status;
    const std::string hook = ReadTestFile(TestHome() + "/sigs." + id);
    // The standard signals; the C library keeps two real-time ones of its own.
    EXPECT_EQ(SignalMask(hook, "SigIgn") & 0x7fffffffu, 1ull << (c.sig - 1)) << hook;
    EXPECT_EQ(SignalMask(hook, "SigBlk") & 0x7fffffffu, 0u) << hook;

    kelt.Signal(c.sig);
    if (c.mcp) {
      // Nothing cancels the call: it ends as it would have, and the server at the input's end.
      WriteTestFile(TestHome() + "/go", "");
      ASSERT_TRUE(
          WaitFor([&] { return kelt.OutSoFar().find(R"("id":1,)") != std::string::npos; }, 60));
      kelt.CloseInput();
      KeltResult r = kelt.Wait();
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out.find("isError"), std::string::npos) << r.out;
    } else {
      // A signal that is caught comes after it: the cancel is that one's, not the ignored one's.
      kelt.Signal(SIGTERM);
      KeltResult r = kelt.Wait();
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_NE(r.out.find("Cancelling... terminated\n"), std::string::npos) << r.out;
      EXPECT_EQ(
          r.out.find("Cancelling... " + std::string(c.sig == SIGHUP ? "hangup" : "interrupt")),
          std::string::npos)
          << r.out;
    }
  }
}

// Whether a cancelled run's message says "cancelled" and nothing else: it ends with
// "cancelled" as the last line or as its cause, and names no failure (what was done before
// may be said first).
bool IsCancelText(const std::string& text) {
  for (const char* wrong : {"not found", "source(s) failed", "could not sync", "failed", "error"}) {
    if (text.find(wrong) != std::string::npos) return false;
  }
  const std::string cancelled = "cancelled";
  return text.size() >= cancelled.size() &&
         text.compare(text.size() - cancelled.size(), cancelled.size(), cancelled) == 0;
}

// The same for the error output of the command line.
bool SaysCancelled(const std::string& err, bool json) {
  // A command's failure is "Error:" on a line of its own after an empty one.
  const std::string head = json ? "{\"error\": \"" : "\nError:\n", tail = json ? "\"}\n" : "\n";
  if (err.rfind(head, 0) != 0 || err.size() < head.size() + tail.size() ||
      err.compare(err.size() - tail.size(), tail.size(), tail) != 0)
    return false;
  return IsCancelText(err.substr(head.size(), err.size() - head.size() - tail.size()));
}

// Signals swept over the first 100 ms of an install, with the catalogue on disk and on a slow
// site: whatever the moment (the catalogue's sync or read, the dependencies, the engine's
// start, the download), the run either installs or ends with status 1 and "cancelled".
TEST_F(KeltSignals, ACancelAtAnyMomentOfAnInstallSaysCancelled) {
  site_.Publish({HookedTool("alpha", "none alpha")});
  WriteTestFile(TestHome() + "/go", "");
  KeltResult listed = RunKelt({"list"}, Quiet());  // the catalogue on disk
  ASSERT_EQ(listed.status, 0) << listed.out << listed.err;
  int installed = 0, cancelled = 0;
  // A newer catalogue, sent slowly: each run of the slow site downloads it anew.
  auto publishSlowly = [&] {
    site_.Publish({HookedTool("alpha", "none alpha")});
    site_.Server().Update("/manifest.zip", [](Route& r) {
      r.chunk_size = 64;
      r.chunk_delay_ms = 20;
    });
  };
  for (const bool slow : {false, true}) {
    for (const bool json : {false, true}) {
      for (int ms = 0; ms <= 100; ms += 5) {
        SCOPED_TRACE(std::string(slow ? "slow site" : "catalogue on disk") +
                     (json ? ", JSON" : ", text") + ", " + std::to_string(ms) + " ms");
        if (slow) publishSlowly();
        std::vector<std::string> args = {"install", "--force", "alpha"};
        if (json) args.insert(args.begin(), "--json");
        KeltProcess kelt(args, Quiet());
        // The run has begun once its handler is in place; the sweep counts from there.
        ASSERT_TRUE(
            WaitFor([&] { return Has(SignalMask(StatusOf(kelt.Pid()), "SigCgt"), SIGINT); }, 20));
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        kelt.Signal(SIGINT);
        KeltResult r = kelt.Wait();
        EXPECT_EQ(r.signal, 0);
        if (r.status == 0) {
          ++installed;
        } else {
          ++cancelled;
          EXPECT_EQ(r.status, 1);
          EXPECT_TRUE(SaysCancelled(r.err, json)) << r.out << r.err;
        }
      }
    }
  }
  EXPECT_GT(cancelled, 0);
  std::cout << "installed " << installed << ", cancelled " << cancelled << "\n";

  // The MCP server answers the call as cancelled, or with its result.
  for (int ms = 0; ms <= 100; ms += 20) {
    SCOPED_TRACE("MCP, " + std::to_string(ms) + " ms");
    publishSlowly();
    KeltOptions opts = Quiet();
    opts.keep_stdin_open = true;
    KeltProcess kelt({"mcp"}, opts);
    kelt.Write(McpCall(1, R"({"command":"install","force":true,"refs":["alpha"]})"));
    ASSERT_TRUE(
        WaitFor([&] { return Has(SignalMask(StatusOf(kelt.Pid()), "SigCgt"), SIGINT); }, 20));
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    kelt.Signal(SIGINT);
    bool ended = false;
    KeltResult r = kelt.WaitWithin(60, ended);
    EXPECT_TRUE(ended);
    const size_t at = r.out.find(R"("id":1,)");
    if (at == std::string::npos) continue;  // the signal stopped serving before the call began
    const std::string answer = r.out.substr(at, r.out.find('\n', at) - at);
    if (answer.find(R"("isError":true)") != std::string::npos) {
      const std::string key = R"("text":")";
      const size_t from = answer.find(key) + key.size();
      EXPECT_TRUE(IsCancelText(answer.substr(from, answer.find('"', from) - from))) << answer;
    }
  }
}

// A hook's descendant that left its group and session (setsid) is ended with the hook, however
// the program ends: cancelled by SIGINT, SIGTERM or SIGHUP, or killed.
TEST_F(KeltSignals, NoDescendantOfAHookOutlivesTheProgram) {
  const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGKILL};
  std::vector<std::string> entries;
  for (size_t i = 0; i < std::size(signals); ++i) {
    const std::string id = "esc" + std::to_string(i);
    entries.push_back(HookedTool(id, "escape " + id + " " + std::to_string(302 + i)));
  }
  site_.Publish(entries);
  for (size_t i = 0; i < std::size(signals); ++i) {
    const int sig = signals[i], seconds = 302 + static_cast<int>(i);
    SCOPED_TRACE(strsignal(sig));
    const std::string id = "esc" + std::to_string(i);
    KeltProcess kelt({"install", id}, Quiet());
    ASSERT_TRUE(WaitFor([&] { return Started(id) && !Sleepers(seconds).empty(); }, 60))
        << kelt.OutSoFar();
    const pid_t escaped = Sleepers(seconds).front();
    pid_t session = getsid(escaped);
    EXPECT_EQ(session, escaped) << "the sleeper has a session of its own";
    kelt.Signal(sig);
    bool ended = false;
    KeltResult r = kelt.WaitWithin(30, ended);
    EXPECT_TRUE(ended);
    if (sig != SIGKILL) {
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_NE(r.err.find("cancelled"), std::string::npos) << r.err;
      // Recorded as installed, and the run says whose hook did not run to its end.
      EXPECT_NE(r.err.find("postinstall hook did not complete for " + id + ": cancelled"),
                std::string::npos)
          << r.err;
    }
    EXPECT_TRUE(WaitFor([&] { return Sleepers(seconds).empty(); }, 10))
        << "sleep " << seconds << " still runs";
    if (!Sleepers(seconds).empty()) kill(Sleepers(seconds).front(), SIGKILL);
  }
}

// A portal on 127.0.0.1 that takes connections and never answers them.
class SilentPortal {
 public:
  SilentPortal() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("no loopback listener");
    port_ = ntohs(a.sin_port);
  }
  ~SilentPortal() {
    for (int c : taken_) ::close(c);
    ::close(fd_);
  }
  std::string Url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Waits up to `seconds` for a connection, and holds it unanswered.
  bool Connected(int seconds) {
    pollfd p = {fd_, POLLIN, 0};
    if (::poll(&p, 1, seconds * 1000) != 1) return false;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    taken_.push_back(c);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> taken_;
};

// A signal that comes while a command is still starting (the sign-in of the run's session,
// with a portal that never answers) ends the run as the signal's default would, whether the
// command cancels on signals once it runs or not.
TEST(KeltStartSignals, ASignalBeforeTheCommandRunsEndsTheRun) {
  const struct {
    std::vector<std::string> args;
    int sig;
  } cases[] = {
      {{"list"}, SIGTERM},
      {{"--json", "list"}, SIGHUP},
      {{"install", "alpha"}, SIGINT},
      {{"update", "--all"}, SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " " + strsignal(c.sig));
    SilentPortal portal;
    WriteKeltIni("sfOauthBaseUrl = " + portal.Url("/services/") + "\nsfClientId = client-1\n");
    KeltOptions opts = Quiet();
    opts.env["KELT_SECURE_TOKEN"] = "refresh-token-1";
    KeltProcess kelt(c.args, opts);
    ASSERT_TRUE(portal.Connected(60)) << kelt.OutSoFar();
    kelt.Signal(c.sig);
    bool ended = false;
    KeltResult r = kelt.WaitWithin(30, ended);
    EXPECT_TRUE(ended) << "the signal was held: " << r.out << r.err;
    EXPECT_EQ(r.signal, c.sig) << r.status << r.out << r.err;
  }
}

}  // namespace
}  // namespace kelt::testing
