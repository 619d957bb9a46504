// The distro document that the distroUri setting names.

#include "base/format.h"
#include "base/http.h"
#include "base/http_proxy.h"
#include "base/json.h"
#include "base/url.h"
#include "kelt_libs/logger/logger.h"
#include "kelt_libs/util/system.h"
#include "kelt_libs/util/util.h"

namespace kelt::kelt_libs::util {

using kelt_core::metadata::Distro;

namespace {

// The result is the undecoded text; GetDistro parses it. `raw` and `u` must be the same address:
// `u` picks the branch, while `raw` is what gets requested. Any scheme other than "file" goes to
// http::Do.
std::pair<std::string, Error> FetchDistro(SystemAPI& sys, const std::string& raw,
                                          const url::Url& u) {
  if (u.scheme == "file") {
    const std::string file = u.PathUnescaped();
    if (sys.OSIsNotExist(file)) return {"", Errorf("distro file %s does not exist", file)};
    auto [data, err] = sys.OSReadFile(file);
    if (err) return {"", Errorf("distro file %s read error: %w", file, err)};
    return {data, Error()};
  }
  if (u.scheme == "http") {
    // The user's own setting, so it stays allowed; but nothing vouches for what comes back.
    logger::Log("GetDistro: warning: distro %s is read over plain http", url::RedactText(raw));
  }
  http::Request req = http::Request::Get(raw);
  auto [proxy, perr] = http::ProxyFromEnvironment(raw);
  if (perr) return {"", perr};
  req.proxy = proxy;
  auto [resp, err] = http::Do(req);
  if (err) {
    // Headers came in, so the body was cut short.
    if (resp.status != 0)
      return {"", Errorf("util.GetDistro url: %s; error: %w", url::RedactText(raw), err)};
    return {"", err};
  }
  return {resp.body, Error()};
}

}  // namespace

std::pair<std::optional<Distro>, Error> Util::GetDistro() {
  auto [raw, cerr] = GetConfigVal("distroUri");
  if (cerr) return {std::nullopt, cerr};
  // No setting is not an error: the caller gets nullopt with an empty Error, so it must test the
  // optional as well as the error.
  if (raw.empty()) return {std::nullopt, Error()};
  auto [u, perr] = url::Parse(raw);
  if (perr) return {std::nullopt, perr};

  auto [body, ferr] = FetchDistro(Sys(), raw, u);
  if (ferr) return {std::nullopt, ferr};
  Distro d;
  if (Error e = json::Unmarshal(body, d)) {
    return {std::nullopt, Errorf("`remotes` kelt response %s parsing error: %w", body, e)};
  }
  // Valid JSON can still lack sites, as {} does. Refusing it here means a returned Distro has at
  // least one site.
  if (d.Sites.empty())
    return {std::nullopt, Errorf("distro %s does not contain sites info", url::RedactText(raw))};
  return {d, Error()};
}

}  // namespace kelt::kelt_libs::util
