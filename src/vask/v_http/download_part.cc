// A part of a file fetched with one range request (the end of a zip archive, say, read before
// the archive itself is downloaded).
#include "base/format.h"
#include "base/http.h"
#include "vask/v_http/download.h"
#include "vask/v_http/download_util.h"

namespace kelt::vask::v_http {

// Fetches one byte range of a remote file into memory and returns it only when the server
// delivered exactly that range. The header callback works out which bytes the announced total size
// leaves to be had, refuses an answer for others and fixes the expected count; the data callback
// keeps to that count as a ceiling, and the last check demands it in full. Both callbacks fill
// locals of this call. On failure the part returned is empty.
std::pair<FilePart, Error> FetchFilePart(const std::string& url,
                                         const v_api::DownloadOptions* options, int64_t from,
                                         int64_t length) {
  const v_api::DownloadOptions opts = options ? *options : v_api::DefaultSecurityOptions();
  auto [u, uerr] = detail::CheckDownloadUrl(url, opts);
  if (uerr) return {FilePart{}, uerr};
  if (length <= 0) return {FilePart{}, Error::New("empty range")};
  const std::string shown = u.Redacted();
  http::Request req = detail::MakeDownloadRequest(url, u, opts);
  req.headers.emplace_back("Range", from < 0 ? "bytes=-" + std::to_string(length)
                                             : "bytes=" + std::to_string(from) + "-" +
                                                   std::to_string(from + length - 1));
  req.cancelled = [&opts] { return opts.Cancelled(); };

  FilePart part;
  int64_t want = -1;
  req.on_headers = [&](int status, const std::multimap<std::string, std::string>& headers) {
    if (status != 206) return Errorf("URL %s; no part of the file: HTTP %v", shown, status);
    int64_t start = -1, end = -1, total = -1;
    auto it = headers.find("content-range");
    if (it == headers.end() || !detail::ParseContentRange(it->second, start, end, total) ||
        total < 0)
      return Errorf("URL %s; no part of the file: no usable content range", shown);
    // The last 100 bytes (from negative) of a 1000-byte file must come as 900-999, and of a
    // 40-byte file as 0-39; 100 bytes from 950 of the former are cut to 950-999.
    const int64_t first = from < 0 ? std::max<int64_t>(0, total - length) : from;
    const int64_t last = std::min(first + length, total) - 1;
    if (start != first || end != last)
      return Errorf("URL %s; not the part of the file asked for: %s", shown, it->second);
    part.offset = start;
    part.total = total;
    want = end - start + 1;
    part.bytes.reserve(static_cast<size_t>(want));
    return Error();
  };
  req.on_data = [&](std::string_view chunk) {
    if (static_cast<int64_t>(part.bytes.size() + chunk.size()) > want)
      return Errorf("URL %s; the part of the file is longer than announced", shown);
    part.bytes.append(chunk);
    return Error();
  };
  auto [resp, err] = http::Do(req);
  if (err) return {FilePart{}, err};
  // want stays -1 until a range has been accepted, so an answer without one fails here too.
  if (want < 0 || static_cast<int64_t>(part.bytes.size()) != want)
    return {FilePart{}, Errorf("URL %s; the part of the file ended early", shown)};
  return {std::move(part), Error()};
}

}  // namespace kelt::vask::v_http
