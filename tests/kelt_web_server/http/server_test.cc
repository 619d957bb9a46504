// The HTTP server's connections: each holds a thread of its own only while it lasts, and a
// reply what it holds only until it is written.
#include "kelt_web_server/http/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "base/process.h"
#include "kelt_web_server/client/client.h"

namespace kelt::testing::web {
namespace {

namespace http = kelt::kelt_web_server::http;

// The threads of this process, as the system counts them.
int Threads() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// The descriptors this process holds open.
int OpenDescriptors() {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// A server on a free port of 127.0.0.1, serving `handler` until the end of the scope.
struct Serving {
  explicit Serving(http::Handler handler) : server(std::move(handler)) {
    auto [fd, p, err] = http::Listen("127.0.0.1", 0);
    EXPECT_FALSE(err) << err.Message();
    port = p;
    serving = std::thread([this, fd = fd] { EXPECT_FALSE(server.Serve(fd)); });
  }
  ~Serving() {
    server.Shutdown();
    serving.join();
  }
  http::Server server;
  int port = 0;
  std::thread serving;
};

// Other accounts are played by "nobody", which only root can become.
constexpr uid_t kNobody = 65534;
std::vector<std::string> AsNobody(std::vector<std::string> argv) {
  const std::string id = std::to_string(kNobody);
  argv.insert(argv.begin(), {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"});
  return argv;
}
std::string CannotBeAnotherAccount() {
  if (::geteuid() != 0) return "connecting as another account needs root";
  kelt::proc::Cmd probe("setpriv", {"--reuid=65534", "--", "true"});
  if (probe.Run(nullptr, nullptr)) return "setpriv cannot run here";
  return "";
}

// What another account reads from the server when it connects and sends `sent` (first line).
std::string StrangersFirstLine(int port, const std::string& sent) {
  auto argv = AsNobody({"/usr/bin/bash", "-c",
                        "exec 3<>/dev/tcp/127.0.0.1/$0 && printf '%s' \"$1\" >&3 && "
                        "IFS= read -r line <&3; printf '%s' \"$line\"",
                        std::to_string(port), sent});
  kelt::proc::Cmd cmd(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
  cmd.SetDir("/");
  std::string out;
  (void)cmd.Run(&out, nullptr);
  return out;
}

// Another account is answered 403 as soon as it connects, whether it sends a request, only
// part of one, or nothing at all; the owner is served.
TEST(ServerRefusals, AnotherAccountIsRefusedAtOnceWhateverItSends) {
  if (std::string why = CannotBeAnotherAccount(); !why.empty()) GTEST_SKIP() << why;
  Serving s([](http::Request&, http::Response& res) { res.Plain(200); });
  const std::string request =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) + "\r\n\r\n";
  for (const std::string& sent : {request, std::string("GET / HT"), std::string()}) {
    SCOPED_TRACE("sent: " + sent);
    EXPECT_EQ(StrangersFirstLine(s.port, sent), "HTTP/1.1 403 Forbidden\r");
  }
  EXPECT_EQ(Get(s.port, "/").status, 200);
}

// Another account holding thousands of idle connections and opening a new one for each that
// closes neither ends the service nor holds what the owner needs: the owner is answered
// throughout, and the descriptors that the flood holds here stay within the refusals' bound.
TEST(ServerRefusals, AFloodFromAnotherAccountCostsTheOwnerNothing) {
  if (std::string why = CannotBeAnotherAccount(); !why.empty()) GTEST_SKIP() << why;
  Serving s([](http::Request&, http::Response& res) { res.Plain(200); });
  const int before = OpenDescriptors();
  auto argv = AsNobody({KELT_WEB_FLOOD, std::to_string(s.port), "2000", "12"});
  kelt::proc::Cmd flood(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
  flood.SetDir("/");
  auto [out, perr] = flood.StdoutPipe();
  ASSERT_FALSE(perr) << perr.Message();
  ASSERT_FALSE(flood.Start());
  std::string report;
  std::thread reading([&, out = out] { report = out->ReadAll().first; });
  int served = 0, most = 0;
  while (report.empty() && served < 100000) {
    most = std::max(most, OpenDescriptors() - before);
    if (Get(s.port, "/").status == 200)
      ++served;
    else
      ADD_FAILURE() << "the owner was not served during the flood";
  }
  reading.join();
  EXPECT_FALSE(flood.Wait());
  EXPECT_NE(report.find("refused="), std::string::npos) << report;
  EXPECT_EQ(report.find("refused=0\n"), std::string::npos) << report;
  EXPECT_GT(served, 0);
  // A refusal's socket, the owner's one connection, the server's listener and threads.
  EXPECT_LE(most, 256 + 256 + 16) << "descriptors held during the flood";
  EXPECT_EQ(Get(s.port, "/").status, 200);
}

// Connections accepted but not yet looked at when the server goes are closed with it, not
// left open in a process that goes on: a burst of them is cut short by the server's end.
TEST(ServerRefusals, AServerThatEndsClosesTheConnectionsItHasNotLookedAt) {
  const int before = OpenDescriptors();
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto s = std::make_unique<Serving>([](http::Request&, http::Response& res) { res.Plain(200); });
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(s->port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<int> clients;
    for (int i = 0; i < 1000; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ASSERT_GE(c, 0);
      (void)::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      clients.push_back(c);
    }
    s.reset();
    for (int c : clients) ::close(c);
    EXPECT_EQ(OpenDescriptors(), before);
  }
}

// A request naming two hosts is refused: which one it is meant for cannot be told.
TEST(ServerRequests, TwoHostHeadersAreABadRequest) {
  Serving s([](http::Request&, http::Response& res) { res.Plain(200); });
  const std::string host = "127.0.0.1:" + std::to_string(s.port);
  EXPECT_EQ(Request(s.port, "GET", "/", {{"Host", host}}).status, 200);
  EXPECT_EQ(Request(s.port, "GET", "/", {{"Host", host}, {"Host", host}}).status, 400);
  EXPECT_EQ(Request(s.port, "GET", "/", {{"Host", host}, {"Host", "elsewhere.example"}}).status,
            400);
}

// A connection holds a thread of its own while it lasts: one that stays silent, stops halfway
// through a request or does not read its reply ends after the idle timeout, and its thread
// with it.
TEST(ServerTimeouts, AnIdleOrStalledConnectionLetsGoOfItsThread) {
  const std::string list(16 << 20, 'p');  // a reply of 16 MB, more than the sockets buffer
  http::ServerOptions options;
  options.idle_timeout = std::chrono::seconds(2);
  http::Server server(
      [&](http::Request& req, http::Response& res) {
        if (req.path == "/api/list") return res.Json(200, list);
        res.Plain(200);
      },
      options);
  auto [listener, port, err] = http::Listen("127.0.0.1", 0);
  ASSERT_FALSE(err) << err.Message();
  std::thread serving([&server, fd = listener] { EXPECT_FALSE(server.Serve(fd)); });
  struct Stop {
    http::Server& server;
    std::thread& serving;
    ~Stop() {
      server.Shutdown();
      serving.join();
    }
  } stop{server, serving};
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  struct Case {
    const char* name;
    std::string sent;
  } cases[] = {
      {"nothing sent", ""},
      {"half a request", "GET /api/list HTTP/1.1\r\n" + host},
      {"idle after its answer", "GET / HTTP/1.1\r\n" + host + "\r\n"},
      {"a reply it does not read", "GET /api/list HTTP/1.1\r\n" + host + "\r\n"},
  };
  const int before = Threads();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int small = 16 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.sent.size()));
    // The connection's thread comes and, once the server gives up on the client, goes.
    int threads = Threads();
    for (int i = 0; i < 500 && threads == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      threads = Threads();
    }
    EXPECT_GT(threads, before);
    for (int i = 0; i < 300 && threads > before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      threads = Threads();
    }
    EXPECT_EQ(threads, before);
    ::close(fd);
  }
  // The server serves on.
  EXPECT_EQ(Get(port, "/").status, 200);
}

// What a reply holds (a package list's slot) is let go of once the reply has been written, or
// once its connection has failed: not while the client is still reading it.
TEST(ServerReplies, WhatAReplyHoldsLastsUntilItIsWritten) {
  const std::string list(16 << 20, 'p');  // more than the sockets buffer
  std::atomic<int> released{0};
  std::atomic<bool> shared{false};  // the reply's text is one that other replies share
  http::ServerOptions options;
  options.idle_timeout = std::chrono::seconds(10);
  http::Server server(
      [&](http::Request&, http::Response& res) {
        if (shared) {
          res.Json(200, "");
          res.shared_body = std::make_shared<const std::string>(list);
        } else {
          res.Json(200, list);
        }
        res.hold = std::shared_ptr<void>(nullptr, [&](void*) { ++released; });
      },
      options);
  auto [listener, port, err] = http::Listen("127.0.0.1", 0);
  ASSERT_FALSE(err) << err.Message();
  std::thread serving([&server, fd = listener] { EXPECT_FALSE(server.Serve(fd)); });
  struct Stop {
    http::Server& server;
    std::thread& serving;
    ~Stop() {
      server.Shutdown();
      serving.join();
    }
  } stop{server, serving};
  auto released_by = [&](int n) {
    for (int i = 0; i < 300 && released < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return released.load();
  };
  const std::string request =
      "GET /api/list HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  struct Case {
    const char* name;
    bool reads;  // reads the whole reply; else closes without reading it
    bool shared;
  } cases[] = {{"a client that reads its reply", true, false},
               {"a client that goes away", false, false},
               {"a client that reads a shared reply", true, true},
               {"a client that goes away from a shared reply", false, true}};
  int expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shared = c.shared;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int small = 16 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(released, expected) << "let go of while the reply was still on its way";
    if (c.reads) {
      std::string head;  // the header, and what of the body came with it
      bool in_body = false;
      size_t body = 0, other = 0;  // the body's bytes, and those of them not the list's
      char buf[64 * 1024];
      while (body < list.size()) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        if (in_body) {
          body += static_cast<size_t>(n);
          other +=
              static_cast<size_t>(std::count_if(buf, buf + n, [](char b) { return b != 'p'; }));
          continue;
        }
        head.append(buf, static_cast<size_t>(n));
        if (size_t end = head.find("\r\n\r\n"); end != std::string::npos) {
          in_body = true;
          body = head.size() - end - 4;
        }
      }
      EXPECT_EQ(body, list.size());
      EXPECT_EQ(other, 0u);
      EXPECT_NE(head.find("Content-Length: " + std::to_string(list.size()) + "\r\n"),
                std::string::npos)
          << head.substr(0, head.find("\r\n\r\n"));
    }
    ::close(fd);
    ++expected;
    EXPECT_EQ(released_by(expected), expected);
  }
}

}  // namespace
}  // namespace kelt::testing::web
