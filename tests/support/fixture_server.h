// A real HTTP or HTTPS server on 127.0.0.1 (a free port), for tests.
//
// HTTPS uses a certificate signed by a CA made for this test process; SSL_CERT_FILE is set
// to that CA, so the system's own client trusts the server and nothing else changes.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace kelt::testing {

// How one path is answered.
struct Route {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::map<std::string, std::string> headers;
  bool ranges = false;              // honour "Range: bytes=N-", "bytes=N-M", "bytes=-N" with 206
  size_t drop_after = std::string::npos;  // close the connection after this many body bytes
  bool no_length = false;           // chunked, no Content-Length
  size_t chunk_size = 64 * 1024;    // body written in pieces of this size
  int chunk_delay_ms = 0;           // pause before each piece
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> headers;  // as httplib gives them
  std::string body;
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
};

}  // namespace kelt::testing
