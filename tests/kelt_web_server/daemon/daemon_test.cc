// The daemon as the command runs it: real child processes in the test's HOME.
#include "kelt_web_server/daemon/daemon.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/process.h"
#include "kelt_web_server/client/client.h"
#include "kelt_web_server/http/server.h"
#include "support/test_env.h"

namespace kelt::testing::web {
namespace {

struct Outcome {
  int status = -1;
  std::string out, err;
};

Outcome Daemon(const std::vector<std::string>& args, const char* program = KELT_WEB_DAEMON_CHILD) {
  std::vector<std::string> a = {"daemon"};
  a.insert(a.end(), args.begin(), args.end());
  kelt::proc::Cmd cmd(program, a);
  Outcome r;
  (void)cmd.Run(&r.out, &r.err);
  r.status = cmd.ExitCode();
  return r;
}

int FreePort() {
  auto [fd, port, err] = kelt::kelt_web_server::http::Listen("127.0.0.1", 0);
  ::close(fd);
  return port;
}

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The interface content and the manifests are local paths that do not exist: no
    // network, and the daemon starts all the same.
    WriteTestFile(TestHome() + "/.varnel/kelt/kelt.ini",
                  "[settings]\nassetsGui = " + TestHome() +
                      "/no-gui.zip\nassetsManifest = " + TestHome() + "/no-manifest.zip\n");
    lock = TestHome() + "/.varnel/kelt/daemon/daemon.lock";
  }
  void TearDown() override {
    // Never leave a daemon behind.
    if (std::filesystem::exists(lock)) Daemon({"--stop"});
  }
  std::string lock;
};

TEST_F(DaemonTest, StartServeStop) {
  const int port = FreePort();
  Outcome start = Daemon({"--start", "--port=" + std::to_string(port)});
  ASSERT_EQ(start.status, 0) << start.err;
  json::Value lk;
  std::string lock_text = ReadTestFile(lock);
  ASSERT_FALSE(json::Parse(lock_text, lk)) << lock_text;
  const int pid = lk["pid"].get<int>();
  // The requested port, unless another test took it meanwhile (then one 50 above).
  const std::string url = lk["url"].get<std::string>();
  const int served = std::stoi(url.substr(url.rfind(':') + 1));
  EXPECT_EQ((served - port) % 50, 0);
  EXPECT_EQ(lock_text, "{\n \"pid\": " + std::to_string(pid) + ",\n \"url\": \"" + url + "\"\n}");
  EXPECT_EQ(start.out, "KELT Daemon successfully started \nServer listening on: " + url +
                           " \nPID [" + std::to_string(pid) + "] \n");
  EXPECT_EQ(Get(served, "/").status, 200);

  Outcome again = Daemon({"--start", "--json"});
  ASSERT_EQ(again.status, 0);
  EXPECT_EQ(again.out,
            "{\n \"status\": \"KELT Daemon already running\",\n \"data\": {\n  \"pid\": " +
                std::to_string(pid) + ",\n  \"url\": \"" + url + "\"\n },\n \"error\": \"\"\n}");

  Outcome stop = Daemon({"--stop"});
  ASSERT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, "KELT Daemon successfully stopped \nServer stopped listening on: " + url +
                          " \nKilled PID [" + std::to_string(pid) + "] and removed lockfile \n");
  EXPECT_FALSE(std::filesystem::exists(lock));
  for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(::kill(pid, 0), 0);

  Outcome none = Daemon({"--stop"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err.rfind("Error: KELT Daemon not running with error: ", 0), 0u) << none.err;
}

