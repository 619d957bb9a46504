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

class WsClient {
 public:
  // Opens ws://127.0.0.1:port<target>; throws on failure.
  WsClient(int port, const std::string& target,
           const std::vector<std::pair<std::string, std::string>>& headers = {});
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  void SendText(const std::string& text);
  void SendBinary(const std::string& data);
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
