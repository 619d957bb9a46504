#include "kelt_web_server/http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "base/fd.h"
#include "kelt_web_server/http/stdlog.h"

namespace kelt::kelt_web_server::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;

std::tuple<int, int, Error> Listen(const std::string& host, int port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return {-1, 0, Error::New("socket: " + ErrnoText(errno))};
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string h = host == "localhost" ? "127.0.0.1" : host;
  if (::inet_pton(AF_INET, h.c_str(), &addr.sin_addr) != 1)
    return {-1, 0, Error::New("listen tcp4: lookup " + host + ": no such host")};
  // A long queue of connections not yet accepted: when it is full the system drops a new
  // connection's first packet and the client tries again only a second later, so another
  // account's flood must not fill it ahead of the owner (the system caps it at somaxconn).
  constexpr int kBacklog = 4096;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), kBacklog) != 0) {
    int e = errno;
    return {
        -1, 0,
        Error::New("listen tcp4 " + h + ":" + std::to_string(port) + ": bind: " + ErrnoText(e))};
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return {fd.release(), ntohs(addr.sin_port), Error()};
}

Server::Server(Handler handler, ServerOptions options)
    : handler_(std::move(handler)),
      options_(options),
      owner_(::geteuid()),
      gate_work_(boost::asio::make_work_guard(gate_)),
      work_(boost::asio::make_work_guard(io_)) {
  BoundAllocatorArenas();
  try {
    for (int i = 0; i < kGateThreads; ++i) gate_threads_.emplace_back([this] { gate_.run(); });
    for (int i = 0; i < options_.io_threads; ++i) io_threads_.emplace_back([this] { io_.run(); });
    trimmer_ = std::thread([this] { TrimWhenIdle(); });
  } catch (...) {
    // No destructor runs for a half-made server: end the threads that did start.
    StopThreads();
    throw;
  }
}

Server::~Server() {
  Shutdown();
  trimmer_.join();
  StopThreads();
}

void Server::StopThreads() {
  // The gate is let run dry, not stopped: a connection posted to it and not yet looked at is
  // closed by its Admit (the server is stopping by now), and an open refusal ends within its
  // linger; stopped, the queued ones would keep their descriptors open.
  gate_work_.reset();
  for (auto& t : gate_threads_) t.join();
  work_.reset();
  io_.stop();
  for (auto& t : io_threads_) t.join();
}

Error Server::Serve(int listen_fd) {
  {
    std::lock_guard lk(mu_);
    if (stopping_) {
      ::close(listen_fd);
      return Error();
    }
    listen_fd_ = listen_fd;
  }
  // On every way out the socket is closed and a Shutdown waiting for that is woken.
  struct CloseListener {
    Server& s;
    int fd;
    ~CloseListener() {
      std::lock_guard lk(s.mu_);
      ::close(fd);
      s.listen_fd_ = -1;
      s.cv_.notify_all();
    }
  } close_listener{*this, listen_fd};
  Error result;
  while (true) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      std::lock_guard lk(mu_);
      if (stopping_) break;
      if (e == EINTR || e == ECONNABORTED || e == EAGAIN || e == EMFILE || e == ENFILE ||
          e == ENOBUFS || e == ENOMEM || e == EPROTO) {
        if (e == EMFILE || e == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      result = Error::New("accept: " + ErrnoText(e));
      break;
    }
    std::unique_lock lk(mu_);
    // The gate keeps up with the accepts unless the machine is overrun; a queue of its own
    // would only hold descriptors, so the kernel's backlog waits instead.
    cv_.wait(lk, [&] { return stopping_ || admitting_ < kMaxAdmitting; });
    if (stopping_) {
      ::close(fd);
      break;
    }
    ++admitting_;
    lk.unlock();
    try {
      auto strand = boost::asio::make_strand(gate_);
      boost::asio::post(strand, [this, fd, strand] { Admit(fd, strand); });
    } catch (const std::exception&) {
      ::close(fd);
      std::lock_guard relock(mu_);
      --admitting_;
      cv_.notify_all();
    }
  }
  return result;
}

void Server::Shutdown() {
  std::unique_lock lk(mu_);
  stopping_ = true;
  cv_.notify_all();
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);  // wakes the blocked accept
  for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
  cv_.wait(lk, [&] { return running_ == 0 && listen_fd_ < 0; });
}

void Server::TrimWhenIdleSoon() {
  std::lock_guard lk(mu_);
  trim_due_ = true;
  cv_.notify_all();
}

