// The daemon as the command runs it: real child processes in the test's HOME.
#include "kelt_web_server/daemon/daemon.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "base/process.h"
#include "kelt_web_server/client/client.h"
#include "kelt_web_server/http/server.h"
#include "kelt_web_server/http/stdlog.h"
#include "support/test_env.h"

namespace kelt::testing::web {
namespace {

struct Outcome {
  int status = -1;
  std::string out, err;
};

// `before`: arguments ahead of "daemon" (for a program such as env that runs the tool).
Outcome Daemon(const std::vector<std::string>& args, const char* program = KELT_WEB_DAEMON_CHILD,
               const std::vector<std::string>& before = {}) {
  std::vector<std::string> a = before;
  a.push_back("daemon");
  a.insert(a.end(), args.begin(), args.end());
  kelt::proc::Cmd cmd(program, a);
  Outcome r;
  Error e = cmd.Run(&r.out, &r.err);
  r.status = cmd.ExitCode();
  // A start that failed or a signal says why beside what the program printed.
  if (e && r.status == -1) r.err += "[run: " + e.Message() + "]";
  return r;
}

int FreePort() {
  auto [fd, port, err] = kelt::kelt_web_server::http::Listen("127.0.0.1", 0);
  ::close(fd);
  return port;
}

// Runs `argv` as an ordinary user: a thread limit binds no root process, so as root the
// program runs as "nobody" (the test's HOME is then given to that user first), started by
// setpriv. setpriv reaches the program with root's rights; a tool running as "nobody" would
// not, in a folder that other accounts cannot enter (a clone in root's home). So `launcher`
// (prlimit setting a limit) runs before setpriv, as root, and the limit goes with the
// program to "nobody".
constexpr uid_t kNobody = 65534;
bool AsRoot() { return ::geteuid() == 0; }

Outcome AsUser(std::vector<std::string> argv, std::vector<std::string> launcher = {}) {
  if (AsRoot()) {
    std::vector<std::string> wrapped = {"setpriv", "--reuid=" + std::to_string(kNobody),
                                        "--regid=" + std::to_string(kNobody), "--clear-groups",
                                        "--"};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    argv = std::move(wrapped);
  }
  argv.insert(argv.begin(), launcher.begin(), launcher.end());
  kelt::proc::Cmd cmd(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
  Outcome r;
  (void)cmd.Run(&r.out, &r.err);
  r.status = cmd.ExitCode();
  return r;
}

bool GiveHomeTo(uid_t uid) {
  std::error_code ec;
  bool ok = ::lchown(TestHome().c_str(), uid, uid) == 0;
  for (auto it = std::filesystem::recursive_directory_iterator(TestHome(), ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    ok = ::lchown(it->path().c_str(), uid, uid) == 0 && ok;
  return ok && !ec;
}

// The status of the reply to one raw request to 127.0.0.1:port, sent as the account `uid`
// when one is given (0 when no reply came). The client is bash from /usr/bin and its /dev/tcp,
// which any account can run wherever the checkout lies.
constexpr const char* kBash = "/usr/bin/bash";
int RawStatus(std::optional<uid_t> uid, int port, const std::string& request) {
  std::vector<std::string> argv;
  if (uid) {
    const std::string id = std::to_string(*uid);
    argv = {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
  }
  argv.insert(argv.end(),
              {kBash, "-c",
               "exec 3<>/dev/tcp/127.0.0.1/$0 && printf '%s' \"$1\" >&3 && IFS= read -r line <&3 "
               "&& printf '%s' \"$line\"",
               std::to_string(port), request});
  kelt::proc::Cmd cmd(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
  cmd.SetDir("/");
  std::string out;
  (void)cmd.Run(&out, nullptr);
  // "HTTP/1.1 403 Forbidden"
  if (out.rfind("HTTP/1.1 ", 0) != 0 || out.size() < 12) return 0;
  return std::atoi(out.substr(9, 3).c_str());
}

std::string RouteRequest(int port, const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nConnection: close\r\n\r\n";
}

std::string UpgradeRequest(int port, const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// Whether `pid` is a live (not a dead, unreaped) process running "daemon --run".
bool RunsDaemon(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t paren = text.rfind(')');
  if (paren == std::string::npos || text.size() < paren + 3 || text[paren + 2] == 'Z') return false;
  std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  for (std::string a; std::getline(f, a, '\0');) args.push_back(a);
  return std::find(args.begin(), args.end(), "daemon") != args.end() &&
         std::find(args.begin(), args.end(), "--run") != args.end();
}

// The live daemons started with this test's HOME (tests running at the same time have others).
std::vector<int> DaemonsOfThisTest() {
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    std::ifstream env("/proc/" + name + "/environ");
    bool ours = false;
    for (std::string var; std::getline(env, var, '\0');) ours = ours || var == "HOME=" + TestHome();
    if (ours && RunsDaemon(pid)) found.push_back(pid);
  }
  return found;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A field of /proc/<pid>/status in kB ("VmRSS").
long StatusKb(int pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

// The hard limit of processes of `pid` as prlimit takes it ("unlimited" or a number).
std::string HardProcessLimit(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Max processes", 0) != 0) continue;
    std::istringstream in(line.substr(std::string("Max processes").size()));
    std::string soft, hard;
    in >> soft >> hard;
    return hard;
  }
  return "unlimited";
}

// Watches `dir` for `name` to be made; set up before the program that makes it starts.
class Creation {
 public:
  Creation(const std::string& dir, std::string name) : path_(dir + "/" + name), name_(name) {
    std::filesystem::create_directories(dir);
    fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd_ >= 0) ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO);
  }
  ~Creation() {
    if (fd_ >= 0) ::close(fd_);
  }
  Creation(const Creation&) = delete;
  Creation& operator=(const Creation&) = delete;
  // False when it has not been made within `wait`.
  bool Wait(std::chrono::seconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!std::filesystem::exists(path_)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 100))) <= 0) continue;
      alignas(inotify_event) char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      for (ssize_t i = 0; i < n;) {
        auto* ev = reinterpret_cast<inotify_event*>(buf + i);
        if (ev->len > 0 && name_ == ev->name) return true;
        i += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    return true;
  }

 private:
  std::string path_, name_;
  int fd_ = -1;
};

class DaemonTest : public ::testing::Test {
 protected:
  // As root, hands the test's HOME to "nobody" and checks that "nobody" may run the daemon
  // here the way the tests start it (the program with no flag does nothing and succeeds) and
  // may write the HOME it then works in. Empty when it may, else why not.
  std::string CannotRunAsUser() {
    if (!AsRoot()) return "";
    HoldUser();
    if (Outcome probe = AsUser({KELT_WEB_DAEMON_CHILD}, {"prlimit"}); probe.status != 0)
      return "the daemon program cannot run as \"nobody\" here: " + probe.err;
    if (!GiveHomeTo(kNobody)) return "the test's HOME cannot be given to \"nobody\"";
    if (AsUser({"test", "-w", TestHome()}).status != 0)
      return "\"nobody\" cannot reach the test's HOME " + TestHome();
    return "";
  }
  // Process limits count every task of the user: two tests running as "nobody" at once
  // would share them. The folder of the daemon program serves as their mutex; the lock is
  // held until this fixture is gone, after its daemons have been ended.
  void HoldUser() {
    if (user_lock_ >= 0) return;
    // A lock file open for writing: an NFS client locks nothing else.
    const std::string lock =
        std::filesystem::path(KELT_WEB_DAEMON_CHILD).parent_path().string() + "/.as-user.lock";
    user_lock_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (user_lock_ >= 0) ::flock(user_lock_, LOCK_EX);
  }
  ~DaemonTest() override {
    if (user_lock_ >= 0) ::close(user_lock_);
  }
  void SetUp() override {
    // The interface content and the manifests are local paths that do not exist: no
    // network, and the daemon starts all the same.
    WriteTestFile(TestHome() + "/.varnel/kelt/kelt.ini",
                  "[settings]\nassetsGui = " + TestHome() +
                      "/no-gui.zip\nassetsManifest = " + TestHome() + "/no-manifest.zip\n");
    lock = TestHome() + "/.varnel/kelt/daemon/daemon.lock";
  }
  int user_lock_ = -1;
  void TearDown() override {
    // Never leave a daemon behind.
    if (std::filesystem::exists(lock)) Daemon({"--stop"});
    for (int pid : daemons)
      if (RunsDaemon(pid)) ::kill(pid, SIGKILL);
    // Gone, not only signalled: the next test as the same user counts its tasks.
    for (int pid : daemons)
      for (int i = 0; i < 1000 && std::filesystem::exists("/proc/" + std::to_string(pid)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The daemon the lock file names; it is killed at the end of the test whatever happens.
  int LockedPid() {
    json::Value lk;
    if (json::Parse(ReadTestFile(lock), lk) || !lk.contains("pid")) return 0;
    const int pid = lk["pid"].get<int>();
    daemons.push_back(pid);
    return pid;
  }
  int LockedPort() {
    json::Value lk;
    if (json::Parse(ReadTestFile(lock), lk) || !lk.contains("url")) return 0;
    const std::string url = lk["url"].get<std::string>();
    return std::stoi(url.substr(url.rfind(':') + 1));
  }
  // Until the daemon the lock file names answers on its port; false after half a minute.
  bool Answers() {
    for (int i = 0; i < 300; ++i) {
      if (LockedPort() > 0 && StatusWithin(LockedPort(), "/", std::chrono::seconds(1)) == 200)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  std::string DaemonLog() { return ReadTestFile(TestHome() + "/.varnel/logs/kelt/daemon.log"); }

  std::string lock;
  std::vector<int> daemons;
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
  EXPECT_FALSE(sleeper.Signal(SIGKILL));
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
  const int pid = LockedPid();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  // Until it has ended: the lock goes before the line that says so is written.
  for (int i = 0; i < 250 && RunsDaemon(pid); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(std::filesystem::exists(lock));
  EXPECT_NE(DaemonLog().find("Removed lockfile ["), std::string::npos);
}

// A start that comes while the daemon is stopping waits for it to end: never two daemons.
TEST_F(DaemonTest, AStartDuringAStopWaitsForTheStoppingDaemon) {
  ASSERT_EQ(Daemon({"--start", "--port=" + std::to_string(FreePort())}).status, 0);
  const int old = LockedPid();
  ASSERT_EQ(::kill(old, SIGTERM), 0);
  for (int i = 0; i < 250 && DaemonLog().find("Exit command received") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Outcome again = Daemon({"--start", "--port=" + std::to_string(FreePort())});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out.rfind("KELT Daemon successfully started \n", 0), 0u) << again.out;
  EXPECT_FALSE(RunsDaemon(old)) << "the stopping daemon ran beside the new one";
  EXPECT_NE(LockedPid(), old);
  EXPECT_EQ(StatusWithin(LockedPort(), "/", std::chrono::seconds(30)), 200);
}

// The start lock and the stopping lock are the owner's alone, one left open to others by an
// earlier run too: no other account can open them to keep the owner's starts and stops
// waiting. And a stopping lock that some other holder keeps anyway does not keep the daemon
// from stopping.
TEST_F(DaemonTest, TheDaemonsLocksAreItsOwnersAloneAndAHeldOneCostsNoStop) {
  const std::string dir = TestHome() + "/.varnel/kelt/daemon";
  const std::string stopping = lock + ".stopping", start_lock = lock + ".start";
  std::filesystem::create_directories(dir);
  WriteTestFile(stopping, "");
  ASSERT_EQ(::chmod(stopping.c_str(), 0644), 0);
  ASSERT_EQ(Daemon({"--start", "--port=" + std::to_string(FreePort())}).status, 0);
  const int pid = LockedPid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(ModeOf(stopping), 0600u);
  EXPECT_EQ(ModeOf(start_lock), 0600u);

  if (AsRoot()) HoldUser();
  if (AsRoot() && AsUser({"setpriv", "--", "true"}).status == 0) {
    // "nobody" may reach the folder and read the lock file itself, not lock the locks.
    for (std::filesystem::path d = dir; d.string().size() >= TestHome().size(); d = d.parent_path())
      ASSERT_EQ(::chmod(d.c_str(), 0755), 0) << d;
    Outcome read = AsUser({"cat", lock});
    ASSERT_EQ(read.status, 0) << read.err;
    for (const std::string& file : {stopping, start_lock}) {
      SCOPED_TRACE(file);
      Outcome held = AsUser({"flock", "-n", "-x", file, "true"});
      EXPECT_NE(held.status, 0) << "another account locked it";
    }
  }

  // A holder that opened the stopping lock before its mode was mended.
  int other = ::open(stopping.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  if (::flock(other, LOCK_EX) != 0 && errno == EBADF) {
    // Where locks are granted only on files open for writing (NFS), such a holder opened it so.
    ::close(other);
    other = ::open(stopping.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
  }
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  for (int i = 0; i < 500 && RunsDaemon(pid); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(RunsDaemon(pid)) << "the daemon waits for the stopping lock";
  EXPECT_FALSE(std::filesystem::exists(lock));
  const std::string log = DaemonLog();
  EXPECT_NE(log.find("the stopping lock is held by another process; stopping without it"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Removed lockfile ["), std::string::npos) << log;
  ::close(other);
  Outcome again = Daemon({"--start", "--port=" + std::to_string(FreePort())});
  EXPECT_EQ(again.status, 0) << again.err;
  LockedPid();
}

// Whether a connection to 127.0.0.1:port is waiting for its handshake (in SYN-SENT).
bool Connecting(int port) {
  std::ifstream tcp("/proc/net/tcp");
  char want[16];
  std::snprintf(want, sizeof want, ":%04X", port);
  std::string line;
  std::getline(tcp, line);  // the heading
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state;
    in >> slot >> local >> remote >> state;
    if (state == "02" && remote.size() > 5 && remote.substr(remote.size() - 5) == want) return true;
  }
  return false;
}

// The listening socket of `pid` on `port`, taken from it (a descriptor of the same socket).
int TakeListener(int pid, int port) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return -1;
  int found = -1;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       found < 0 && !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const int target = std::stoi(it->path().filename());
    int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, target, 0));
    if (fd < 0) continue;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    int listening = 0;
    socklen_t optlen = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
        addr.sin_family == AF_INET && ntohs(addr.sin_port) == port &&
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) == 0 && listening) {
      found = fd;
    } else {
      ::close(fd);
    }
  }
  ::close(pidfd);
  return found;
}

// A stop signal that lands after the start has seen no daemon stopping, while it asks the
// daemon for an answer, closes the daemon's listener: the start then waits for the stopping
// daemon to end instead of killing it while its work ends. The daemon is held still and its
// listener's queue made full: the start's connection waits there for its handshake until the
// listener is shut and the connection is refused.
TEST_F(DaemonTest, AStopThatBeginsWhileAStartAsksIsWaitedForNotKilled) {
  kelt::proc::Cmd daemon(KELT_WEB_DAEMON_CHILD,
                         {"daemon", "--run", "--port=" + std::to_string(FreePort())});
  ASSERT_FALSE(daemon.Start());
  daemons.push_back(daemon.Pid());
  ASSERT_TRUE(Answers());
  const int port = LockedPort();
  const int listener = TakeListener(daemon.Pid(), port);
  if (listener < 0) GTEST_SKIP() << "the daemon's listener cannot be reached here";
  ASSERT_EQ(::kill(daemon.Pid(), SIGSTOP), 0);
  // Until each of its threads has stopped: none may take a connection from the queue.
  auto still = [&] {
    std::error_code ec;
    const std::string tasks = "/proc/" + std::to_string(daemon.Pid()) + "/task";
    for (auto it = std::filesystem::directory_iterator(tasks, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      std::ifstream stat(it->path() / "stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      const size_t paren = text.rfind(')');
      if (paren == std::string::npos || text.size() < paren + 3 || text[paren + 2] != 'T')
        return false;
    }
    return !ec;
  };
  for (int i = 0; i < 500 && !still(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(still());
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> queued;  // accepted by the system, never taken: the queue is full
  bool full = false;
  for (int i = 0; i < 8 && !full; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    pollfd p{c, POLLOUT, 0};
    full = ::poll(&p, 1, 300) == 0;
    if (full) {
      ::close(c);
    } else {
      queued.push_back(c);
    }
  }
  ASSERT_TRUE(full);

  Outcome start;
  std::thread starting([&] {
    start = Daemon({"--start", "--port=" + std::to_string(FreePort())});
  });
  bool asking = false;
  for (int i = 0; i < 1500 && !(asking = Connecting(port)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The stop begins: its lock is taken, then the listener closes.
  const std::string stopping = lock + ".stopping";
  int held = ::open(stopping.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  EXPECT_EQ(::flock(held, LOCK_EX), 0);
  ::shutdown(listener, SHUT_RDWR);
  for (int c : queued) ::close(c);
  const std::string start_log = TestHome() + "/.varnel/logs/kelt/start.log";
  bool waits = false;
  for (int i = 0; i < 500 && !waits && RunsDaemon(daemon.Pid()); ++i) {
    waits = ReadTestFile(start_log).find("A KELT Daemon is stopping. Waiting for it to end.") !=
            std::string::npos;
    if (!waits) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(asking) << "the start never asked the listener";
  EXPECT_TRUE(waits) << ReadTestFile(start_log);
  ::kill(daemon.Pid(), SIGTERM);
  ::kill(daemon.Pid(), SIGCONT);
  // It ends by its stop (its serving may fail first, on the listener shut under it).
  Error ended = daemon.Wait();
  EXPECT_NE(ended.Message(), "signal: killed") << "the start killed the stopping daemon";
  ::close(listener);
  ::close(held);
  starting.join();
  ASSERT_EQ(start.status, 0) << start.err;
  EXPECT_EQ(start.out.rfind("KELT Daemon successfully started \n", 0), 0u) << start.out;
  EXPECT_NE(LockedPid(), daemon.Pid());
}

// A serving that fails on its own (its listener stops listening) ends the run with its error,
// even when a stop signal comes while its work ends: the stop only marks it as stopping.
TEST_F(DaemonTest, AStopSignalAfterTheServingFailedKeepsItsError) {
  kelt::proc::Cmd daemon(KELT_WEB_DAEMON_CHILD,
                         {"daemon", "--run", "--port=" + std::to_string(FreePort())});
  auto [stderr_pipe, perr] = daemon.StderrPipe();
  ASSERT_FALSE(perr);
  ASSERT_FALSE(daemon.Start());
  daemons.push_back(daemon.Pid());
  ASSERT_TRUE(Answers());
  const int listener = TakeListener(daemon.Pid(), LockedPort());
  if (listener < 0) GTEST_SKIP() << "the daemon's listener cannot be reached here";
  // The daemon closes its listener once its serving has ended with the failure.
  int own = -1;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(daemon.Pid()) + "/fd")) {
    struct stat a {
    }, b{};
    if (::stat(entry.path().c_str(), &a) == 0 && ::fstat(listener, &b) == 0 && a.st_ino == b.st_ino)
      own = std::stoi(entry.path().filename());
  }
  ASSERT_GE(own, 0);
  const std::string own_path =
      "/proc/" + std::to_string(daemon.Pid()) + "/fd/" + std::to_string(own);
  ASSERT_EQ(::shutdown(listener, SHUT_RDWR), 0);
  for (int i = 0; i < 10000 && std::filesystem::exists(own_path); ++i)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  ::kill(daemon.Pid(), SIGTERM);
  const std::string said = stderr_pipe->ReadAll().first;
  Error ended = daemon.Wait();
  ::close(listener);
  EXPECT_EQ(daemon.ExitCode(), 1) << (ended ? ended.Message() : "status 0") << "\n" << said;
  EXPECT_NE(said.find("Error: accept: "), std::string::npos) << said;
}

// A daemon that has begun to stop has closed its listener but keeps its lock file until its
// work ends: a stop still ends it. A process of the test that runs "daemon --run" and listens
// nowhere stands in for it, while the test holds the stopping lock.
TEST_F(DaemonTest, AStopEndsADaemonThatHasBegunToStop) {
  kelt::proc::Cmd stopping_daemon(kBash, {"-c", "while :; do sleep 1; done", "daemon", "--run"});
  ASSERT_FALSE(stopping_daemon.Start());
  const int pid = stopping_daemon.Pid();
  daemons.push_back(pid);
  const std::string url = "http://127.0.0.1:" + std::to_string(FreePort());
  WriteTestFile(lock, "{\n \"pid\": " + std::to_string(pid) + ",\n \"url\": \"" + url + "\"\n}");
  int held = ::open((lock + ".stopping").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  Outcome stop = Daemon({"--stop"});
  ::close(held);
  ASSERT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, "KELT Daemon successfully stopped \nServer stopped listening on: " + url +
                          " \nKilled PID [" + std::to_string(pid) + "] and removed lockfile \n");
  EXPECT_EQ(stopping_daemon.Wait().Message(), "signal: killed");
  EXPECT_FALSE(std::filesystem::exists(lock));
}

// A start that took a daemon's lock for stale has written its own daemon's since: the first
// daemon, as it ends, leaves that lock file to the daemon it names.
TEST_F(DaemonTest, AnEndingDaemonLeavesALockFileThatNamesAnother) {
  kelt::proc::Cmd daemon(KELT_WEB_DAEMON_CHILD,
                         {"daemon", "--run", "--port=" + std::to_string(FreePort())});
  ASSERT_FALSE(daemon.Start());
  daemons.push_back(daemon.Pid());
  ASSERT_TRUE(Answers());
  const std::string others =
      "{\n \"pid\": " + std::to_string(::getpid()) + ",\n \"url\": \"http://127.0.0.1:1\"\n}";
  WriteTestFile(lock, others);
  ASSERT_EQ(::kill(daemon.Pid(), SIGTERM), 0);
  Error ended = daemon.Wait();
  EXPECT_FALSE(ended) << ended.Message();
  EXPECT_EQ(ReadTestFile(lock), others);
  std::filesystem::remove(lock);
}

// A lock file that cannot be written whole (a full disk) is not left behind: an empty or cut
// one would keep every later start from reading it. The run says why, and so does a start,
// in its result and its log, and it leaves no daemon. The daemon's folder is a full tmpfs in
// a mount namespace of the child's own.
TEST_F(DaemonTest, ALockFileThatCannotBeWrittenIsNotLeftBehind) {
  if (!AsRoot()) GTEST_SKIP() << "mounting a tmpfs needs root";
  const std::string dir = TestHome() + "/.varnel/kelt/daemon";
  const std::string start_log = TestHome() + "/.varnel/logs/kelt/start.log";
  std::filesystem::create_directories(dir);
  const std::string full = "unable to create lock file with error: write " + dir +
                           "/daemon.lock: no space left on device";
  struct Case {
    const char* command;
    std::string said;
  };
  const Case cases[] = {
      {"--run", "Error: " + full + "\n"},
      {"--start",
       "Error: KELT Daemon not running with error: the daemon process ended with status 1: " +
           full + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string script =
        "mount -t tmpfs -o size=4k tmpfs \"$0\" || { echo 'skip: no tmpfs'; exit 0; }\n"
        "head -c 65536 /dev/zero > \"$0/fill\" 2>/dev/null\n"
        "\"$1\" daemon \"$3\" --port=\"$2\"; echo \"status=$?\"\n"
        "if [ -e \"$0/daemon.lock\" ]; then echo 'lock left'; else echo 'no lock'; fi\n";
    kelt::proc::Cmd child("unshare",
                          {"-m", "--propagation", "private", "/bin/sh", "-c", script, dir,
                           KELT_WEB_DAEMON_CHILD, std::to_string(FreePort()), c.command});
    std::string out, err;
    Error ran = child.Run(&out, &err);
    if (ran && out.empty()) GTEST_SKIP() << "no mount namespace of its own: " << err;
    if (out.rfind("skip: ", 0) == 0) GTEST_SKIP() << out;
    std::vector<int> running = DaemonsOfThisTest();
    daemons.insert(daemons.end(), running.begin(), running.end());
    EXPECT_NE(out.find("status=1\n"), std::string::npos) << out << err;
    EXPECT_NE(out.find("no lock\n"), std::string::npos) << out << err;
    EXPECT_EQ(err, c.said);
    EXPECT_TRUE(running.empty());
  }
  // The start's log says so too, and nothing else went wrong.
  const std::string logged = ReadTestFile(start_log);
  EXPECT_NE(logged.find(cases[1].said.substr(7)), std::string::npos) << logged;
  EXPECT_EQ(logged.find("no such file"), std::string::npos) << logged;
}

// The start's and the stop's results follow the rule of every command: a reader that went
// away ends them quietly with 141; another failure to write says what was done.
TEST_F(DaemonTest, AResultThatCannotBeWrittenSaysWhatWasDone) {
  struct Case {
    const char* name;
    const char* shell;  // runs "$0 daemon $1", prints its status on standard error
    int status;
    std::string said;  // the start of what it says on standard error
    bool tool_only;    // the tool's own start-up holds a closed stream's slot; the stand-in not
  };
  const std::string url_said = "Error: the installer service was started at http://127.0.0.1:";
  const Case cases[] = {
      {"a closed pipe", "{ sleep 0.3; \"$0\" daemon $1; echo \" status=$?\" >&2; } | true", 141, "",
       false},
      {"a full disk", "\"$0\" daemon $1 >/dev/full; echo \" status=$?\" >&2", 1, url_said, false},
      {"a closed output", "\"$0\" daemon $1 >&-; echo \" status=$?\" >&2", 1, url_said, true},
  };
  for (const char* program : {KELT_WEB_DAEMON_CHILD, KELT_PROGRAM}) {
    for (const Case& c : cases) {
      if (c.tool_only && program != std::string(KELT_PROGRAM)) continue;
      SCOPED_TRACE(std::string(c.name) + " for " + program);
      kelt::proc::Cmd start(
          kBash, {"-c", c.shell, program, "--start --port=" + std::to_string(FreePort())});
      std::string err;
      (void)start.Run(nullptr, &err);
      EXPECT_NE(err.find(" status=" + std::to_string(c.status)), std::string::npos) << err;
      EXPECT_EQ(err.rfind(c.said, 0), 0u) << err;
      if (!c.said.empty()) {
        EXPECT_NE(err.find(", but this could not be written: "), std::string::npos) << err;
      }
      EXPECT_NE(LockedPid(), 0) << "the daemon did start";
      kelt::proc::Cmd stop(kBash, {"-c", c.shell, program, "--stop"});
      err.clear();
      (void)stop.Run(nullptr, &err);
      EXPECT_NE(err.find(" status=" + std::to_string(c.status)), std::string::npos) << err;
      if (!c.said.empty()) {
        EXPECT_EQ(err.rfind("Error: the installer service at http://127.0.0.1:", 0), 0u) << err;
      }
      EXPECT_FALSE(std::filesystem::exists(lock));
    }
  }
}

// A library that cannot be opened is named in the list's error, with the loader's reason, as
// the command line names it.
TEST_F(DaemonTest, TheListNamesALibraryThatCannotBeOpened) {
  const std::string dir = MakeTempDir("libs");
  WriteTestFile(dir + "/libcurl.so.4", "not a library\n");
  kelt::proc::Cmd start(KELT_PROGRAM,
                        {"daemon", "--start", "--port=" + std::to_string(FreePort())});
  start.SetEnv(kelt::proc::EnvironWith({"LD_LIBRARY_PATH=" + dir}));
  std::string out, err;
  (void)start.Run(&out, &err);
  ASSERT_EQ(start.ExitCode(), 0) << err;
  ASSERT_NE(LockedPid(), 0);
  Reply list = Get(LockedPort(), "/api/list");
  EXPECT_EQ(list.status, 500) << list.body;
  EXPECT_NE(list.body.find("libcurl.so.4 could not be loaded: " + dir + "/libcurl.so.4: "),
            std::string::npos)
      << list.body;
  EXPECT_EQ(Daemon({"--stop"}, KELT_PROGRAM).status, 0);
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

// The browser opener of --open is started as every child of the tool: the secret token the
// daemon was given does not reach it, nor the browser it starts.
TEST_F(DaemonTest, TheBrowserOpenerGetsNoSecret) {
  const std::string bin = TestHome() + "/opener-bin", seen = TestHome() + "/opener-seen";
  std::filesystem::create_directories(bin);
  {
    std::ofstream f(bin + "/xdg-open");
    f << "#!/bin/sh\necho \"$1 ${KELT_SECURE_TOKEN-none}\" > '" << seen << ".part'\n"
      << "mv '" << seen << ".part' '" << seen << "'\n";
  }
  ::chmod((bin + "/xdg-open").c_str(), 0755);
  const int port = FreePort();
  // The token goes in through env: the test's own children never get it.
  Outcome start = Daemon({"--start", "--open", "-p", std::to_string(port)}, "/usr/bin/env",
                         {"KELT_SECURE_TOKEN=secret-token", "PATH=" + bin + ":" + getenv("PATH"),
                          KELT_WEB_DAEMON_CHILD});
  ASSERT_EQ(start.status, 0) << start.err;
  for (int i = 0; i < 250 && !std::filesystem::exists(seen); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string opened = ReadTestFile(seen);
  EXPECT_EQ(opened.rfind("http://", 0), 0u) << opened;
  EXPECT_EQ(opened.substr(opened.find(' ')), " none\n");
  EXPECT_EQ(Daemon({"--stop"}).status, 0);
}

TEST_F(DaemonTest, AStartAtTheThreadLimitSaysTheDaemonIsNotRunning) {
  if (std::string why = CannotRunAsUser(); !why.empty()) GTEST_SKIP() << why;
  // Two processes for the user at most: the daemon's process can be made, not its threads.
  // The account's other processes (other tests run as it meanwhile) count too: while they
  // leave no room for the start itself to run (it ends by a signal, or setpriv cannot even
  // execute it), it is tried again.
  Outcome start;
  for (int i = 0; i < 600; ++i) {
    start = AsUser(
        {KELT_WEB_DAEMON_CHILD, "daemon", "--start", "--port=" + std::to_string(FreePort())},
        {"prlimit", "--nproc=2:"});
    const bool not_started =
        start.status == -1 ||
        (start.status == 126 && start.err.find("failed to execute") != std::string::npos);
    if (!not_started) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(start.status, 1);
  EXPECT_EQ(start.out, "");
  EXPECT_EQ(start.err.rfind("Error: ", 0), 0u) << start.err;
  EXPECT_EQ(start.err.find("already running"), std::string::npos) << start.err;
  EXPECT_FALSE(std::filesystem::exists(lock));
}

TEST_F(DaemonTest, AtTheThreadLimitConnectionsAreRefusedAndTheDaemonLivesOn) {
  if (std::string why = CannotRunAsUser(); !why.empty()) GTEST_SKIP() << why;
  Outcome start =
      AsUser({KELT_WEB_DAEMON_CHILD, "daemon", "--start", "--port=" + std::to_string(FreePort())},
             {"prlimit"});
  ASSERT_EQ(start.status, 0) << start.err;
  const int pid = LockedPid();
  const int port = LockedPort();
  ASSERT_GT(pid, 0);
  WsClient page(port, "/ws/limited");  // served on the io threads, which exist already
  const std::string hard = HardProcessLimit(pid);
  // No further thread for the daemon's user, as when it has reached its limit.
  Outcome limit = AsUser({"prlimit", "--pid", std::to_string(pid), "--nproc=1:"});
  ASSERT_EQ(limit.status, 0) << limit.err;

  for (int i = 0; i < 3; ++i) EXPECT_EQ(StatusWithin(port, "/", std::chrono::seconds(30)), 503);
  ASSERT_TRUE(page.SendText("still here"));
  auto echo = page.Read(std::chrono::seconds(30));
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->data, "still here");
  // It refuses but answers: running, for its owner.
  Outcome again = AsUser({KELT_WEB_DAEMON_CHILD, "daemon", "--start"}, {"prlimit"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "KELT Daemon already running \nServer listening on: http://127.0.0.1:" +
                           std::to_string(port) + " \nPID [" + std::to_string(pid) + "] \n");

  Outcome lift = AsUser({"prlimit", "--pid", std::to_string(pid), "--nproc=" + hard + ":"});
  ASSERT_EQ(lift.status, 0) << lift.err;
  EXPECT_EQ(StatusWithin(port, "/", std::chrono::seconds(30)), 200);
  EXPECT_TRUE(RunsDaemon(pid));
  // Said once the connection's thread is started, which may answer first.
  for (int i = 0; i < 1500 && DaemonLog().find("connections are served again") == std::string::npos;
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string log = DaemonLog();
  EXPECT_NE(log.find("cannot start a thread for a connection, refusing it: "), std::string::npos)
      << log;
  EXPECT_NE(log.find("connections are served again"), std::string::npos) << log;
}

TEST_F(DaemonTest, StartCountsOnlyADaemonThatAnswersAsRunning) {
  ASSERT_EQ(Daemon({"--start", "--port=" + std::to_string(FreePort())}).status, 0);
  const int pid = LockedPid();
  const std::string url = "http://127.0.0.1:" + std::to_string(LockedPort());
  const std::string lock_text = ReadTestFile(lock);

  // Stopped: alive, its port takes connections, but nothing answers. Nothing is killed or
  // started on a guess.
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  Outcome stuck = Daemon({"--start"});
  ::kill(pid, SIGCONT);
  EXPECT_EQ(stuck.status, 1);
  EXPECT_EQ(stuck.err, "Error: KELT Daemon PID [" + std::to_string(pid) +
                           "] is running but does not answer on " + url +
                           "; stop it with \"kelt daemon --stop\" and start it again\n");
  EXPECT_EQ(ReadTestFile(lock), lock_text);
  Outcome resumed = Daemon({"--start"});
  EXPECT_EQ(resumed.out.rfind("KELT Daemon already running \n", 0), 0u) << resumed.out;

  // A daemon that does not listen where the lock says is not the lock's daemon: neither the
  // stop nor the start signals it, and the start takes the lock for stale.
  const int nobody_there = FreePort();
  WriteTestFile(lock, "{\n \"pid\": " + std::to_string(pid) + ",\n \"url\": \"http://127.0.0.1:" +
                          std::to_string(nobody_there) + "\"\n}");
  Outcome stop = Daemon({"--stop"});
  EXPECT_EQ(stop.status, 1);
  EXPECT_EQ(stop.err, "Error: unable to find PID [" + std::to_string(pid) +
                          "] with error: the process is not a KELT daemon\n");
  Outcome replaced = Daemon({"--start", "--port=" + std::to_string(FreePort())});
  ASSERT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_EQ(replaced.out.rfind("KELT Daemon successfully started \n", 0), 0u) << replaced.out;
  const int fresh = LockedPid();
  EXPECT_NE(fresh, pid);
  EXPECT_TRUE(RunsDaemon(pid));
  EXPECT_EQ(StatusWithin(std::stoi(url.substr(url.rfind(':') + 1)), "/", std::chrono::seconds(30)),
            200);
  EXPECT_EQ(StatusWithin(LockedPort(), "/", std::chrono::seconds(30)), 200);
  EXPECT_NE(
      ReadTestFile(TestHome() + "/.varnel/logs/kelt/start.log")
          .find(
              "Lockfile found but process not running. Attempting to remove old/stale lock file."),
      std::string::npos);
}

// The daemon of another account, that shares the folder, is not this account's daemon, even
// though it runs the same program: its stop is refused and it is not signalled.
TEST_F(DaemonTest, ADaemonOfAnotherAccountIsNeverSignalled) {
  if (!AsRoot()) GTEST_SKIP() << "needs another account";
  if (std::string why = CannotRunAsUser(); !why.empty()) GTEST_SKIP() << why;
  Outcome start =
      AsUser({KELT_WEB_DAEMON_CHILD, "daemon", "--start", "--port=" + std::to_string(FreePort())},
             {"prlimit"});
  ASSERT_EQ(start.status, 0) << start.err;
  const int theirs = LockedPid();
  ASSERT_GT(theirs, 0);
  Outcome stop = Daemon({"--stop"});
  EXPECT_EQ(stop.status, 1);
  EXPECT_EQ(stop.err, "Error: unable to find PID [" + std::to_string(theirs) +
                          "] with error: the process is not a KELT daemon\n");
  EXPECT_TRUE(RunsDaemon(theirs));
  EXPECT_EQ(StatusWithin(LockedPort(), "/", std::chrono::seconds(30)), 200);
}

// An update of the program replaces its file under the running daemon (a new copy renamed
// over it), and another build runs from another path: both know the daemon all the same.
TEST_F(DaemonTest, TheDaemonIsKnownAfterItsProgramIsReplacedAndByAnotherBuild) {
  const std::string program = MakeTempDir("program") + "/kelt";
  auto copy = [](const std::string& to) {
    std::filesystem::copy_file(KELT_WEB_DAEMON_CHILD, to,
                               std::filesystem::copy_options::overwrite_existing);
  };
  copy(program);
  Outcome start = Daemon({"--start", "--port=" + std::to_string(FreePort())}, program.c_str());
  ASSERT_EQ(start.status, 0) << start.err;
  const int pid = LockedPid();
  copy(program + ".new");
  ASSERT_EQ(::rename((program + ".new").c_str(), program.c_str()), 0);
  std::error_code ec;
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string(),
            program + " (deleted)");
  for (const std::string& again_with : {program, std::string(KELT_WEB_DAEMON_CHILD)}) {
    SCOPED_TRACE(again_with);
    Outcome again = Daemon({"--start", "--port=" + std::to_string(FreePort())}, again_with.c_str());
    std::vector<int> running = DaemonsOfThisTest();
    daemons.insert(daemons.end(), running.begin(), running.end());  // ended whatever happens
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out.rfind("KELT Daemon already running \n", 0), 0u) << again.out;
    EXPECT_EQ(running, std::vector<int>{pid});
  }
  Outcome stop = Daemon({"--stop"});
  ASSERT_EQ(stop.status, 0) << stop.err;
  for (int i = 0; i < 250 && RunsDaemon(pid); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(RunsDaemon(pid));
  EXPECT_FALSE(std::filesystem::exists(lock));
}

// No start waits for ever on a lock: one of another account's is refused at once, and another
// start of this account's is waited for a while only.
TEST_F(DaemonTest, ALockOfAnotherAccountIsRefusedAndAnotherStartWaitedForAWhile) {
  std::filesystem::create_directories(TestHome() + "/.varnel/kelt/daemon");
  const std::string start_lock = lock + ".start", stopping = lock + ".stopping";
  const std::string nobody = " belongs to another account (uid " + std::to_string(kNobody) + ")\n";
  struct Case {
    const char* name;
    std::string file;
    bool foreign;
    std::string said;
  };
  const Case cases[] = {
      {"a start lock that another start holds", start_lock, false,
       "Error: could not take the start lock with error: " + start_lock +
           " is held by another start that has not ended within 300 ms\n"},
      {"a start lock of another account's", start_lock, true,
       "Error: could not take the start lock with error: the lock file " + start_lock + nobody},
      {"a stopping lock of another account's", stopping, true,
       "Error: could not tell whether a KELT Daemon is stopping with error: the lock file " +
           stopping + nobody},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.foreign && !AsRoot()) continue;  // making a file of another account's needs root
    std::filesystem::remove(start_lock);
    std::filesystem::remove(stopping);
    // Made as the other account would make it in a shared folder, and held.
    const int held = ::open(c.file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    if (c.foreign) {
      ASSERT_EQ(::fchown(held, kNobody, kNobody), 0);
      ASSERT_EQ(::fchmod(held, 0666), 0);
    }
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    // Under a time limit, so that a start that waits on shows as such (124).
    Outcome start =
        Daemon({"--start", "--port=" + std::to_string(FreePort()), "--start-lock-wait-ms=300"},
               "/usr/bin/timeout", {"20", KELT_WEB_DAEMON_CHILD});
    ::close(held);
    std::vector<int> running = DaemonsOfThisTest();
    daemons.insert(daemons.end(), running.begin(), running.end());
    EXPECT_EQ(start.status, 1);
    EXPECT_EQ(start.err, c.said);
    EXPECT_TRUE(running.empty());
    EXPECT_FALSE(std::filesystem::exists(lock));
  }
}

TEST_F(DaemonTest, AStopSignalDuringTheStartLeavesNoLockFile) {
  enum class Moment { kLogCreated, kLockCreated, kAnswering };
  struct Case {
    const char* name;
    const char* program;
    Moment moment;
  };
  const Case cases[] = {
      {"as its log is made, before it watches for signals", KELT_WEB_DAEMON_CHILD,
       Moment::kLogCreated},
      {"as its lock file is made", KELT_WEB_DAEMON_CHILD, Moment::kLockCreated},
      {"as the built program makes its lock file", KELT_PROGRAM, Moment::kLockCreated},
      {"once it answers", KELT_WEB_DAEMON_CHILD, Moment::kAnswering},
  };
  const std::string logs = TestHome() + "/.varnel/logs/kelt";
  const std::string lock_dir = TestHome() + "/.varnel/kelt/daemon";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(lock);
    std::filesystem::remove(logs + "/daemon.log");
    Creation made = c.moment == Moment::kLogCreated ? Creation(logs, "daemon.log")
                                                    : Creation(lock_dir, "daemon.lock");
    kelt::proc::Cmd daemon(c.program, {"daemon", "--run", "--port=" + std::to_string(FreePort())});
    ASSERT_FALSE(daemon.Start());
    daemons.push_back(daemon.Pid());
    ASSERT_TRUE(made.Wait(std::chrono::seconds(30)));
    if (c.moment == Moment::kAnswering) {
      ASSERT_TRUE(Answers());
    }
    // SIGINT, and SIGKILL should it still run half a minute later.
    ASSERT_FALSE(daemon.Interrupt(std::chrono::seconds(30)));
    Error ended = daemon.Wait();
    if (c.moment == Moment::kLogCreated) {
      // Ended by the signal itself, or by the watcher with nothing to remove.
      EXPECT_TRUE(!ended || ended.Message() == "signal: interrupt") << ended.Message();
    } else {
      EXPECT_FALSE(ended) << ended.Message();
      EXPECT_NE(DaemonLog().find("Removed lockfile [" + lock + "]"), std::string::npos);
    }
    EXPECT_FALSE(std::filesystem::exists(lock));
  }
}

TEST_F(DaemonTest, AWebsocketThatDoesNotReadIsClosedAndItsMemoryGoes) {
  ASSERT_EQ(Daemon({"--start", "--port=" + std::to_string(FreePort())}).status, 0);
  const int pid = LockedPid();
  const int port = LockedPort();
  const std::string mib(1 << 20, 'x');
  {  // What any page makes the daemon allocate once.
    WsClient page(port, "/ws/warm");
    ASSERT_TRUE(page.SendText(mib));
    auto echo = page.Read(std::chrono::seconds(30));
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->data.size(), mib.size());
  }
  ASSERT_EQ(StatusWithin(port, "/", std::chrono::seconds(30)), 200);
  std::this_thread::sleep_for(2 * kelt::kelt_web_server::http::kTrimDelay);
  const long idle = StatusKb(pid, "VmRSS");
  ASSERT_GT(idle, 0);

  long peak = idle;
  int sent = 0;
  {
    WsClient silent(port, "/ws/silent", {}, WsClient::Reading::kNever);
    while (sent < 128 && silent.SendText(mib)) {
      ++sent;
      peak = std::max(peak, StatusKb(pid, "VmRSS"));
    }
  }
  EXPECT_LT(sent, 128) << "a page that reads nothing is still open after 128 MiB of echoes";
  // Loose bounds: what waits for one page is a few MiB, not what it sent.
  EXPECT_LT(peak - idle, 64 * 1024) << "idle " << idle << " kB, peak " << peak << " kB";
  long after = StatusKb(pid, "VmRSS");
  for (int i = 0; i < 100 && after - idle > 32 * 1024; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = StatusKb(pid, "VmRSS");
  }
  EXPECT_LT(after - idle, 32 * 1024) << "idle " << idle << " kB, after " << after << " kB";
  EXPECT_NE(DaemonLog().find("the page does not read"), std::string::npos);

  // Other pages are served as before.
  EXPECT_EQ(StatusWithin(port, "/", std::chrono::seconds(30)), 200);
  WsClient page(port, "/ws/after");
  ASSERT_TRUE(page.SendText("hello"));
  auto echo = page.Read(std::chrono::seconds(30));
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->data, "hello");
}

TEST_F(DaemonTest, OnlyItsOwnersAccountAndRootAreServed) {
  if (!AsRoot()) GTEST_SKIP() << "connecting as other accounts needs root";
  HoldUser();
  if (AsUser({"setpriv", "--", "true"}).status != 0) GTEST_SKIP() << "setpriv cannot run here";
  if (::access(kBash, X_OK) != 0) GTEST_SKIP() << "no " << kBash << " to connect with";
  struct Case {
    const char* name;
    std::optional<uid_t> client;  // none: this test's own account, root
    bool served;
  };
  auto check = [](int port, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(RawStatus(c.client, port, RouteRequest(port, "/api/locate")), c.served ? 200 : 403);
      EXPECT_EQ(RawStatus(c.client, port, UpgradeRequest(port, "/ws/page")), c.served ? 101 : 403);
    }
  };
  ASSERT_EQ(Daemon({"--start", "--port=" + std::to_string(FreePort())}).status, 0);
  LockedPid();
  check(LockedPort(),
        {{"its owner, root", std::nullopt, true}, {"another account", kNobody, false}});
  EXPECT_NE(DaemonLog().find("refusing connections from another account"), std::string::npos);
  ASSERT_EQ(Daemon({"--stop"}).status, 0);

  if (std::string why = CannotRunAsUser(); !why.empty()) GTEST_SKIP() << why;
  // Started the way the probe ran it.
  Outcome start =
      AsUser({KELT_WEB_DAEMON_CHILD, "daemon", "--start", "--port=" + std::to_string(FreePort())},
             {"prlimit"});
  ASSERT_EQ(start.status, 0) << start.err;
  LockedPid();
  check(LockedPort(), {{"its owner", kNobody, true},
                       {"root", std::nullopt, true},
                       {"another account", kNobody - 1, false}});
}

TEST_F(DaemonTest, TheLogIsItsOwnersAloneAndStaysBounded) {
  namespace http = kelt::kelt_web_server::http;
  const std::string log = TestHome() + "/.varnel/logs/kelt/daemon.log";
  // A log that an earlier run left readable by everyone becomes the owner's alone.
  WriteTestFile(log, "an earlier run\n");
  ASSERT_EQ(::chmod(log.c_str(), 0644), 0);
  // A bound that a flood passes many times over within the test.
  constexpr int64_t kLimit = 64 * 1024;
  kelt::proc::Cmd daemon(KELT_WEB_DAEMON_CHILD,
                         {"daemon", "--run", "--port=" + std::to_string(FreePort()),
                          "--log-limit=" + std::to_string(kLimit)});
  ASSERT_FALSE(daemon.Start());
  daemons.push_back(daemon.Pid());
  ASSERT_TRUE(Answers());
  EXPECT_EQ(ModeOf(log), 0600u);

  // A page floods the daemon with frames: large ones, and more small ones than the log holds
  // lines. Neither what they say nor their number reaches past the log's bound.
  WsClient page(LockedPort(), "/ws/flood");
  const std::string large = "SECRET" + std::string(16 * 1024, 'x');
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(page.SendText(large));
  const size_t small_frames = 4 * kLimit / 40;
  for (size_t i = 0; i < small_frames; ++i) ASSERT_TRUE(page.SendText("SECRET"));
  ASSERT_TRUE(page.SendText("done"));
  size_t echoes = 0;
  while (auto f = page.Read(std::chrono::seconds(60))) {
    ++echoes;
    if (f->data == "done") break;
  }
  ASSERT_EQ(echoes, 256 + small_frames + 1);

  const off_t bound = kLimit + static_cast<off_t>(http::kMaxLogLine) + 100;
  for (const std::string& file : {log, log + ".1"}) {
    SCOPED_TRACE(file);
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_LE(static_cast<off_t>(std::filesystem::file_size(file)), bound);
    EXPECT_EQ(ModeOf(file), 0600u);
    EXPECT_EQ(ReadTestFile(file).find("SECRET"), std::string::npos);
  }
  EXPECT_NE(ReadTestFile(log).find("recv: text message, 4 bytes"), std::string::npos);
}

TEST_F(DaemonTest, OverlappingStartsLeaveOneDaemon) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string port = "--port=" + std::to_string(FreePort());
    Outcome first;
    std::thread other([&] { first = Daemon({"--start", port}); });
    Outcome second = Daemon({"--start", port});
    other.join();
    std::vector<int> running = DaemonsOfThisTest();
    daemons.insert(daemons.end(), running.begin(), running.end());  // ended whatever happens
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(second.status, 0) << second.err;
    const int pid = LockedPid();
    EXPECT_EQ(running, std::vector<int>{pid});
    // One started it, the other found it running; both name it.
    const std::string tail =
        " \nServer listening on: http://127.0.0.1:" + std::to_string(LockedPort()) + " \nPID [" +
        std::to_string(pid) + "] \n";
    std::set<std::string> outs = {first.out, second.out};
    EXPECT_EQ(outs, (std::set<std::string>{"KELT Daemon successfully started" + tail,
                                           "KELT Daemon already running" + tail}));
    ASSERT_EQ(Daemon({"--stop"}).status, 0);
    for (int i = 0; i < 250 && RunsDaemon(pid); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST_F(DaemonTest, ThePortIsAnIntegerFlag) {
  Outcome help = Daemon({"--help"}, KELT_PROGRAM);
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_NE(help.out.find("  -p, --port int   specify none default(52000) port in range of "
                          "1024-65535 for the Daemon Web Server (default 52000)\n"),
            std::string::npos)
      << help.out;
  struct Case {
    const char* value;
    const char* why;
  };
  for (const Case& c : {Case{"abc", "invalid syntax"}, Case{"99999999999", "value out of range"}}) {
    SCOPED_TRACE(c.value);
    Outcome bad = Daemon({"--start", std::string("--port=") + c.value}, KELT_PROGRAM);
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find(Sprintf("invalid argument %q for \"-p, --port\" flag: "
                                   "strconv.ParseInt: parsing %q: %s",
                                   std::string(c.value), std::string(c.value), c.why)),
              std::string::npos)
        << bad.err;
    EXPECT_FALSE(std::filesystem::exists(lock));
  }
}

}  // namespace
}  // namespace kelt::testing::web
