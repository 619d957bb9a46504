// The settings of one download of the package-site library.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/url.h"
#include "vask/v_api/state.h"

namespace kelt::vask::v_api {

// The cancel flag of one operation, shared by all of its work. Once raised it stays raised:
// the owner's next operation gets a fresh flag, so late work of a cancelled one still stops.
using CancelFlag = std::shared_ptr<const std::atomic<bool>>;

// Receives the bytes of a download as they reach its file, in file order, each piece with its
// offset in the file: a resumed transfer goes on at the length of the partial file, one started
// afresh begins at 0 again. It runs on a task of the download's own and cannot stop it.
using DownloadTap = std::function<void(int64_t offset, std::string_view bytes)>;

struct DownloadOptions {
  bool skipCertCheck = false;
  // Every request of the download goes through this proxy; none means no proxy at all
  // (the environment is not consulted).
  std::optional<url::Url> proxyUrl;
  bool allowHttp = false;
  bool showPercentage = true;
  // Carried for the callers; the library itself does not consult these.
  std::string overrideOs;
  std::string overrideArch;
  bool allowSiteErrors = false;
  bool noRedownload = false;
  // The operation this work belongs to: downloads, unpacking and installs stop at their
  // checkpoints once `cancel` is raised (null: never), and their lines go to `lines` (empty:
  // the default sink).
  CancelFlag cancel;
  LineConsumer lines;
  // Where the note on a download without a hash or signature goes (empty: with the other
  // lines). Files fetched without one by design note it in the log: a user cannot act on it.
  LineConsumer unverifiedNote;
  // Set by a caller that consumes the archive while it arrives (empty: none).
  DownloadTap tap;
  // The whole file, when a range request for its end already brought all of it (null:
  // none): the download takes these bytes as the transfer's answer, and writes, taps and
  // checks them as it would the transfer's. The caller keeps them alive during the download.
  const std::string* fetched = nullptr;

  bool Cancelled() const { return cancel && cancel->load(); }
  void Print(const std::string& text) const {
    if (lines) {
      lines(text);
    } else {
      DoPrint(text);
    }
  }
  // As Print, the default sink's lines being those of `live`'s work.
  void Print(const LiveLine& live, const std::string& text) const {
    if (lines) {
      lines(text);
    } else {
      live.Print(text);
    }
  }

  // An empty text removes the proxy; otherwise the text must parse as a URL. On an error
  // the proxy is left as it was, and the error never shows the proxy's password.
  Error SetProxy(const std::string& proxy);
  // Reads the proxy from the environment variable `name`; empty or unset removes it.
  Error SetProxyFromEnvVar(const std::string& name);

  void SetShowPercentage(bool v) { showPercentage = v; }
  void SetSkipCertCheck(bool v) { skipCertCheck = v; }
  void SetAllowHttp(bool v) { allowHttp = v; }
  void SetAllowSiteErrors(bool v) { allowSiteErrors = v; }
  void SetNoRedownload(bool v) { noRedownload = v; }
  void SetOverride(const std::string& os, const std::string& arch) {
    overrideOs = os;
    overrideArch = arch;
  }
  const std::string& GetOverrideOs() const { return overrideOs; }
  const std::string& GetOverrideArch() const { return overrideArch; }
  bool GetAllowSiteErrors() const { return allowSiteErrors; }
  bool NoRedownload() const { return noRedownload; }
  const std::optional<url::Url>& GetProxy() const { return proxyUrl; }
};

// Every flag off except showPercentage, no proxy, no overrides, no cancel flag or consumer.
DownloadOptions DefaultSecurityOptions();

// The same for options that may be absent (null: never cancelled, the default sink).
inline bool Cancelled(const DownloadOptions* o) { return o != nullptr && o->Cancelled(); }
inline void Print(const DownloadOptions* o, const std::string& text) {
  if (o != nullptr) {
    o->Print(text);
  } else {
    DoPrint(text);
  }
}

// What the plain download is asked to do. `Hash` is "<hashType>-<hashContent>", or empty
// for no check.
struct DownloadInstruction {
  std::string UrlAsString;
  std::string DestinationPath;
  std::string Hash;
};

}  // namespace kelt::vask::v_api
