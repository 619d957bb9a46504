#include "kelt_web_server/hub/hub.h"

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>

#include "kelt_web_server/http/stdlog.h"

namespace kelt::kelt_web_server::hub {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using http::StdLog;

inline constexpr size_t kReadLimit = 4 * 1024 * 1024;

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

WebSocketMessage NewMessage(std::string type, json::Value data) {
  WebSocketMessage m;
  m.Type = std::move(type);
  m.Data = std::move(data);
  m.Timestamp = NowMillis();
  return m;
}

json::Value MessageJson(const WebSocketMessage& msg) {
  // Built by hand so that a record in "data" keeps its own key order.
  json::Value o = json::Value::object();
  o["type"] = msg.Type;
  o["data"] = msg.Data;
  o["timestamp"] = msg.Timestamp;
  if (!msg.Id.empty()) o["id"] = msg.Id;
  return o;
}

// One page's connection. Every operation on the stream runs on the strand; `closing_`
// (the client's closing mark) is set once and never cleared.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Service> hub, asio::io_context& io, asio::ip::tcp::socket socket,
          std::string client_id)
      : hub_(std::move(hub)),
        strand_(asio::make_strand(io)),
        ws_(std::move(socket)),
        client_id_(std::move(client_id)) {}

  const std::string& ClientId() const { return client_id_; }

  void Start(beast::flat_buffer buffer, http::BeastRequest req) {
    buffer_ = std::move(buffer);
    auto self = shared_from_this();
    asio::dispatch(strand_, [self, req = std::move(req)]() mutable {
      self->ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
      self->ws_.read_message_max(kReadLimit);
      self->req_ = std::move(req);
      self->ws_.async_accept(
          self->req_,
          asio::bind_executor(self->strand_, [self](beast::error_code ec) { self->OnAccept(ec); }));
    });
  }

  // Queues one frame; frames go out in the order queued.
  void Send(std::shared_ptr<const std::string> text, bool binary, bool echo) {
    auto self = shared_from_this();
    asio::dispatch(strand_, [self, text = std::move(text), binary, echo] {
      self->Enqueue({text, binary, echo});
    });
  }

  void Close() {
    auto self = shared_from_this();
    asio::dispatch(strand_, [self] { self->Shutdown(); });
  }

 private:
  struct Frame {
    std::shared_ptr<const std::string> text;
    bool binary;
    bool echo;
  };

  void OnAccept(beast::error_code ec) {
    if (ec) {
      StdLog("upgrade:", ec.message());
      Shutdown();
      return;
    }
    if (closing_) return;
    if (!hub_->Register(shared_from_this())) {  // the hub has been closed
      Shutdown();
      return;
    }
    registered_ = true;
    DoRead();
  }

  void DoRead() {
    auto self = shared_from_this();
    read_buf_.clear();
    ws_.async_read(read_buf_, asio::bind_executor(strand_, [self](beast::error_code ec, size_t) {
                     self->OnRead(ec);
                   }));
  }

  void OnRead(beast::error_code ec) {
    if (ec) {
      if (!closing_) StdLog("read:", ec.message());
      Shutdown();
      return;
    }
    auto text = std::make_shared<const std::string>(beast::buffers_to_string(read_buf_.data()));
    // Only its kind and size: what a page sends is no business of the log.
    StdLog("recv:",
           Sprintf("%s message, %d bytes", ws_.got_text() ? "text" : "binary", text->size()));
    Enqueue({std::move(text), !ws_.got_text(), true});
    if (!closing_) DoRead();
  }

  void Enqueue(Frame f) {
    if (closing_) return;
    if (queued_ + f.text->size() > kSendQueueLimit) {
      StdLog(f.echo ? "write:" : "write error:",
             Sprintf("the page does not read: %d bytes wait to be sent to it", queued_));
      Shutdown();
      return;
    }
    queued_ += f.text->size();
    queue_.push_back(std::move(f));
    if (!writing_) DoWrite();
  }

  void DoWrite() {
    writing_ = true;
    const Frame& f = queue_.front();
    ws_.binary(f.binary);
    auto self = shared_from_this();
    ws_.async_write(
        asio::buffer(*f.text),
        asio::bind_executor(strand_, [self](beast::error_code ec, size_t) { self->OnWrite(ec); }));
  }

  void OnWrite(beast::error_code ec) {
    writing_ = false;
    if (ec) {
      bool echo = !queue_.empty() && queue_.front().echo;
      if (!closing_) StdLog(echo ? "write:" : "write error:", ec.message());
      DropQueue();
      Shutdown();
      return;
    }
    queued_ -= queue_.front().text->size();
    queue_.pop_front();
    if (!queue_.empty() && !closing_) DoWrite();
  }

  // Marks the client closing, closes the connection and takes it out of the registry.
  void Shutdown() {
    if (!closing_) {
      closing_ = true;
      DropQueue();
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(ws_).close();
      if (hub_->ended_) hub_->ended_();
    }
    if (registered_) {
      registered_ = false;
      hub_->Unregister(this);
    }
  }

  // Frees the waiting frames; a write still under way keeps its own until it completes.
  void DropQueue() {
    if (writing_ && !queue_.empty()) {
      queue_.erase(queue_.begin() + 1, queue_.end());
      queued_ = queue_.front().text->size();
    } else {
      queue_.clear();
      queued_ = 0;
    }
  }

  std::shared_ptr<Service> hub_;
  asio::strand<asio::io_context::executor_type> strand_;
  websocket::stream<beast::tcp_stream> ws_;
  std::string client_id_;
  http::BeastRequest req_;
  beast::flat_buffer buffer_;
  beast::flat_buffer read_buf_;
  std::deque<Frame> queue_;
  size_t queued_ = 0;  // bytes of the frames in queue_
  bool writing_ = false;
  bool closing_ = false;
  bool registered_ = false;
};

