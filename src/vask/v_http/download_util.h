// Pieces shared by the plain and the resumable download (not for other folders).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/http.h"
#include "base/url.h"
#include "vask/v_api/download_options.h"
#include "vask/v_http/download.h"
#include "vask/v_http/hash.h"

namespace kelt::vask::v_http::detail {

// The URL as messages show it: no user information, query or fragment.
std::string ShownUrl(const std::string& raw);

// Parses the URL and applies the protocol rules of the options: https, or http when
// allowed; nothing else ever reaches the network.
std::pair<url::Url, Error> CheckDownloadUrl(const std::string& raw,
                                            const v_api::DownloadOptions& options);

// A GET for the download: certificate checks unless skipped, the options' proxy or none,
// no time-out, redirects limited to the protocols of the URL itself (https stays https).
http::Request MakeDownloadRequest(const std::string& raw, const url::Url& u,
                                  const v_api::DownloadOptions& options);

// The length a response announces; -1 when it gives none.
int64_t ContentLength(const std::multimap<std::string, std::string>& headers);

// Tags a transport failure with the class its curl code belongs to, keeping its text.
Error ClassifyTransferError(const Error& err, int curl_code);

// The size of a download as its progress lines show it.
struct ProgressScale {
  int64_t size = -1;  // -1: unknown
  int64_t divisor = 1;
  double sizeInUnits = 0;
  std::string unit = "Bytes";

  static ProgressScale For(int64_t size);
  // The line that starts a download (or an attempt) of this size.
  std::string StartLine(const std::string& shown_url) const;
  std::pair<std::string, bool> Line(int64_t bytesSoFar, bool showPercentage, bool done) const {
    return calculateProgressDownload(size, sizeInUnits, bytesSoFar, divisor, unit, showPercentage,
                                     done);
  }
};

// Said once, in one place, for every download that has no hash text to check.
void WarnUnverified(const std::function<void(const std::string&)>& print,
                    const std::string& shown_url);

// The hash text of a download, parsed once, with the digest computed while writing.
class HashPlan {
 public:
  explicit HashPlan(const std::string& hash);
  bool Wanted() const { return wanted_; }
  // The digest to feed while writing; null when nothing needs hashing.
  Sha256* Sha() { return sha_.get(); }
  // What HashFileMatches says of the file, from the streamed digest when `streamed`,
  // else by reading `path`.
  std::pair<bool, Error> Check(const std::string& path, bool streamed);

 private:
  std::string hash_;
  bool wanted_ = false;
  HashText parsed_;
  Error parse_error_;
  std::unique_ptr<Sha256> sha_;
};

// A destination file written in large blocks; the bytes that reach the disk go to the
// digest, so it always matches the file.
class FileSink {
 public:
  FileSink(std::string path, Sha256* sha);
  ~FileSink();
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  // Creates the file anew (whatever had its name is removed first).
  Error Create();
  // Opens the file to write from `offset` on (0: created anew, as Create does).
  Error OpenAt(int64_t offset);
  Error Write(std::string_view data);
  // Flushes and closes; the file stays.
  Error Close();
  // Closes without flushing and removes the file.
  Error Remove();
  bool IsOpen() const { return fd_ >= 0; }
  // Bytes of this session that are on disk.
  int64_t Written() const { return written_; }

 private:
  Error Flush();
  Error WriteOut(const char* data, size_t size);

  std::string path_;
  Sha256* sha_;
  int fd_ = -1;
  std::unique_ptr<char[]> buf_;
  size_t used_ = 0;
  int64_t written_ = 0;
};

}  // namespace kelt::vask::v_http::detail
