// The route table: paths match without regard to letter case and with or without one
// trailing slash; a segment ":name" is a parameter whose value is kept as given. A path that
// some route has for another method is told apart from one that no route has (405 / 404),
// and GET routes also answer HEAD.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kelt_web_server/http/message.h"

namespace kelt::kelt_web_server::http {

using Handler = std::function<void(Request&, Response&)>;

class Router {
 public:
  void Add(std::string method, std::string_view pattern, Handler handler);
  void Get(std::string_view pattern, Handler h) { Add("GET", pattern, std::move(h)); }
  void Post(std::string_view pattern, Handler h) { Add("POST", pattern, std::move(h)); }

  enum class Match { kFound, kNotFound, kMethodNotAllowed };
  struct Result {
    Match match = Match::kNotFound;
    const Handler* handler = nullptr;
    std::map<std::string, std::string> params;
    std::vector<std::string> allowed;  // methods of the path, for 405
  };
  Result Find(std::string_view method, std::string_view path) const;

  // Finds and runs the handler, or answers 404 / 405 as plain text.
  void Dispatch(Request& req, Response& res) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // lower-cased literals, or ":name"
    Handler handler;
  };
  static std::vector<std::string> Split(std::string_view path);
  static bool MatchSegments(const Route& r, const std::vector<std::string>& segs,
                            std::map<std::string, std::string>* params);
  std::vector<Route> routes_;
};

}  // namespace kelt::kelt_web_server::http
