#include "kelt_web_server/http/gate.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <memory>
#include <string>
#include <thread>

#include "base/fd.h"
#include "kelt_web_server/http/message.h"
#include "kelt_web_server/http/peer.h"
#include "kelt_web_server/http/server.h"
#include "kelt_web_server/http/stdlog.h"

namespace kelt::kelt_web_server::http {

namespace beast = boost::beast;
using tcp = boost::asio::ip::tcp;

// Runs on the connection's strand: whose it is, then its own thread for the owner and a
// refusal on the strand for anyone else.
void Server::Admit(int fd, const Strand& strand) {
  const bool owner = FromOwner(fd);
  std::string no_thread;
  bool say_strangers = false, say_no_thread = false, say_served_again = false;
  {
    std::lock_guard lk(mu_);
    --admitting_;
    cv_.notify_all();
    if (stopping_) {
      ::close(fd);
      return;
    }
    if (!owner) {
      say_strangers = !strangers_;
      strangers_ = true;
    } else {
      strangers_ = false;
      bool counted = false;
      try {
        conns_.insert(fd);
        ++running_;
        counted = true;
        std::thread([this, fd] { HandleConnection(fd); }).detach();
        say_served_again = no_thread_;
        no_thread_ = false;
      } catch (const std::exception& e) {
        // The thread never ran: the connection is not the server's to wait for.
        if (counted) {
          conns_.erase(fd);
          --running_;
          cv_.notify_all();
        }
        no_thread = e.what();
        if (no_thread.empty()) no_thread = "unknown error";
        say_no_thread = !no_thread_;
        no_thread_ = true;
      }
    }
  }
  if (say_strangers) StdLog("refusing connections from another account");
  if (say_no_thread) StdLog("cannot start a thread for a connection, refusing it:", no_thread);
  if (say_served_again) StdLog("connections are served again");
  if (!owner) {
    refusals_.Refuse(fd, 403, strand);
  } else if (!no_thread.empty()) {
    refusals_.Refuse(fd, 503, strand);
  }
}

namespace {

// A refused connection, owned by its strand from accept to close.
struct Refusal {
  Refusal(const Strand& strand, std::atomic<int>& count)
      : sock(strand), timer(strand), count(count) {}
  ~Refusal() { count.fetch_sub(1); }
  void End() {
    if (ended) return;
    ended = true;
    timer.cancel();
    beast::error_code ignored;
    sock.close(ignored);
  }
  tcp::socket sock;
  boost::asio::steady_timer timer;
  std::atomic<int>& count;
  bool ended = false;
  char drain[1024];
};

void DrainUntilEnd(const std::shared_ptr<Refusal>& r) {
  r->sock.async_read_some(boost::asio::buffer(r->drain), [r](beast::error_code ec, size_t) {
    if (ec || r->ended) return r->End();
    DrainUntilEnd(r);
  });
}

}  // namespace

bool Server::FromOwner(int fd) {
  auto uid = PeerUid(fd);
  return uid && (*uid == owner_ || *uid == 0);
}

void Refusals::Refuse(int fd, int status, const Strand& strand) {
  Fd owned(fd);  // until the refusal's socket takes it
  // Past the bound another account's connections are closed as they come: what it holds open
  // here stays small whatever it opens.
  if (open_.fetch_add(1) >= kMaxRefusals) {
    open_.fetch_sub(1);
    return;
  }
  std::string reply =
      "HTTP/1.1 " + std::to_string(status) + " " + std::string(ReasonPhrase(status)) +
      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Content-Length: " +
      std::to_string(ReasonPhrase(status).size()) + "\r\n\r\n" + std::string(ReasonPhrase(status));
  // A fresh connection's send buffer takes the few bytes at once: nothing waits for the client.
  (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  std::shared_ptr<Refusal> r;
  try {
    r = std::make_shared<Refusal>(strand, open_);
  } catch (const std::exception&) {
    open_.fetch_sub(1);
    return;
  }
  beast::error_code ec;
  r->sock.assign(tcp::v4(), fd, ec);
  if (ec) return;
  (void)owned.release();
  try {  // from here on the socket is the refusal's and closes with it
    r->timer.expires_after(kRefusalLinger);
    r->timer.async_wait([r](beast::error_code) { r->End(); });
    DrainUntilEnd(r);
  } catch (const std::exception&) {
    r->End();
  }
}

}  // namespace kelt::kelt_web_server::http