TEST_F(DaemonTest, StaleLockNamingAnotherProgramLeavesItAlone) {
  kelt::proc::Cmd sleeper("sleep", {"30"});
  ASSERT_FALSE(sleeper.Start());
  const int other = sleeper.Pid();
  WriteTestFile(lock,
                "{\n \"pid\": " + std::to_string(other) + ",\n \"url\": \"http://127.0.0.1:1\"\n}");

  Outcome stop = Daemon({"--stop"});
  EXPECT_EQ(stop.status, 1);
  EXPECT_NE(stop.err.find("unable to find PID [" + std::to_string(other) + "]"), std::string::npos)
      << stop.err;
  EXPECT_TRUE(std::filesystem::exists(lock));  // left in place

  const int port = FreePort();
  Outcome start = Daemon({"--start", "--port=" + std::to_string(port)});
  ASSERT_EQ(start.status, 0) << start.err;
  EXPECT_NE(
      ReadTestFile(TestHome() + "/.varnel/logs/kelt/start.log")
          .find(
              "Lockfile found but process not running. Attempting to remove old/stale lock file."),
      std::string::npos);
  EXPECT_EQ(::kill(other, 0), 0);  // the other program still runs
  ASSERT_EQ(Daemon({"--stop"}).status, 0);
  EXPECT_EQ(::kill(other, 0), 0);
  sleeper.Signal(SIGKILL);
  (void)sleeper.Wait();
}

TEST_F(DaemonTest, SignalRemovesTheLockAndBusyPortsAreSkipped) {
  // The requested port is busy: the daemon serves 50 above it.
  auto [busy_fd, busy, err] = kelt::kelt_web_server::http::Listen("127.0.0.1", 0);
  ASSERT_FALSE(err);
  if (busy + 50 > 65535) GTEST_SKIP() << "no room above the free port";
  Outcome start = Daemon({"--start", "--port=" + std::to_string(busy)});
  ::close(busy_fd);
  if (start.status != 0 && start.err.find("not listening") != std::string::npos)
    GTEST_SKIP() << "the port 50 above was taken meanwhile";
  ASSERT_EQ(start.status, 0) << start.err;
  json::Value lk;
  ASSERT_FALSE(json::Parse(ReadTestFile(lock), lk));
  // 50 above, or 50 above that when a parallel test held that port meanwhile.
  const std::string url = lk["url"].get<std::string>();
  ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
  const int served = std::stoi(url.substr(url.rfind(':') + 1));
  EXPECT_TRUE(served > busy && (served - busy) % 50 == 0) << url << " from " << busy;
  const int pid = lk["pid"].get<int>();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  for (int i = 0; i < 250 && std::filesystem::exists(lock); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(std::filesystem::exists(lock));
  EXPECT_NE(ReadTestFile(TestHome() + "/.varnel/logs/kelt/daemon.log").find("Removed lockfile ["),
            std::string::npos);
}

TEST_F(DaemonTest, TheBuiltProgramsDaemonCommand) {
  const int port = FreePort();
  Outcome start = Daemon({"--start", "-p", std::to_string(port)}, KELT_PROGRAM);
  ASSERT_EQ(start.status, 0) << start.err;
  EXPECT_EQ(start.out.rfind("KELT Daemon successfully started \nServer listening on: ", 0), 0u);
  json::Value lk;
  ASSERT_FALSE(json::Parse(ReadTestFile(lock), lk));
  const std::string url = lk["url"].get<std::string>();
  EXPECT_EQ(Get(std::stoi(url.substr(url.rfind(':') + 1)), "/api/auth/status").status, 200);
  // The flag rules come before anything runs.
  Outcome refused = Daemon({"--stop", "--port", "1234"}, KELT_PROGRAM);
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(std::filesystem::exists(lock));
  Outcome stop = Daemon({"--stop", "--json"}, KELT_PROGRAM);
  ASSERT_EQ(stop.status, 0) << stop.err;
  EXPECT_NE(stop.out.find("\"status\": \"KELT Daemon successfully stopped\""), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(lock));
  Outcome none = Daemon({"--stop", "--json"}, KELT_PROGRAM);
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err.rfind("Error: KELT Daemon not running with error: ", 0), 0u) << none.err;
}

}  // namespace
}  // namespace kelt::testing::web
