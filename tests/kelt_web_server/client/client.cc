#include "kelt_web_server/client/client.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace kelt::testing::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// Lower-cases the asked name because Request stores its keys that way. A missing header and an
// empty one both give "".
std::string Reply::Header(const std::string& name) const {
  std::string k;
  for (char c : name) k += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = headers.find(k);
  return it == headers.end() ? "" : it->second;
}

// Connecting and reading throw on failure; a write error is dropped, so it shows only if no reply
// can be read.
Reply Request(int port, const std::string& method, const std::string& target,
              const std::vector<std::pair<std::string, std::string>>& headers,
              const std::string& body) {
  asio::io_context io;
  tcp::socket sock(io);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)));
  bhttp::request<bhttp::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  bool host_given = false;
  for (const auto& [k, v] : headers) {
    if (beast::iequals(k, "Host")) {
      host_given = true;
      // host_given is already set, so the default Host is not added below either.
      if (v.empty()) continue;
    }
    // insert keeps repeated names as separate fields, where set would leave only the last.
    req.insert(k, v);
  }
  if (!host_given) req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  if (req.find(bhttp::field::connection) == req.end()) req.set(bhttp::field::connection, "close");
  req.body() = body;
  // Sets Content-Length from the body; a POST with an empty body thus still sends "Content-Length:
  // 0".
  if (!body.empty() || method == "POST") req.prepare_payload();
  // The server may answer (413) before the whole body is sent: read the reply all the same.
  beast::error_code wec;
  bhttp::write(sock, req, wec);
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  // A reply to HEAD may announce a Content-Length that no body follows; without the skip, the read
  // would wait for those bytes.
  parser.skip(method == "HEAD");
  bhttp::read_header(sock, buf, parser);
  if (parser.get().result_int() != 101) bhttp::read(sock, buf, parser);
  auto res = parser.release();
  Reply out;
  out.status = static_cast<int>(res.result_int());
  for (const auto& f : res) {
    std::string k(f.name_string());
    for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A header that comes twice keeps its last value.
    out.headers[k] = std::string(f.value());
  }
  out.body = res.body();
  return out;
}

Reply Get(int port, const std::string& target) { return Request(port, "GET", target); }

Reply PostJson(int port, const std::string& target, const std::string& body) {
  return Request(port, "POST", target, {{"Content-Type", "application/json"}}, body);
}

// Everything on the stream runs on the client's one io thread.
struct WsClient::Impl {
  asio::io_context io;
  // Keeps the io thread running for the writes once no read is pending (the server closed,
  // or the client never reads).
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  // Declared after io, so it is destroyed before the context it uses.
  websocket::stream<tcp::socket> ws{io};
  std::thread thread;
  beast::flat_buffer buf;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Frame> frames;
  // Set when a read fails and never cleared. Under Reading::kNever no read is started, so it stays
  // false.
  bool closed = false;

  // Each completed read queues the next one, still holding mu. That cannot deadlock: asio does not
  // run a completion handler inside the call that starts the operation.
  void ReadLoop() {
    ws.async_read(buf, [this](beast::error_code ec, size_t) {
      std::lock_guard lk(mu);
      if (ec) {
        closed = true;
        cv.notify_all();
        return;
      }
      frames.push_back({beast::buffers_to_string(buf.data()), !ws.got_text()});
      buf.consume(buf.size());
      cv.notify_all();
      ReadLoop();
    });
  }
  // The posted handler borrows data and done by reference, so this must not return before the
  // handler has run; the final get() waits for that. While the write blocks, the io thread
  // delivers no frames.
  bool Write(const std::string& data, bool binary) {
    std::promise<bool> done;
    asio::post(io, [&] {
      ws.binary(binary);
      beast::error_code ec;
      ws.write(asio::buffer(data), ec);  // the io thread is the only user of the stream
      done.set_value(!ec);
    });
    auto written = done.get_future();
    if (written.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
      // The io thread is blocked in the write: ending the socket under it wakes it.
      ::shutdown(ws.next_layer().native_handle(), SHUT_RDWR);
    }
    return written.get();
  }
};

// The handshake comes before the thread starts, so a throw leaves no thread to join.
WsClient::WsClient(int port, const std::string& target,
                   const std::vector<std::pair<std::string, std::string>>& headers, Reading reading)
    : impl_(std::make_unique<Impl>()) {
  auto& ws = impl_->ws;
  ws.next_layer().connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)));
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  ws.handshake("127.0.0.1:" + std::to_string(port), target);
  // Must precede run(): with no read pending, run() would return at once and later writes would
  // never execute.
  impl_->work.emplace(asio::make_work_guard(impl_->io));
  if (reading == Reading::kNever) {
    // Nothing queued in the client either: what the server sends stays in the kernel's
    // buffers, which stay small.
    int small = 64 * 1024;
    ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  } else {
    impl_->ReadLoop();
  }
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

// Close makes a pending read fail, and dropping the guard lets run() return once no work is left.
// Without both, the join could wait for ever.
WsClient::~WsClient() {
  Close();
  impl_->work.reset();
  if (impl_->thread.joinable()) impl_->thread.join();
}

bool WsClient::SendText(const std::string& text) { return impl_->Write(text, false); }
bool WsClient::SendBinary(const std::string& data) { return impl_->Write(data, true); }

// Frames that arrived before the connection closed are still handed out in order. An empty result
// means a timeout or a closed connection; Closed() tells which.
std::optional<WsClient::Frame> WsClient::Read(std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait_for(lk, timeout, [&] { return !impl_->frames.empty() || impl_->closed; });
  if (impl_->frames.empty()) return std::nullopt;
  Frame f = std::move(impl_->frames.front());
  impl_->frames.pop_front();
  return f;
}

bool WsClient::Closed() {
  std::lock_guard lk(impl_->mu);
  return impl_->closed;
}

// Ends the TCP connection without a websocket close frame, after the writes posted earlier. It
// returns before the socket is closed, and a second call is harmless since errors go to ec.
void WsClient::Close() {
  asio::post(impl_->io, [impl = impl_.get()] {
    beast::error_code ec;
    impl->ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    impl->ws.next_layer().close(ec);
  });
}

int StatusWithin(int port, const std::string& target, std::chrono::milliseconds wait) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n\r\n";
  // MSG_NOSIGNAL turns a write to a connection the server has closed into an error instead of a
  // SIGPIPE that would end the test.
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
    return 0;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::string got;
  // The status line may come in pieces, and each poll gets only what is left: with a wait of 1000
  // ms and a first piece after 400, the next poll has at most 600.
  while (got.find("\r\n") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // The check for time left comes first because poll takes a negative timeout as no limit.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return 0;
    char buf[256];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    got.append(buf, static_cast<size_t>(n));
  }
  // "HTTP/1.1 503 Service Unavailable"
  if (got.rfind("HTTP/1.", 0) != 0 || got.size() < 12) return 0;
  // "HTTP/1.1 " is 9 characters, so the 3 from index 9 are "503" in the example.
  return std::atoi(got.substr(9, 3).c_str());
}

int WsRefusedStatus(int port, const std::string& target,
                    const std::vector<std::pair<std::string, std::string>>& headers) {
  auto h = headers;
  h.emplace_back("Upgrade", "websocket");
  // Naming Connection here also keeps Request from adding its default "close".
  h.emplace_back("Connection", "Upgrade");
  h.emplace_back("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  h.emplace_back("Sec-WebSocket-Version", "13");
  Reply r = Request(port, "GET", target, h);
  return r.status == 101 ? 0 : r.status;
}

}  // namespace kelt::testing::web
