// The websocket hub: the pages' connections by client id, the echo of what a page sends,
// and messages to one page or to all. Each connection writes its frames one after another
// in the order they were handed to it; a sender never waits for a page. A page that does not
// read what it is sent is closed once kSendQueueLimit bytes wait for it, so that it cannot
// grow the daemon.
//
// An operation's records ("install_progress") reach every page, whichever started it: every
// connection is the owner's own page, and a tab that closed must not take its operation's
// progress and cancel with it.
//
// A page that reloads or whose connection dropped misses what was sent meanwhile, so the hub
// keeps the last "install_progress" record of each operation of each client: a running
// operation's until its end record replaces it, and the newest kKeptEnded end records.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "kelt_web_server/http/message.h"

namespace kelt::kelt_web_server::hub {

// The record of every message, one text frame of JSON indented by one blank; "data" is
// written as given (a record keeps its declared key order).
struct WebSocketMessage {
  std::string Type;
  json::Value Data;       // null when there is none
  int64_t Timestamp = 0;  // Unix milliseconds
  std::string Id;         // left out when empty
};

inline constexpr const char* kInstallProgress = "install_progress";
inline constexpr const char* kAuthSuccess = "auth_success";
inline constexpr const char* kAuthError = "auth_error";
inline constexpr const char* kRemotesUpdated = "remotes_updated";

int64_t NowMillis();
WebSocketMessage NewMessage(std::string type, json::Value data);
// The message as one frame holds it (without the indentation).
json::Value MessageJson(const WebSocketMessage& msg);

// The frames waiting to be written to one connection, in bytes; the largest echo (a message
// of the read limit, 4 MiB) always fits.
inline constexpr size_t kSendQueueLimit = 8 * 1024 * 1024;

inline constexpr size_t kKeptEnded = 64;
// More records than any service runs operations at once; past it the oldest go.
inline constexpr size_t kKeptRecords = 1024;

// Sends a message to every connection of a client id (all connections for an empty id).
using SendFn = std::function<void(const std::string& client_id, const WebSocketMessage& msg)>;

class Session;

class Service : public std::enable_shared_from_this<Service> {
 public:
  // Websocket sessions run on `io`, which must outlive every session. `ended` is called on
  // an io thread whenever a session has closed and let go of what it held.
  static std::shared_ptr<Service> New(boost::asio::io_context& io,
                                      std::function<void()> ended = {});

  // Accepts the websocket on an upgraded connection and keeps it registered under
  // `client_id` while it stays open, echoing what the page sends.
  void RegisterConnection(boost::asio::ip::tcp::socket socket, boost::beast::flat_buffer buffer,
                          http::BeastRequest request, std::string client_id);
  void SendMessageToClient(const std::string& client_id, const WebSocketMessage& msg);
  SendFn Sender();

  // A kept "install_progress" message and the packages its operation was posted with (null
  // when unknown): what a page that did not start it shows of it.
  struct KeptOperation {
    WebSocketMessage msg;
    json::Value packages;
  };
  // The kept operations of every client id, least recently changed first: any of the owner's
  // pages may follow and cancel any of them.
  std::vector<KeptOperation> Operations();
  // Keeps `msg` as the operation's record unless one is kept already (a route that accepted
  // an operation, before its task sent the start record), and the operation's packages.
  void KeepIfAbsent(const std::string& client_id, const WebSocketMessage& msg,
                    json::Value packages = nullptr);

  size_t ConnectionCount();
  // Closes every connection (at shutdown).
  void CloseAll();

 private:
  friend class Session;
  Service(boost::asio::io_context& io, std::function<void()> ended)
      : io_(io), ended_(std::move(ended)) {}
  bool Register(const std::shared_ptr<Session>& s);
  void Unregister(Session* s);

  void Keep(const std::string& client_id, const WebSocketMessage& msg, bool only_if_absent,
            json::Value* packages = nullptr);

  boost::asio::io_context& io_;
  const std::function<void()> ended_;
  std::mutex mu_;
  std::map<Session*, std::shared_ptr<Session>> registry_;
  bool closed_ = false;

  struct Kept {
    WebSocketMessage msg;
    uint64_t serial = 0;  // order of the last change
    bool ended = false;
    json::Value packages;
  };
  std::mutex kept_mu_;  // guards kept_ and kept_serial_
  // By client id and operation id.
  std::map<std::pair<std::string, std::string>, Kept> kept_;
  uint64_t kept_serial_ = 0;
};

}  // namespace kelt::kelt_web_server::hub
