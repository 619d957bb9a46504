// One HTTP exchange as the request chain sees it.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelt::kelt_web_server::http {

using BeastRequest = boost::beast::http::request<boost::beast::http::string_body>;

struct Request {
  BeastRequest raw;
  std::string method;    // as sent ("GET")
  std::string path;      // percent-decoded, dot segments resolved, always starting with "/"
  std::string rawQuery;  // the text after "?", as sent
  std::map<std::string, std::string> params;  // path parameters, as given

  // A header's value, "" when absent.
  std::string Header(std::string_view name) const;
  // A query value, decoded; "" when absent.
  std::string Query(std::string_view key) const;
  bool IsUpgrade() const;  // a websocket upgrade request
  const std::string& Body() const { return raw.body(); }
};

// Takes over the connection's socket for a websocket; `buffer` holds bytes read past the
// upgrade request.
using UpgradeFn = std::function<void(boost::asio::ip::tcp::socket socket,
                                     boost::beast::flat_buffer buffer, BeastRequest request)>;

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Set: the body, shared with other replies (one list answered to several pages), and
  // `body` is not used.
  std::shared_ptr<const std::string> shared_body;
  bool ended = false;  // a stage answered; later stages do not run
  UpgradeFn upgrade;   // set: no reply is written, the socket goes here
  // Held until the reply has been written (or the connection has failed), then let go.
  std::shared_ptr<void> hold;

  void SetHeader(std::string_view name, std::string value);
  std::string GetHeader(std::string_view name) const;
  // Ends the chain with a plain-text reply "<reason phrase>" (the server's own error form).
  void Plain(int status_code);
  void Plain(int status_code, std::string text);
  // Ends the chain with a JSON body.
  void Json(int status_code, std::string json_text);
};

// The standard reason phrase of a status code.
std::string_view ReasonPhrase(int status);
// Decodes %XX escapes (and "+" as blank when `plus`); false on a malformed escape.
bool PercentDecode(std::string_view in, std::string& out, bool plus);
// Lower-case ASCII copy.
std::string Lower(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
bool HasPrefixFold(std::string_view s, std::string_view prefix);

}  // namespace kelt::kelt_web_server::http
