/*
 * Turns patterns and request paths into segment lists with the same splitter, then tries the
 * routes in the order they were added. Dispatch runs the handler that Find picks, or answers 404
 * or 405 itself. Find returns a pointer into the route list, so routes must not be added while a
 * result is in use.
 */
#include "kelt_web_server/http/router.h"

#include <algorithm>

namespace kelt::kelt_web_server::http {

std::vector<std::string> Router::Split(std::string_view path) {
  std::vector<std::string> out;
  // No leading slash gives the same empty list as "/", so Find has to tell the two apart itself.
  if (path.empty() || path[0] != '/') return out;
  path.remove_prefix(1);
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);  // one optional trailing slash
  if (path.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

void Router::Add(std::string method, std::string_view pattern, Handler handler) {
  Route r{std::move(method), Split(pattern), std::move(handler)};
  // Literals are lowered once here, since matching lowers only the request's side; a parameter's
  // name keeps its case as the key in params.
  for (auto& s : r.segments)
    if (s.empty() || s[0] != ':') s = Lower(s);
  routes_.push_back(std::move(r));
}

bool Router::MatchSegments(const Route& r, const std::vector<std::string>& segs,
                           std::map<std::string, std::string>* params) {
  if (r.segments.size() != segs.size()) return false;
  for (size_t i = 0; i < segs.size(); ++i) {
    const std::string& want = r.segments[i];
    if (!want.empty() && want[0] == ':') {
      // An empty segment cannot fill a parameter: "/a//" splits into "a" and "", and does not
      // match "/a/:id".
      if (segs[i].empty()) return false;
      if (params) (*params)[want.substr(1)] = segs[i];
    } else if (Lower(segs[i]) != want) {
      return false;
    }
  }
  return true;
}

Router::Result Router::Find(std::string_view method, std::string_view path) const {
  Result res;
  std::vector<std::string> segs = Split(path);
  if (path.empty() || path[0] != '/') return res;
  // "//x" and "/x//" are not the same as "/x": only one trailing slash is optional.
  const Route* fallback = nullptr;
  for (const Route& r : routes_) {
    // Tested without params first, so a route that fails halfway leaves no values behind.
    if (!MatchSegments(r, segs, nullptr)) continue;
    if (r.method == method) {
      res.match = Match::kFound;
      res.handler = &r.handler;
      MatchSegments(r, segs, &res.params);
      return res;
    }
    // Only remembered, so that a HEAD route added later still wins over the GET one.
    if (method == "HEAD" && r.method == "GET" && !fallback) fallback = &r;
    if (std::find(res.allowed.begin(), res.allowed.end(), r.method) == res.allowed.end())
      res.allowed.push_back(r.method);
  }
  if (fallback) {
    res.match = Match::kFound;
    res.handler = &fallback->handler;
    MatchSegments(*fallback, segs, &res.params);
    res.allowed.clear();
    return res;
  }
  res.match = res.allowed.empty() ? Match::kNotFound : Match::kMethodNotAllowed;
  return res;
}

void Router::Dispatch(Request& req, Response& res) const {
  Result r = Find(req.method, req.path);
  switch (r.match) {
    case Match::kFound:
      req.params = std::move(r.params);
      (*r.handler)(req, res);
      res.ended = true;
      return;
    case Match::kMethodNotAllowed: {
      std::string allow;
      for (const auto& m : r.allowed) {
        if (!allow.empty()) allow += ", ";
        allow += m;
        // GET and POST routes on one path give "GET, HEAD, POST".
        if (m == "GET") allow += ", HEAD";
      }
      res.headers.clear();
      res.SetHeader("Allow", allow);
      res.Plain(405);
      return;
    }
    case Match::kNotFound:
      res.headers.clear();
      res.Plain(404);
      return;
  }
}

}  // namespace kelt::kelt_web_server::http
