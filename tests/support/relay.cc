/*
 * Carries each accepted client over its own connection to the target port: one thread accepts, and
 * one thread per client copies bytes both ways. BreakOpenConnections only sets flags under mu_;
 * the copying threads read them around each poll and then swallow, answer with junk or reset. The
 * wake pipe sits in each poll and is never read, so the single byte the destructor writes stays
 * readable and ends all the threads. Descriptors are closed only after those threads are joined.
 */
#include "support/relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "support/real_servers.h"

namespace kelt::testing {

Relay::Relay(int target_port) : target_(target_port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in `a` is still 0, so bind lets the kernel choose a free one and getsockname reads it
  // back.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0)
    throw std::runtime_error("cannot start the relay");
  port_ = ntohs(a.sin_port);
  accept_ = std::thread([this] { Accept(); });
}

Relay::~Relay() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
  }
  (void)!::write(wake_[1], "x", 1);
  // The accept thread goes first: it alone adds to pumps_, so after this join the vector can be
  // walked without the lock.
  accept_.join();
  for (auto& t : pumps_) t.join();
  for (auto& c : conns_) {
    // A reset connection was closed by its pump, and its descriptor number may belong to another
    // file by now.
    if (!c->client_closed) ::close(c->client);
    if (c->server >= 0) ::close(c->server);
  }
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

int Relay::Connections() const {
  std::lock_guard<std::mutex> l(mu_);
  return static_cast<int>(conns_.size());
}

void Relay::BreakOpenConnections(Fault fault) {
  std::lock_guard<std::mutex> l(mu_);
  for (auto& c : conns_) {
    // A connection broken by an earlier call keeps its first fault.
    if (c->broken) continue;
    c->broken = true;
    c->fault = fault;
  }
  swallowed_ = false;
}

void Relay::WaitForSwallowed() {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [this] { return swallowed_; });
}

void Relay::Accept() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto c = std::make_shared<Conn>();
    c->client = fd;
    // If the target cannot be reached this is -1; the client stays accepted, and its first bytes
    // make Pump shut the connection down.
    c->server = ConnectLoopback(target_);
    std::lock_guard<std::mutex> l(mu_);
    conns_.push_back(c);
    pumps_.emplace_back([this, c] { Pump(c); });
  }
}

void Relay::Pump(std::shared_ptr<Conn> c) {
  char buf[16384];
  bool server_open = c->server >= 0;
  for (;;) {
    bool silent;
    {
      std::lock_guard<std::mutex> l(mu_);
      silent = c->broken;
    }
    // A silent connection never closes either: its client hears nothing at all.
    pollfd p[3] = {{c->client, POLLIN, 0},
                   {silent || !server_open ? -1 : c->server, POLLIN, 0},
                   {wake_[0], POLLIN, 0}};
    // poll ignores negative descriptors, so a server that has ended does not wake the loop again
    // and again.
    if (::poll(p, 3, -1) < 0) continue;
    if (p[2].revents) return;
    Fault fault;
    {
      // Read again, since the fault may have been set while poll slept; server bytes that woke it
      // are then read but dropped.
      std::lock_guard<std::mutex> l(mu_);
      silent = c->broken;
      fault = c->fault;
    }
    if (p[0].revents) {
      ssize_t n = ::read(c->client, buf, sizeof buf);
      if (n <= 0) {
        if (c->server >= 0) ::shutdown(c->server, SHUT_WR);
        return;
      }
      if (silent) {
        if (fault == Fault::kJunk) {
          const char junk[] = "\x16\x03\x01 this is no HTTP\r\n\r\n";
          (void)::send(c->client, junk, sizeof junk - 1, MSG_NOSIGNAL);
        } else if (fault == Fault::kReset) {
          // Lingering for zero seconds makes close send a reset instead of an orderly end.
          linger hard{1, 0};
          ::setsockopt(c->client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
          std::lock_guard<std::mutex> l(mu_);
          ::close(c->client);
          c->client_closed = true;
          swallowed_ = true;
          cv_.notify_all();
          return;
        }
        std::lock_guard<std::mutex> l(mu_);
        swallowed_ = true;
        cv_.notify_all();
      } else if (!server_open ||
                 ::send(c->server, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
        ::shutdown(c->client, SHUT_RDWR);
        return;
      }
    }
    if (p[1].fd >= 0 && p[1].revents) {
      ssize_t n = ::read(c->server, buf, sizeof buf);
      if (n <= 0) {
        // Only the sending side towards the client is shut down; the loop goes on until the client
        // closes or sends more.
        server_open = false;
        if (!silent) ::shutdown(c->client, SHUT_WR);
        continue;
      }
      if (!silent) (void)::send(c->client, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
    }
  }
}

}  // namespace kelt::testing
