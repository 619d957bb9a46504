/*
 * Sets or clears the proxy of a download from a text or an environment variable, masking the
 * password in the parse error. The variable's value goes through SetProxy, so both follow the same
 * rules.
 */
#include "vask/v_api/download_options.h"

#include <cstdlib>

#include "base/format.h"

namespace kelt::vask::v_api {

namespace {

// The proxy text with the password of its user information replaced, so that a parse
// error can show where it failed without giving the password away.
std::string MaskPassword(const std::string& raw) {
  size_t start = raw.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = raw.find_first_of("/?#", start);
  if (end == std::string::npos) end = raw.size();
  // The last '@' ends the user information, so a password containing '@' is masked whole.
  size_t at = raw.rfind('@', end);
  if (at == std::string::npos || at < start) return raw;
  size_t colon = raw.find(':', start);
  // A colon after the '@' belongs to the port.
  if (colon == std::string::npos || colon > at) return raw;
  return raw.substr(0, colon + 1) + "xxxxx" + raw.substr(at);
}

}  // namespace

DownloadOptions DefaultSecurityOptions() { return DownloadOptions{}; }

Error DownloadOptions::SetProxy(const std::string& proxy) {
  if (proxy.empty()) {
    proxyUrl.reset();
    return Error();
  }
  auto [u, err] = url::Parse(proxy);
  if (err) {
    std::string masked = MaskPassword(proxy);
    if (masked == proxy) return err;
    std::string msg = err.Message();
    // The message is searched for the quoted form, since quoting may escape characters.
    const std::string quoted = Quote(proxy), shown = Quote(masked);
    if (size_t pos = msg.find(quoted); pos != std::string::npos)
      msg.replace(pos, quoted.size(), shown);
    return Error::New(msg);
  }
  proxyUrl = u;
  return Error();
}

Error DownloadOptions::SetProxyFromEnvVar(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v || !*v) {
    proxyUrl.reset();
    return Error();
  }
  return SetProxy(v);
}

}  // namespace kelt::vask::v_api
