#include "kelt_web_server/http/server.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <system_error>

#include "kelt_web_server/http/peer.h"
#include "kelt_web_server/http/stdlog.h"

namespace kelt::kelt_web_server::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;

std::tuple<int, int, Error> Listen(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {-1, 0, Error::New("socket: " + ErrnoText(errno))};
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string h = host == "localhost" ? "127.0.0.1" : host;
  if (::inet_pton(AF_INET, h.c_str(), &addr.sin_addr) != 1) {
    ::close(fd);
    return {-1, 0, Error::New("listen tcp4: lookup " + host + ": no such host")};
  }
  // A long queue of connections not yet accepted: when it is full the system drops a new
  // connection's first packet and the client tries again only a second later, so another
  // account's flood must not fill it ahead of the owner (the system caps it at somaxconn).
  constexpr int kBacklog = 4096;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, kBacklog) != 0) {
    int e = errno;
    ::close(fd);
    return {
        -1, 0,
        Error::New("listen tcp4 " + h + ":" + std::to_string(port) + ": bind: " + ErrnoText(e))};
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return {fd, ntohs(addr.sin_port), Error()};
}

// Each connection runs on a thread of its own, and each such thread allocates from an
// allocator arena of its own. With the allocator's adaptive limits, a megabyte reply raises
// the size that an arena keeps at its end after a free to tens of megabytes, and malloc_trim
// never gives that part of a thread's arena back: after a burst the service would stay
// hundreds of megabytes large. Fixed limits keep replies inside the arenas (no mapping per
// reply), and as many arenas as cores, not eight times as many, leave what is kept in few
// places. An arena keeps up to kKeptAtEnd at its end after a free: the package lists, which
// read the whole catalogue each time, find their memory still there instead of having the
// system map and clear it afresh for every list. Once the service has been idle a while it is
// given back (TrimThreadArena, TrimArenas).
constexpr int kKeptAtEnd = 64 << 20;
// What an idle trim leaves at the end of an arena.
constexpr int kKeptWhenIdle = 128 << 10;

static int ArenaCount() {
  return static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
}

static void BoundAllocatorArenas() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, kKeptAtEnd);
    ::mallopt(M_ARENA_MAX, ArenaCount());
  });
}

namespace {

// The end of an arena goes back only when something of 64 KiB or more is freed in it while the
// limit is below what lies there, and a thread frees what it allocates in its own arena: each
// of the threads that `give_back` runs on frees such a block while the limit is lowered. Then
// the rest of what the arenas hold free goes back.
void WithLimitLowered(const std::function<void()>& give_back) {
  BoundAllocatorArenas();
  static std::mutex mu;  // one lowering of the limit at a time, so each is raised again
  std::lock_guard lk(mu);
  ::mallopt(M_TRIM_THRESHOLD, kKeptWhenIdle);
  give_back();
  ::mallopt(M_TRIM_THRESHOLD, kKeptAtEnd);
  ::malloc_trim(0);
}

void FreeABlock() {
  void* volatile block = ::malloc(256 << 10);
  ::free(block);
}

}  // namespace

void TrimThreadArena() { WithLimitLowered(FreeABlock); }

void TrimArenas() {
  WithLimitLowered([] {
    // The arenas of threads that have ended (those of short-lived helpers as well) go to new
    // threads first: as many threads as there are arenas, all holding a block at once, take
    // one each.
    const int n = ArenaCount();
    std::mutex mu;
    std::condition_variable cv;
    int holding = 0;
    std::vector<std::thread> threads;
    auto take = [&] {
      void* volatile block = ::malloc(256 << 10);
      std::unique_lock lk(mu);
      ++holding;
      cv.notify_all();
      cv.wait_for(lk, std::chrono::seconds(1), [&] { return holding == n; });
      lk.unlock();
      ::free(block);
    };
    for (int i = 0; i < n; ++i) {
      try {
        threads.emplace_back(take);
      } catch (const std::system_error&) {
        std::lock_guard lk(mu);
        holding += n - i;  // none of the others waits for threads that are not there
        cv.notify_all();
        break;
      }
    }
    for (auto& t : threads) t.join();
  });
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
    Refuse(fd, 403, strand);
  } else if (!no_thread.empty()) {
    Refuse(fd, 503, strand);
  }
}

namespace {

// A refused connection, owned by its strand from accept to close. The reply goes out at once,
// without reading the request, and the sending side is shut; what the client sends is read
// and dropped for a short while before the close, so that the close does not reset the
// connection (and the reply with it) while the request is still unread.
struct Refusal {
  Refusal(const boost::asio::strand<boost::asio::io_context::executor_type>& strand,
          std::atomic<int>& count)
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

// The longest a refused connection is kept for the client's request to arrive and be dropped.
constexpr std::chrono::milliseconds kRefusalLinger{100};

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

void Server::Refuse(int fd, int status, const Strand& strand) {
  // Past the bound another account's connections are closed as they come: what it holds open
  // here stays small whatever it opens.
  if (refusals_.fetch_add(1) >= kMaxRefusals) {
    refusals_.fetch_sub(1);
    ::close(fd);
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
    r = std::make_shared<Refusal>(strand, refusals_);
  } catch (const std::exception&) {
    refusals_.fetch_sub(1);
    ::close(fd);
    return;
  }
  beast::error_code ec;
  r->sock.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  try {  // from here on the socket is the refusal's and closes with it
    r->timer.expires_after(kRefusalLinger);
    r->timer.async_wait([r](beast::error_code) { r->End(); });
    DrainUntilEnd(r);
  } catch (const std::exception&) {
    r->End();
  }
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

static void WriteResponse(TimedSocket& sock, int status, unsigned version, bool keep_alive,
                          bool head, Response& res, beast::error_code& ec) {
  bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(status), version};
  for (const auto& [k, v] : res.headers) out.insert(k, v);
  out.keep_alive(keep_alive);
  if (head) {
    out.content_length(res.body.size());
  } else {
    out.body() = std::move(res.body);  // a list answer is megabytes: not copied once more
    out.prepare_payload();
  }
  bhttp::serializer<false, bhttp::string_body> sr{out};
  if (head) sr.split(true);
  if (head) {
    bhttp::write_header(sock, sr, ec);
  } else {
    bhttp::write(sock, sr, ec);
  }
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
