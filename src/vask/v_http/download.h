// Archive downloads of the package-site library: the plain download, which streams the
// response into the destination, and the resumable one, which writes "<destination>.dat",
// continues it after network failures and renames it into place. Both may end with a check
// against a hash text (see hash.h), report progress through DoPrint, and stop when the
// library's cancel flag is raised.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "base/error.h"
#include "vask/v_api/download_options.h"

namespace kelt::vask::v_http {

using Printer = std::function<void(const std::string&)>;

// The plain download, printing through DoPrint. Null options are DefaultSecurityOptions().
Error DownloadFileFromUrl(const std::string& url, const std::string& destination,
                          const v_api::DownloadOptions* options, const std::string& hash);
Error DownloadFile(const v_api::DownloadInstruction& instruction,
                   const v_api::DownloadOptions* options);
Error downloadFileInternal(const v_api::DownloadInstruction& instruction,
                           const v_api::DownloadOptions* options, const Printer& printer);

// The resumable download: at most six attempts; the partial file outlives a failed or
// cancelled call and is continued by the next call with the same destination, when the
// server answers that it still has that very file (If-Range, the same size). A file that
// was resumed and fails its hash is fetched once more whole before the mismatch is reported.
Error GrabDownloadFileFromUrl(const std::string& url, const std::string& destination,
                              const v_api::DownloadOptions* options, const std::string& hash);

// The partial file the resumable download writes for `destination` and renames into place.
std::string PartialPath(const std::string& destination);

// Which answer the partial file continues, kept beside it so that a later call resumes only
// that very file: its strong ETag, else its Last-Modified, and its total size (-1 unknown).
// A partial file without one is fetched again from the start.
struct PartialRecord {
  std::string etag;
  std::string lastModified;
  int64_t size = -1;
};
std::string PartialRecordPath(const std::string& destination);
Error WritePartialRecord(const std::string& destination, const PartialRecord& record);
// False when there is none, or it does not read.
std::pair<PartialRecord, bool> ReadPartialRecord(const std::string& destination);

// A part of a file on a server: `bytes` are those at `offset` of a file of `total` bytes.
struct FilePart {
  int64_t offset = 0;
  int64_t total = 0;
  std::string bytes;
};

// Asks the server at `url`, under the rules of `options`, for the bytes [from, from + length)
// of its file, or for its last `length` bytes when `from` is negative (all of a shorter file).
// Fails unless the answer is exactly that part: a server that ignores ranges answers with the
// whole file, and its transfer is stopped at the headers. Nothing is checked against a hash.
std::pair<FilePart, Error> FetchFilePart(const std::string& url,
                                         const v_api::DownloadOptions* options, int64_t from,
                                         int64_t length);

// The pause before a retry of the resumable download (1 to 5 seconds); tests replace it.
extern std::function<void(std::chrono::seconds)> grabRetrySleep;
// How long the resumable download waits between progress lines and cancel checks (one
// second); the wait ends early when the transfer does. Tests replace it.
extern std::function<std::chrono::milliseconds()> grabWatchInterval;

// Progress texts. The divisor and unit for a total size: 1 "Bytes", 1024 "KB", 1048576
// "MB" or 1073741824 "GB", the first whose quotient is below 1024, else "GB".
std::pair<int64_t, std::string> conversionDivisor(int64_t size);
// "%.0f" for bytes, "%.2f" for larger units.
std::string precisionFormatterForDivisor(int64_t divisor);
// The progress line for `bytesSoFar` of `size` bytes (negative: unknown), and whether
// there is one: intermediate lines only when `showPercentage`, the done line always.
std::pair<std::string, bool> calculateProgressDownload(int64_t size, double sizeInUnits,
                                                       int64_t bytesSoFar, int64_t divisor,
                                                       const std::string& unit, bool showPercentage,
                                                       bool done);

// Whether the resumable download tries again after `err`, `retries` retries made so far.
bool isResumableError(const Error& err, int retries);

// The line that tells the user why the resumable download tries again, and which retry of
// how many this is: "No data from <host> for 30 s; trying again (2 of 5)". The web service
// logs these lines (IsRetryNote).
std::string RetryNote(const Error& err, const std::string& host, int retry, int of);
bool IsRetryNote(std::string_view line);

// Transfer failures the resumable download retries, whatever their text says.
const Error& ErrUnexpectedEOF();  // the response ended early
// Wrapped by the error of an answer with an error status: never retried, whatever the text
// the server sent with it says.
const Error& ErrHttpStatus();
const Error& ErrClosedPipe();  // the connection broke while sending or receiving
// The network layer reported a time-out: a transfer that stalled (http::patience) or could not
// connect in time is one.
const Error& ErrNetworkTimeout();

}  // namespace kelt::vask::v_http
