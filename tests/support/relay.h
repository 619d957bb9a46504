// A TCP relay on 127.0.0.1 in front of another loopback port, for tests of kept connections.
// Between two requests the test can make the connections the relay already carries go
// silent, as a firewall that forgets idle connections, a suspend or a network change does,
// while new connections pass as before.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelt::testing {

class Relay {
 public:
  explicit Relay(int target_port);
  // Closes every connection.
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  int Port() const { return port_; }
  // The connections accepted so far.
  int Connections() const;
  // How the connections open so far fail their client's next request.
  enum class Fault {
    kSilent,  // no byte either way from now on; what the client sends is swallowed
    kJunk,    // the request is swallowed and answered with bytes that are no HTTP
    kReset,   // the request is swallowed and the connection reset
  };
  void BreakOpenConnections(Fault fault);
  void SilenceOpenConnections() { BreakOpenConnections(Fault::kSilent); }
  // Waits until a connection silenced by the last call has swallowed bytes of its client (a
  // request).
  void WaitForSwallowed();

 private:
  struct Conn {
    int client = -1;
    int server = -1;
    bool broken = false;
    Fault fault = Fault::kSilent;
    bool client_closed = false;
  };
  void Accept();
  void Pump(std::shared_ptr<Conn> c);

  int target_;
  int port_ = 0;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};  // written when the relay ends
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> pumps_;
  bool swallowed_ = false;
  bool stop_ = false;
  std::thread accept_;
};

}  // namespace kelt::testing
