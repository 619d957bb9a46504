// Real servers from Debian packages (scripts/install-deps installs them), started by a test
// on loopback ports with a configuration of their own in a folder of their own, and stopped
// and waited for when the object goes: what a fixture server cannot show (HTTP/2, ETag and
// If-Range as a real server answers them, gzip, CONNECT with proxy authentication).
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace kelt::testing {

// A port on 127.0.0.1 that nothing listened on a moment ago.
int FreePort();
// A connected socket to `port` on 127.0.0.1, or -1.
int ConnectLoopback(int port);

// A server certificate for 127.0.0.1, localhost and `dns_names`, signed by the tests' CA
// (FixtureServer::CaFile, which SSL_CERT_FILE names), written into `dir`: the certificate
// and key paths.
std::pair<std::string, std::string> WriteServerCertificate(
    const std::string& dir, const std::vector<std::string>& dns_names);

// A program run in the background until the object goes (SIGTERM, then waited for).
class Daemon {
 public:
  Daemon() = default;
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Starts `argv` with its output into `log`, and waits until the program listens on `port`
  // of 127.0.0.1 itself or has ended; false (with the log's text in `why`) when it ended.
  bool Start(const std::vector<std::string>& argv, const std::string& log, int port,
             std::string& why);
  void Stop();

 private:
  pid_t pid_ = -1;
};

// A server of its own program, started by a constructor: whether it listens, and why not.
class RealServer {
 public:
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }

 protected:
  Daemon daemon_;
  bool ok_ = false;
  std::string why_;
};

// nginx with `http_body` inside its http block (servers, locations), everything else of its
// configuration in `dir`. "@DIR@" in the body stands for `dir`.
class Nginx : public RealServer {
 public:
  static bool Available();
  // `port` is the one to wait for.
  Nginx(const std::string& dir, const std::string& http_body, int port);
};

// squid on `port`, whose name lookups use only `hosts` (lines "127.0.0.1 name"), tunnelling
// CONNECT to any port; with `user` set it asks for that user's Basic authentication.
class Squid : public RealServer {
 public:
  static bool Available();
  Squid(const std::string& dir, int port, const std::string& hosts, const std::string& user = "",
        const std::string& password = "");
};

}  // namespace kelt::testing
