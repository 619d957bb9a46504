// A plain HTTP/1.1 and websocket client for the web-service tests; headers are sent exactly
// as given, so a test can play a foreign page.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelt::testing::web {

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string Header(const std::string& name) const;
};

// Sends one request to 127.0.0.1:port. Host defaults to "127.0.0.1:<port>" unless
// `headers` names one; an empty Host value leaves the header out.
Reply Request(int port, const std::string& method, const std::string& target,
              const std::vector<std::pair<std::string, std::string>>& headers = {},
              const std::string& body = "");
Reply Get(int port, const std::string& target);
Reply PostJson(int port, const std::string& target, const std::string& body);

// The status of the reply to GET `target`, or 0 when none begins within `wait` (refused,
// reset or silent): for a server that may hang, where Request would wait for ever.
int StatusWithin(int port, const std::string& target, std::chrono::milliseconds wait);

class WsClient {
 public:
  // kNever: the client reads nothing, so what the server sends piles up on the server's side.
  enum class Reading { kReads, kNever };
  // Opens ws://127.0.0.1:port<target>; throws on failure.
  WsClient(int port, const std::string& target,
           const std::vector<std::pair<std::string, std::string>>& headers = {},
           Reading reading = Reading::kReads);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // False when the frame could not be written (the server closed the connection). A write
  // that the server holds up for a minute is broken off and fails.
  bool SendText(const std::string& text);
  bool SendBinary(const std::string& data);
  // The next frame (text or binary) within `timeout`, or none.
  struct Frame {
    std::string data;
    bool binary = false;
  };
  std::optional<Frame> Read(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  bool Closed();  // the server closed the connection
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The handshake's status when the upgrade is refused (0 when it succeeded).
int WsRefusedStatus(int port, const std::string& target,
                    const std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace kelt::testing::web