std::shared_ptr<Service> Service::New(asio::io_context& io, std::function<void()> ended) {
  return std::shared_ptr<Service>(new Service(io, std::move(ended)));
}

void Service::RegisterConnection(asio::ip::tcp::socket socket, beast::flat_buffer buffer,
                                 http::BeastRequest request, std::string client_id) {
  auto s =
      std::make_shared<Session>(shared_from_this(), io_, std::move(socket), std::move(client_id));
  s->Start(std::move(buffer), std::move(request));
}

bool Service::Register(const std::shared_ptr<Session>& s) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    registry_[s.get()] = s;
  }
  StdLog("connection registered", s->ClientId());
  return true;
}

void Service::Unregister(Session* s) {
  std::shared_ptr<Session> keep;  // released outside the lock
  {
    std::lock_guard lk(mu_);
    auto it = registry_.find(s);
    if (it == registry_.end()) return;
    keep = std::move(it->second);
    registry_.erase(it);
  }
  StdLog("connection unregistered", s->ClientId());
}

void Service::SendMessageToClient(const std::string& client_id, const WebSocketMessage& msg) {
  std::shared_ptr<const std::string> text;
  try {
    text = std::make_shared<const std::string>(json::Dump(MessageJson(msg), "", " "));
  } catch (const std::exception& e) {
    StdLog("Error marshaling websocket message:", std::string(e.what()));
    return;
  }
  Keep(client_id, msg, false);
  // The sessions are taken under the lock and sent to outside it: a log line that waits for
  // its file, or a send that closes its session, holds up no other page.
  std::vector<std::shared_ptr<Session>> to;
  {
    std::lock_guard lk(mu_);
    const bool every_page = client_id.empty() || msg.Type == kInstallProgress;
    for (const auto& [ptr, s] : registry_)
      if (every_page || client_id == s->ClientId()) to.push_back(s);
  }
  for (const auto& s : to) {
    // By type and size: the messages carry the user's records and the operations' results.
    StdLog("sending message to client", s->ClientId(),
           Sprintf("%s, %d bytes", msg.Type, text->size()));
    s->Send(text, false, false);
  }
}

SendFn Service::Sender() {
  std::weak_ptr<Service> weak = shared_from_this();
  return [weak](const std::string& id, const WebSocketMessage& m) {
    if (auto s = weak.lock()) s->SendMessageToClient(id, m);
  };
}

void Service::Keep(const std::string& client_id, const WebSocketMessage& msg, bool only_if_absent,
                   json::Value* packages) {
  if (client_id.empty() || msg.Type != kInstallProgress || !msg.Data.is_object()) return;
  auto op = msg.Data.find("operationId");
  if (op == msg.Data.end() || !op->is_string()) return;
  auto te = msg.Data.find("timeEnded");
  const bool ended = te != msg.Data.end() && te->is_number() && te->get<double>() > 0;
  std::lock_guard lk(kept_mu_);
  auto [it, added] = kept_.try_emplace({client_id, op->get<std::string>()});
  if (packages && !packages->is_null()) it->second.packages = std::move(*packages);
  // As on the page, an end record stays: a progress record that comes late cannot undo it.
  if (!added && (only_if_absent || it->second.ended)) return;
  it->second.msg = msg;
  it->second.serial = ++kept_serial_;
  it->second.ended = ended;
  auto eraseOldest = [this](bool ended_only) {
    auto oldest = kept_.end();
    for (auto i = kept_.begin(); i != kept_.end(); ++i)
      if ((!ended_only || i->second.ended) &&
          (oldest == kept_.end() || i->second.serial < oldest->second.serial))
        oldest = i;
    if (oldest != kept_.end()) kept_.erase(oldest);
  };
  if (ended) {
    size_t n = 0;
    for (const auto& [k, v] : kept_) n += v.ended;
    if (n > kKeptEnded) eraseOldest(true);
  }
  if (kept_.size() > kKeptRecords) eraseOldest(false);
}

void Service::KeepIfAbsent(const std::string& client_id, const WebSocketMessage& msg,
                           json::Value packages) {
  Keep(client_id, msg, true, &packages);
}

std::vector<Service::KeptOperation> Service::Operations() {
  std::vector<std::pair<uint64_t, KeptOperation>> found;
  {
    std::lock_guard lk(kept_mu_);
    for (const auto& [key, k] : kept_) found.push_back({k.serial, {k.msg, k.packages}});
  }
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<KeptOperation> out;
  out.reserve(found.size());
  for (auto& [serial, k] : found) out.push_back(std::move(k));
  return out;
}

size_t Service::ConnectionCount() {
  std::lock_guard lk(mu_);
  return registry_.size();
}

void Service::CloseAll() {
  // The registry lets go of every session (a session and the hub hold each other while it
  // is registered), and connections that finish their handshake later are refused.
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    for (auto& [p, s] : registry_) all.push_back(s);
    registry_.clear();
  }
  for (auto& s : all) s->Close();
}

}  // namespace kelt::kelt_web_server::hub
