// The HTTP server: a thread per connection reading requests synchronously (handlers may
// block on the Core for as long as an operation takes), and an io_context with a few
// threads for the websocket sessions that upgraded connections become. A connection that
// cannot get a thread (the process or the user is at its thread limit, or memory is short)
// is answered 503 and closed; the server goes on accepting.
//
// The server serves the account it runs as. The accept thread only accepts; whose a
// connection is is asked by the peer gate (gate.h), which hands the owner's connections to
// their threads and refuses the others. The allocator settings are arena.h's.
#pragma once

#include <sys/types.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "kelt_web_server/http/arena.h"  // the trims, which the server's users call too
#include "kelt_web_server/http/gate.h"
#include "kelt_web_server/http/router.h"

namespace kelt::kelt_web_server::http {

inline constexpr size_t kBodyLimit = 4 * 1024 * 1024;

struct ServerOptions {
  size_t body_limit = kBodyLimit;
  // A connection whose client neither sends nor takes what it is sent for this long is closed.
  std::chrono::seconds idle_timeout{120};
  int io_threads = 2;
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  boost::asio::io_context& Io() { return io_; }

  // Serves on the listening socket `listen_fd` (taken over) until Shutdown; returns the
  // accept failure that ended it, or no error after Shutdown.
  Error Serve(int listen_fd);
  // Stops accepting, ends every open HTTP connection and waits for their threads. Websocket
  // sessions keep running until the server is destroyed.
  void Shutdown();
  // Memory has been freed outside the connection threads (a websocket session ended): hand
  // it back to the system once the server is idle.
  void TrimWhenIdleSoon();

  // Parses the request target into path and query (400 when it is not a path).
  static bool ParseTarget(std::string_view target, std::string& path, std::string& query);

 private:
  // Threads that look at accepted connections. Another account's flood reopens each that is
  // refused at once, so the owner's connection waits in the kernel's queue behind as many of
  // them as the gate cannot keep up with: two fell behind such a flood on loopback, four kept
  // its queue empty.
  static constexpr int kGateThreads = 4;
  static constexpr int kMaxAdmitting = 256;  // accepted connections not yet looked at

  void StopThreads();
  // The gate (gate.cc): runs on the connection's strand.
  void Admit(int fd, const Strand& strand);
  // Whether the connection comes from the server's own account or from root.
  bool FromOwner(int fd);
  void HandleConnection(int fd);
  void TrimWhenIdle();

  Handler handler_;
  ServerOptions options_;
  const uid_t owner_;
  Refusals refusals_;  // before gate_: its handlers hold them
  boost::asio::io_context gate_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> gate_work_;
  std::vector<std::thread> gate_threads_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> io_threads_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::set<int> conns_;  // sockets of running connection threads
  int running_ = 0;
  int admitting_ = 0;       // connections posted to the gate and not yet looked at
  bool strangers_ = false;  // the last connection came from another account; said once
  bool no_thread_ = false;  // the last owner's connection got no thread; said once
  int listen_fd_ = -1;
  bool stopping_ = false;
  bool trim_due_ = false;  // connections have ended since the last trim
  std::thread trimmer_;
};

// How long the server must have been without a connection before it hands freed memory back
// to the system: a burst of requests keeps its memory from one request to the next.
inline constexpr std::chrono::milliseconds kTrimDelay{500};

// Opens a listening TCP socket on host:port (port 0: a free port chosen by the system).
// Returns the socket, the port and an error.
std::tuple<int, int, Error> Listen(const std::string& host, int port);

}  // namespace kelt::kelt_web_server::http