static std::string RemoveDotSegments(const std::string& path) {
  // "/a//b/./c/../d/" -> "/a/b/d/"; the trailing slash is kept.
  std::vector<std::string> out;
  bool trailing = path.size() > 1 && path.back() == '/';
  size_t i = 1;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string::npos) slash = path.size();
    std::string seg = path.substr(i, slash - i);
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
      trailing = slash == path.size() || trailing;
    } else if (!seg.empty() && seg != ".") {
      out.push_back(std::move(seg));
    }
    i = slash + 1;
  }
  std::string res;
  for (const auto& s : out) res += "/" + s;
  if (res.empty()) return "/";
  if (trailing) res += '/';
  return res;
}

bool Server::ParseTarget(std::string_view target, std::string& path, std::string& query) {
  size_t q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
  if (raw_path.empty() || raw_path[0] != '/') return false;
  std::string decoded;
  if (!PercentDecode(raw_path, decoded, false)) return false;
  if (decoded.find('\0') != std::string::npos) return false;
  path = RemoveDotSegments(decoded);
  return true;
}

namespace {

// The connection's socket for beast's synchronous reads and writes, each of which waits for
// the client no longer than the idle timeout. The socket is non-blocking, so a write of a
// large reply to a client that does not read cannot block inside the system either. (A
// receive or send timeout on a blocking socket does not do: asio meets its EAGAIN by waiting
// for the socket without limit.)
class TimedSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  TimedSocket(tcp::socket& s, std::chrono::milliseconds timeout) : s_(s), timeout_(timeout) {}
  executor_type get_executor() { return s_.get_executor(); }

  template <class Buffers>
  size_t read_some(const Buffers& b, beast::error_code& ec) {
    return Retry(POLLIN, ec, [&] { return s_.read_some(b, ec); });
  }
  template <class Buffers>
  size_t write_some(const Buffers& b, beast::error_code& ec) {
    return Retry(POLLOUT, ec, [&] { return s_.write_some(b, ec); });
  }
  template <class Buffers>
  size_t read_some(const Buffers& b) {
    return OrThrow([&](beast::error_code& ec) { return read_some(b, ec); });
  }
  template <class Buffers>
  size_t write_some(const Buffers& b) {
    return OrThrow([&](beast::error_code& ec) { return write_some(b, ec); });
  }

 private:
  template <class Op>
  size_t Retry(short events, beast::error_code& ec, Op op) {
    while (true) {
      size_t n = op();
      if (ec != boost::asio::error::would_block && ec != boost::asio::error::try_again) return n;
      if (!Wait(events, ec)) return 0;
    }
  }
  bool Wait(short events, beast::error_code& ec) {
    pollfd p{s_.native_handle(), events, 0};
    int rc;
    do {
      rc = ::poll(&p, 1, static_cast<int>(timeout_.count()));
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) {
      ec = boost::asio::error::timed_out;
      return false;
    }
    if (rc < 0) {
      ec = beast::error_code(errno, boost::system::system_category());
      return false;
    }
    ec = {};
    return true;  // ready, or a failure that the next read or write reports
  }
  template <class Fn>
  static size_t OrThrow(Fn fn) {
    beast::error_code ec;
    size_t n = fn(ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  tcp::socket& s_;
  std::chrono::milliseconds timeout_;
};

}  // namespace

template <class Body>
static void WriteMessage(TimedSocket& sock, bool head, bhttp::response<Body>& out,
                         beast::error_code& ec) {
  bhttp::serializer<false, Body> sr{out};
  if (head) {
    sr.split(true);
    bhttp::write_header(sock, sr, ec);
  } else {
    bhttp::write(sock, sr, ec);
  }
}

static void WriteResponse(TimedSocket& sock, int status, unsigned version, bool keep_alive,
                          bool head, Response& res, beast::error_code& ec) {
  auto start = [&](auto& out) {
    for (const auto& [k, v] : res.headers) out.insert(k, v);
    out.keep_alive(keep_alive);
  };
  if (res.shared_body) {
    // Written from the shared text itself, which this reply holds until it is out.
    bhttp::response<bhttp::span_body<const char>> out{static_cast<bhttp::status>(status), version};
    start(out);
    out.body() = {res.shared_body->data(), res.shared_body->size()};
    out.content_length(res.shared_body->size());
    return WriteMessage(sock, head, out, ec);
  }
  bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(status), version};
  start(out);
  if (head) {
    out.content_length(res.body.size());
  } else {
    out.body() = std::move(res.body);  // a list answer is megabytes: not copied once more
    out.prepare_payload();
  }
  WriteMessage(sock, head, out, ec);
}

