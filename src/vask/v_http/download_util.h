// Pieces shared by the plain and the resumable download (not for other folders).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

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
// no bound on the body, redirects limited to the protocols of the URL itself (https stays https).
http::Request MakeDownloadRequest(const std::string& raw, const url::Url& u,
                                  const v_api::DownloadOptions& options);

// The bytes of an error answer's body read for its message.
inline constexpr size_t kErrorBodyBound = 8192;

// What the server says in the body of an error answer, in one line: an object store's XML
// <Message>, a JSON "message" or "error", else the first line of its text with any markup
// dropped; at most 200 bytes, without control characters or the secrets of `u`. "" when it
// says nothing.
std::string ServerMessage(std::string_view body, const url::Url& u);

// "URL %s; HTTP error: %v", followed by " - " and the server's message when it gives one.
Error StatusError(const std::string& shown, int status, std::string_view body, const url::Url& u);

// The length a response announces; -1 when it gives none.
int64_t ContentLength(const std::multimap<std::string, std::string>& headers);

// The start, end and total size (-1 when unknown) of "bytes START-END/TOTAL"; false when it
// does not read or cannot describe a part of a file (an end before its start, or not below
// the total).
bool ParseContentRange(const std::string& v, int64_t& start, int64_t& end, int64_t& total);

// Tags a transport failure with the class its curl code belongs to, keeping its text.
Error ClassifyTransferError(const Error& err, int curl_code);

// What the progress lines of a download of `u` call it, so that the lines of downloads that
// run at once are told apart: its file (the archive), else its host; one line of text.
std::string ProgressName(const url::Url& u);

// The size of a download as its progress lines show it, and their name.
struct ProgressScale {
  int64_t size = -1;  // -1: unknown
  int64_t divisor = 1;
  double sizeInUnits = 0;
  std::string unit = "Bytes";
  std::string name;

  static ProgressScale For(int64_t size, std::string name);
  // The line that starts a download (or an attempt) of this size.
  std::string StartLine(const std::string& shown_url) const;
  // The progress line, "<name>: " before it.
  std::pair<std::string, bool> Line(int64_t bytesSoFar, bool showPercentage, bool done) const {
    auto [line, has] = calculateProgressDownload(size, sizeInUnits, bytesSoFar, divisor, unit,
                                                 showPercentage, done);
    if (has) line = name + ": " + line;
    return {line, has};
  }
};

// Said once, in one place, for every download that has no hash text to check: through
// `print`, or to the options' own note consumer when they have one.
void WarnUnverified(const std::function<void(const std::string&)>& print,
                    const v_api::DownloadOptions& opts, const std::string& shown_url);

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
  // "hash mismatch for downloaded file", naming `path` and the SHA-256 digest that arrived.
  Error Mismatch(const std::string& path) const;

 private:
  std::string hash_;
  bool wanted_ = false;
  HashText parsed_;
  Error parse_error_;
  std::unique_ptr<Sha256> sha_;
  std::optional<Digest> checked_;  // the streamed digest Check compared
};

// Blocks of a download on their way through stages that take each block in turn (the disk,
// the digest, the tap), every stage on a task of its own, so that neither the disk nor the
// digest holds up the transfer or each other. A stage passes on a prefix of each block (the
// disk: what it wrote) to the next; a block is filled again once the last stage is done
// with it, so at most kBlocks of them are ever in flight.
class BlockStages {
 public:
  // Takes a block, returns how many of its first bytes go on to the next stage.
  using Stage = std::function<size_t(const char* data, size_t size)>;
  static constexpr size_t kBlockSize = 1 << 20;
  static constexpr size_t kBlocks = 8;

  // Without tasks to spare the stages run on the writing task, block by block.
  explicit BlockStages(std::vector<Stage> stages);
  // Discards what is still in flight.
  ~BlockStages();
  BlockStages(const BlockStages&) = delete;
  BlockStages& operator=(const BlockStages&) = delete;

  // Copies `data` into blocks and hands on each full one; waits while all are in flight.
  void Write(std::string_view data);
  // Hands on the last, partly filled block and waits until every stage has had everything.
  void Drain();
  // Ends the tasks; what has not reached a stage yet never does.
  void Discard();

 private:
  uint64_t Upstream(size_t stage) const { return stage == 0 ? handed_ : passed_[stage - 1]; }
  void HandOn();
  void Run(size_t stage);
  void Join();

  std::vector<Stage> stages_;
  struct Block {
    std::unique_ptr<char[]> data;
    size_t size = 0;
  };
  std::vector<Block> blocks_;
  size_t fill_ = 0;  // bytes in the block being filled (blocks_[handed_ % kBlocks])
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t handed_ = 0;           // blocks handed to the first stage
  std::vector<uint64_t> passed_;  // blocks each stage is done with
  bool closing_ = false, discard_ = false;
  std::vector<std::thread> tasks_;  // empty: the stages run inline
};

// A destination file written in large blocks off the receiving task; the bytes that reach the
// disk, and only those, go on to the digest and then to the tap, so both always match the file.
class FileSink {
 public:
  FileSink(std::string path, Sha256* sha, const v_api::DownloadTap* tap = nullptr);
  ~FileSink();
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  // Creates the file anew (whatever had its name is removed first).
  Error Create();
  // Opens the file to write from `offset` on (0: created anew, as Create does).
  Error OpenAt(int64_t offset);
  // The error is that of an earlier block that could not be written.
  Error Write(std::string_view data);
  // Writes out what is in flight and closes; the file stays.
  Error Close();
  // Drops what is in flight, closes and removes the file.
  Error Remove();
  bool IsOpen() const { return fd_ >= 0; }
  // Bytes of this session that are on disk (all of them once closed).
  int64_t Written() const { return written_.load(); }

 private:
  size_t ToDisk(const char* data, size_t size);
  Error WriteError();

  std::string path_;
  Sha256* sha_;
  const v_api::DownloadTap* tap_;
  int fd_ = -1;
  int64_t offset_ = 0;  // where this session began in the file
  std::atomic<int64_t> written_{0};
  int64_t tapped_ = 0;  // of this session; the tap's stage alone touches it
  std::mutex err_mu_;
  Error err_;  // the first failed write
  std::unique_ptr<BlockStages> stages_;
};

}  // namespace kelt::vask::v_http::detail
