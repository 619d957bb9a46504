// The HTTP server's connections: each holds a thread of its own only while it lasts, and a
// reply what it holds only until it is written.
#include "kelt_web_server/http/server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <thread>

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
  http::ServerOptions options;
  options.idle_timeout = std::chrono::seconds(10);
  http::Server server(
      [&](http::Request&, http::Response& res) {
        res.Json(200, list);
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
  } cases[] = {{"a client that reads its reply", true}, {"a client that goes away", false}};
  int expected = 0;
  for (const Case& c : cases) {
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
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(released, expected) << "let go of while the reply was still on its way";
    if (c.reads) {
      std::string head;  // the header, and what of the body came with it
      bool in_body = false;
      size_t body = 0;
      char buf[64 * 1024];
      while (body < list.size()) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        if (in_body) {
          body += static_cast<size_t>(n);
          continue;
        }
        head.append(buf, static_cast<size_t>(n));
        if (size_t end = head.find("\r\n\r\n"); end != std::string::npos) {
          in_body = true;
          body = head.size() - end - 4;
        }
      }
      EXPECT_EQ(body, list.size());
    }
    ::close(fd);
    ++expected;
    EXPECT_EQ(released_by(expected), expected);
  }
}

}  // namespace
}  // namespace kelt::testing::web