// Back to idle: hands the memory that the requests' threads freed back to the system (each
// thread's allocator arena would otherwise keep it), once no connection has run for a while.
void Server::TrimWhenIdle() {
  std::unique_lock lk(mu_);
  while (!stopping_) {
    cv_.wait(lk, [&] { return stopping_ || (running_ == 0 && trim_due_); });
    if (stopping_) break;
    if (cv_.wait_for(lk, kTrimDelay, [&] { return stopping_ || running_ > 0; })) continue;
    trim_due_ = false;
    lk.unlock();
    TrimArenas();
    lk.lock();
  }
}

void Server::HandleConnection(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  beast::error_code ec;
  tcp::socket sock(io_);
  sock.assign(tcp::v4(), fd, ec);
  bool handed_over = false;
  auto finish = [&] {
    std::lock_guard lk(mu_);
    conns_.erase(fd);
    if (!handed_over) {
      beast::error_code ignored;
      sock.shutdown(tcp::socket::shutdown_both, ignored);
      sock.close(ignored);
    }
    --running_;
    if (running_ == 0) trim_due_ = true;
    cv_.notify_all();
  };
  if (ec) {
    ::close(fd);
    handed_over = true;
    finish();
    return;
  }
  sock.non_blocking(true, ec);
  if (ec) return finish();
  TimedSocket timed(sock, options_.idle_timeout);

  beast::flat_buffer buf;
  while (true) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(options_.body_limit);
    parser.header_limit(64 * 1024);
    bhttp::read_header(timed, buf, parser, ec);
    if (ec == bhttp::error::body_limit) {
      Response r;
      r.Plain(413);
      WriteResponse(timed, 413, 11, false, false, r, ec);
      break;
    }
    if (ec) {
      if (ec != bhttp::error::end_of_stream && ec != boost::asio::error::eof &&
          ec != boost::asio::error::connection_reset && ec != boost::asio::error::would_block &&
          ec != boost::asio::error::try_again && ec != boost::asio::error::timed_out &&
          buf.size() > 0) {
        Response r;
        r.Plain(400);
        WriteResponse(timed, 400, 11, false, false, r, ec);
      }
      break;
    }
    {
      auto& h = parser.get();
      // Which of two hosts a request is for cannot be told, nor which one a check looked at.
      if (h.count(bhttp::field::host) > 1) {
        Response r;
        r.Plain(400);
        WriteResponse(timed, 400, 11, false, false, r, ec);
        break;
      }
      auto expect = h.find(bhttp::field::expect);
      if (expect != h.end() &&
          EqualFold(std::string_view(expect->value().data(), expect->value().size()),
                    "100-continue")) {
        static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        boost::asio::write(timed, boost::asio::buffer(kContinue, sizeof kContinue - 1), ec);
        if (ec) break;
      }
    }
    if (!parser.is_done()) bhttp::read(timed, buf, parser, ec);
    if (ec == bhttp::error::body_limit) {
      Response r;
      r.Plain(413);
      WriteResponse(timed, 413, 11, false, false, r, ec);
      break;
    }
    if (ec) break;

    Request req;
    req.raw = parser.release();
    req.method = std::string(req.raw.method_string());
    const unsigned version = req.raw.version();
    const bool keep_alive = req.raw.keep_alive();
    const bool head = req.raw.method() == bhttp::verb::head;
    Response res;
    if (!Server::ParseTarget(std::string_view(req.raw.target().data(), req.raw.target().size()),
                             req.path, req.rawQuery)) {
      res.Plain(400);
    } else {
      try {
        handler_(req, res);
      } catch (const std::exception& e) {
        StdLog("panic serving", req.path + ":", std::string(e.what()));
        res = Response();
        res.Plain(500);
      }
    }
    if (res.upgrade) {
      {
        std::lock_guard lk(mu_);
        if (stopping_) break;
        handed_over = true;
      }
      beast::error_code ignored;
      sock.non_blocking(false, ignored);  // as the websocket expects it
      // Handed over while still counted, so the server outlives the hand-over.
      res.upgrade(std::move(sock), std::move(buf), std::move(req.raw));
      finish();
      return;
    }
    WriteResponse(timed, res.status, version, keep_alive, head, res, ec);
    if (ec || !keep_alive) break;
    std::lock_guard lk(mu_);
    if (stopping_) break;
  }
  finish();
}

}  // namespace kelt::kelt_web_server::http
