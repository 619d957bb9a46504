// A real HTTP or HTTPS server on 127.0.0.1 (a free port), for tests.
//
// HTTPS uses a certificate signed by a CA made for this test process; SSL_CERT_FILE is set
// to that CA, so the system's own client trusts the server and nothing else changes.
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kelt::testing {

// How one path is answered.
struct Route {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::map<std::string, std::string> headers;
  bool ranges = false;  // honour "Range: bytes=N-", "bytes=N-M", "bytes=-N" with 206
  size_t drop_after = std::string::npos;  // close the connection after this many body bytes
  bool no_length = false;                 // chunked, no Content-Length
  size_t chunk_size = 64 * 1024;          // body written in pieces of this size
  int chunk_delay_ms = 0;                 // pause before each piece
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> headers;  // as httplib gives them
  std::string body;
  int client_port = -1;  // tells the connections apart
  std::string Header(const std::string& name) const;
};

class FixtureServer {
 public:
  enum class Scheme { kHttps, kHttp };
  explicit FixtureServer(Scheme scheme = Scheme::kHttps);
  ~FixtureServer();
  FixtureServer(const FixtureServer&) = delete;
  FixtureServer& operator=(const FixtureServer&) = delete;

  int Port() const { return port_; }
  // "https://127.0.0.1:<port>" followed by `path` (which should start with "/").
  std::string Url(const std::string& path = "") const;

  void Set(const std::string& path, Route route);
  void Serve(const std::string& path, std::string body,
             std::string content_type = "application/json");
  void ServeStatus(const std::string& path, int status, std::string body,
                   std::string content_type = "application/json");
  // Full control; runs on a server thread.
  void Handle(const std::string& path,
              std::function<void(const httplib::Request&, httplib::Response&)> handler);
  // Changes the route of `path` in place (for drop/no-length switches between attempts).
  void Update(const std::string& path, const std::function<void(Route&)>& change);

  int Count(const std::string& path) const;
  std::vector<RecordedRequest> Requests(const std::string& path) const;
  int TotalCount() const;
  // The connections its requests came over (told apart by the client's port).
  int Connections() const;

  // The PEM file of the test CA (created on first use).
  static const std::string& CaFile();

 private:
  void Dispatch(const httplib::Request& req, httplib::Response& res);

  Scheme scheme_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, Route> routes_;
  std::map<std::string, std::function<void(const httplib::Request&, httplib::Response&)>> handlers_;
  std::map<std::string, std::vector<RecordedRequest>> requests_;
  std::set<int> peers_;
};

// How a HoldingServer answers one request: `sent` at once, then `trickled` a `piece` at a time
// every `every_ms`; then the connection is closed, or, unless `close`, held open in silence
// until the server ends.
struct Hold {
  std::string sent;
  std::string trickled;
  size_t piece = 1;
  int every_ms = 0;
  bool close = false;

  // Accepts the request and sends nothing.
  static Hold Silent() { return Hold{}; }
  // Sends `bytes` (half the headers, or the headers and part of the body) and nothing more.
  static Hold Prefix(std::string bytes) { return Hold{std::move(bytes), "", 1, 0, false}; }
  // Sends the whole `response` and closes.
  static Hold Whole(std::string response) { return Hold{std::move(response), "", 1, 0, true}; }
  // Sends the whole `response`, `piece` bytes every `every_ms`, and closes.
  static Hold Trickle(std::string response, size_t piece, int every_ms) {
    return Hold{"", std::move(response), piece, every_ms, true};
  }
};

// A plain HTTP server on 127.0.0.1 that writes its answers byte by byte as a test scripts
// them, so that a request can be held at any point: before the status line, inside the
// headers, inside the body, or sent slowly. A server that answers through httplib cannot
// stop half-way through its headers.
class HoldingServer {
 public:
  // Picks the answer to the `n`th request (0 for the first).
  using Answer = std::function<Hold(const RecordedRequest& req, int n)>;
  explicit HoldingServer(Answer answer);
  // Closes every connection, held ones included.
  ~HoldingServer();
  HoldingServer(const HoldingServer&) = delete;
  HoldingServer& operator=(const HoldingServer&) = delete;

  // "http://127.0.0.1:<port>" followed by `path`.
  std::string Url(const std::string& path = "") const;
  int Count() const;
  std::vector<RecordedRequest> Requests() const;

  // A whole response: the status line, Content-Length, the `headers` lines ("Name: value\r\n"
  // each) and the body.
  static std::string Response(int status, const std::string& body, const std::string& headers = "");

 private:
  void Accept();
  void Serve(int fd);
  // Waits `ms`; false when the server is ending.
  bool Pause(int ms);

  Answer answer_;
  int listen_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::vector<RecordedRequest> requests_;
  std::thread accept_;
};

// A port on 127.0.0.1 where no connection is ever made: its listening queue is full, so the
// system drops every new connection's first packet and a client waits to connect.
class FullPort {
 public:
  FullPort();
  ~FullPort();
  FullPort(const FullPort&) = delete;
  FullPort& operator=(const FullPort&) = delete;
  std::string Url(const std::string& path = "") const;

 private:
  int listen_fd_ = -1;
  int filler_fd_ = -1;
  int port_ = 0;
};

}  // namespace kelt::testing
