/*
 * Fetches one URL straight into a destination file, and supplies the progress texts, shared error
 * values and retry test that go with downloads. A download checks the URL first, then hands
 * http::Do two callbacks: the header callback accepts or rejects the answer and creates the file,
 * and the data callback writes it and prints progress. Both record what happened in locals of
 * downloadFileInternal, which are read once the transfer ends, in a fixed order, to choose the
 * error to return. Only then is the file closed and, if a hash was given, checked; a file that
 * fails is removed.
 */
#include "vask/v_http/download.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/format.h"
#include "base/http.h"
#include "base/text.h"
#include "vask/v_api/state.h"
#include "vask/v_http/download_util.h"

namespace kelt::vask::v_http {

namespace {

using v_api::DownloadInstruction;
using v_api::DownloadOptions;

// Paired by index with kDivUnits and kept ascending, since conversionDivisor takes the first
// divisor that fits.
constexpr std::array<int64_t, 4> kDivOrder = {1, 1024, 1048576, 1073741824};
constexpr std::array<const char*, 4> kDivUnits = {"Bytes", "KB", "MB", "GB"};

}  // namespace

// Allocated once and never freed, so the reference stays valid even while other statics are
// destroyed at exit.
const Error& ErrUnexpectedEOF() {
  static const Error& e = *new Error(Error::New("unexpected EOF"));
  return e;
}
const Error& ErrHttpStatus() {
  static const Error& e = *new Error(Error::New("HTTP error status"));
  return e;
}
const Error& ErrClosedPipe() {
  static const Error& e = *new Error(Error::New("io: read/write on closed pipe"));
  return e;
}
const Error& ErrNetworkTimeout() { return http::ErrTimedOut(); }

// The division is integral: 1023 stays in Bytes, while 1024 gives 1024 / 1, too large, then 1024 /
// 1024 = 1, hence KB. A negative (unknown) size passes the first test and gives Bytes; from 1024
// GB up the loop finds nothing and the last pair is used.
std::pair<int64_t, std::string> conversionDivisor(int64_t size) {
  for (size_t i = 0; i < kDivOrder.size(); ++i)
    if (size / kDivOrder[i] < 1024) return {kDivOrder[i], kDivUnits[i]};
  return {kDivOrder.back(), kDivUnits.back()};
}

std::string precisionFormatterForDivisor(int64_t divisor) { return divisor == 1 ? "%.0f" : "%.2f"; }

std::pair<std::string, bool> calculateProgressDownload(int64_t size, double sizeInUnits,
                                                       int64_t bytesSoFar, int64_t divisor,
                                                       const std::string& unit, bool showPercentage,
                                                       bool done) {
  if (!done && !showPercentage) return {"", false};
  const std::string p = precisionFormatterForDivisor(divisor);
  const double soFar = static_cast<double>(bytesSoFar) / static_cast<double>(divisor);
  // With 1536 of 4096 bytes and divisor 1024 this reads "37%: Downloaded 1.50 KB out of 4.00 KB.";
  // the percentage is cut, not rounded. The lower bound of 1 keeps a size of 0 from dividing by
  // zero.
  std::string line =
      size < 0
          ? Sprintf("Downloaded " + p + " %s (unknown total size).", soFar, unit)
          : Sprintf("%v%%: Downloaded " + p + " %s out of " + p + " %s.",
                    bytesSoFar * 100 / std::max<int64_t>(size, 1), soFar, unit, sizeInUnits, unit);
  // An intermediate line ends in a carriage return, so on a terminal the next one overwrites it.
  line += done ? " Done!\n" : "..\r";
  return {line, true};
}

// The status test must come before the text search: a server's message containing "timeout" would
// otherwise look like a network failure.
bool isResumableError(const Error& err, int retries) {
  if (!err || retries >= 5 || err.Is(ErrHttpStatus())) return false;
  if (err.Is(ErrUnexpectedEOF()) || err.Is(ErrClosedPipe()) || err.Is(ErrNetworkTimeout()))
    return true;
  // Fragments must be lower case, as they are sought in the lowered message.
  static const std::array<const char*, 11> kFragments = {"connection reset",
                                                         "broken pipe",
                                                         "connection attempt failed",
                                                         "wsarecv",
                                                         "timeout",
                                                         "temporarily unavailable",
                                                         "connection refused",
                                                         "connection aborted",
                                                         "unreachable",
                                                         "unexpected eof",
                                                         "bad record mac"};
  const std::string text = AsciiLower(err.Message());
  return std::any_of(kFragments.begin(), kFragments.end(),
                     [&](const char* f) { return text.find(f) != std::string::npos; });
}

Error DownloadFileFromUrl(const std::string& url, const std::string& destination,
                          const DownloadOptions* options, const std::string& hash) {
  return DownloadFile(DownloadInstruction{url, destination, hash}, options);
}

Error DownloadFile(const DownloadInstruction& instruction, const DownloadOptions* options) {
  const v_api::LiveLine live;
  // Capturing `live` by reference is fine because the printer is used only during this call.
  return downloadFileInternal(instruction, options, [options, &live](const std::string& line) {
    if (options) {
      options->Print(live, line);
    } else {
      live.Print(line);
    }
  });
}

Error downloadFileInternal(const DownloadInstruction& instruction, const DownloadOptions* options,
                           const Printer& print) {
  // A copy that lives until the call returns; the file sink and the callbacks below keep pointers
  // or references to it.
  const DownloadOptions opts = options ? *options : v_api::DefaultSecurityOptions();
  auto [u, uerr] = detail::CheckDownloadUrl(instruction.UrlAsString, opts);
  if (uerr) return uerr;
  const std::string shown = u.Redacted();
  const std::string& dest = instruction.DestinationPath;

  detail::HashPlan hash(instruction.Hash);
  detail::FileSink file(dest, hash.Sha(), &opts.tap);
  const std::string name = detail::ProgressName(u);
  detail::ProgressScale scale = detail::ProgressScale::For(-1, name);
  // `got` counts bytes written and `next` is the count at which the next progress line and cancel
  // check are due.
  int64_t chunk = 8192, next = 0, got = 0;
  bool body = false;       // headers accepted, the file exists
  bool cancelled = false;  // stopped between chunks by the cancel flag
  Error failure;           // a failure already in its final form
  int error_status = 0;    // the status of an error answer, whose body is read for its message
  std::string error_body;

  http::Request req = detail::MakeDownloadRequest(instruction.UrlAsString, u, opts);
  req.cancelled = [&opts] { return opts.Cancelled(); };
  req.on_headers = [&](int status,
                       const std::multimap<std::string, std::string>& headers) -> Error {
    if (status != 200) {
      // Its body says why: a signed URL that expired, a missing grant.
      error_status = status;
      // No error here, so that the transfer goes on and on_data can collect the message.
      return Error();
    }
    const int64_t size = detail::ContentLength(headers);
    // Refused before Create, so an empty answer leaves an existing destination alone.
    if (size == 0) return failure = Errorf("downloaded file %v has zero length", shown);
    scale = detail::ProgressScale::For(size, name);
    print(scale.StartLine(shown));
    // About a hundred steps; small files in one.
    if (size > 0) chunk = size <= 100 ? size : size / 100;
    if (Error e = file.Create())
      return failure = Errorf("downloader cannot create destination: %v", e);
    // Set only once Create has succeeded: it later decides whether a cancel removes the file and
    // how a transfer error is worded.
    body = true;
    next = chunk;
    if (opts.Cancelled()) cancelled = true;
    return cancelled ? ErrCancelled() : Error();
  };
  req.on_data = [&](std::string_view data) -> Error {
    if (error_status) {
      // Never grows past the bound. Once full, ErrCancelled merely stops the transfer; it is no
      // user cancel, which is why `error_status` is looked at first after http::Do.
      error_body.append(data.substr(0, detail::kErrorBodyBound - error_body.size()));
      return error_body.size() < detail::kErrorBodyBound ? Error() : ErrCancelled();
    }
    while (!data.empty()) {
      // Data is cut at the next step. With `got` 2000, `next` 2500 and 1200 bytes arriving, 500
      // are written, a line is due, `next` becomes 5000, and the other 700 follow in the second
      // round.
      size_t take =
          static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(data.size()), next - got));
      if (Error e = file.Write(data.substr(0, take)))
        return failure = Errorf("downloading content encountered an issue: %v", e);
      got += static_cast<int64_t>(take);
      data.remove_prefix(take);
      if (got < next) continue;
      if (auto [line, has] = scale.Line(got, opts.showPercentage, false); has) print(line);
      next += chunk;
      if (opts.Cancelled()) {
        cancelled = true;
        return ErrCancelled();
      }
    }
    return Error();
  };

  auto [resp, err] = http::Do(req);
  if (error_status && !cancelled) return detail::StatusError(shown, error_status, error_body, u);
  // ErrCancelled without a recorded failure covers a stop through `req.cancelled`, which does not
  // set the local flag.
  if (cancelled || (err.Is(ErrCancelled()) && !failure)) {
    print("Download cancelled.\n");
    // Without `body` this call made no file, so whatever lies at the destination is not touched.
    return body ? Error::Join(ErrCancelled(), file.Remove()) : ErrCancelled();
  }
  // Returned as it is, before the general case below would wrap it a second time.
  if (failure) return failure;
  if (err) {
    return body ? Errorf("downloading content encountered an issue: %v", err)
                : Errorf("failed GET request to download file: %v", err);
  }
  if (!body) return Errorf("URL %s; HTTP error: %v", shown, resp.status);  // no final answer
  // Closing may still fail, so it precedes the "Done!" line and the hash check.
  if (Error e = file.Close()) return Errorf("downloading content encountered an issue: %v", e);
  print(scale.Line(got, opts.showPercentage, true).first);

  if (!hash.Wanted()) {
    detail::WarnUnverified(print, opts, shown);
    return Error();
  }
  auto [match, herr] = hash.Check(dest, true);
  // A hash that could not be computed counts like a mismatch: the file goes, and a failed removal
  // is joined to the error.
  if (herr || !match) {
    // A file that failed its check must not be mistaken for a good one later.
    Error removed = file.Remove();
    Error e = herr ? Errorf("hashing error: %v", herr) : hash.Mismatch(dest);
    return Error::Join(e, removed);
  }
  return Error();
}

}  // namespace kelt::vask::v_http
