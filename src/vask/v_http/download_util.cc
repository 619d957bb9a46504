#include "vask/v_http/download_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "base/fs.h"
#include "vask/v_api/state.h"
#include "vask/v_http/download.h"

namespace kelt::vask::v_http::detail {

namespace {

// Large writes keep a multi-gigabyte download cheap; one buffer per download.
constexpr size_t kWriteBuffer = 1 << 20;

}  // namespace

std::string ShownUrl(const std::string& raw) {
  auto [u, err] = url::Parse(raw);
  if (!err) return u.Redacted();
  // Unparseable: still drop whatever could be a credential.
  std::string s = raw.substr(0, raw.find_first_of("?#"));
  size_t start = s.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = s.find('/', start);
  size_t at = s.rfind('@', end == std::string::npos ? s.size() : end);
  if (at != std::string::npos && at >= start) s.erase(start, at + 1 - start);
  return s;
}

std::pair<url::Url, Error> CheckDownloadUrl(const std::string& raw,
                                            const v_api::DownloadOptions& options) {
  auto [u, err] = url::Parse(raw);
  if (err) {
    std::string msg = err.Message();
    const std::string quoted = Quote(raw);
    if (size_t pos = msg.find(quoted); pos != std::string::npos)
      msg.replace(pos, quoted.size(), Quote(ShownUrl(raw)));
    return {u, Errorf("invalid url for file download: %v", Error::New(msg))};
  }
  if (u.scheme == "http" && !options.allowHttp)
    return {u, Errorf("only secure encrypted HTTPS protocol is allowed. Downloads via HTTP are "
                      "blocked: %v",
                      u.Redacted())};
  if (u.scheme != "https" && u.scheme != "http") {
    auto cause = Error::New("Get " + Quote(u.Redacted()) + ": unsupported protocol scheme " +
                            Quote(u.scheme));
    return {u, Errorf("failed GET request to download file: %v", cause)};
  }
  return {u, Error()};
}

http::Request MakeDownloadRequest(const std::string& raw, const url::Url& u,
                                  const v_api::DownloadOptions& options) {
  http::Request req = http::Request::Get(
      raw, u.scheme == "https" ? http::Protocols::kHttpsOnly : http::Protocols::kHttpAndHttps);
  req.insecure_skip_verify = options.skipCertCheck;
  if (options.proxyUrl) req.proxy = options.proxyUrl->String();
  req.redact_url_in_errors = true;
  return req;
}

int64_t ContentLength(const std::multimap<std::string, std::string>& headers) {
  auto it = headers.find("content-length");
  if (it == headers.end() || it->second.empty()) return -1;
  char* end = nullptr;
  errno = 0;
  long long n = std::strtoll(it->second.c_str(), &end, 10);
  if (errno || *end || n < 0) return -1;
  return n;
}

Error ClassifyTransferError(const Error& err, int curl_code) {
  switch (curl_code) {
    case 18:  // CURLE_PARTIAL_FILE: fewer bytes than announced
    case 52:  // CURLE_GOT_NOTHING: closed before any answer
      return Error::Wrap(err.Message(), ErrUnexpectedEOF());
    case 28:  // CURLE_OPERATION_TIMEDOUT ("timed out", which no text rule catches)
      return Error::Wrap(err.Message(), ErrNetworkTimeout());
    case 7:   // CURLE_COULDNT_CONNECT
    case 55:  // CURLE_SEND_ERROR
    case 56:  // CURLE_RECV_ERROR
      return Error::Wrap(err.Message(), ErrClosedPipe());
    default:
      return err;
  }
}

ProgressScale ProgressScale::For(int64_t size) {
  ProgressScale s;
  s.size = size;
  if (size >= 0) {
    std::tie(s.divisor, s.unit) = conversionDivisor(size);
    s.sizeInUnits = static_cast<double>(size) / static_cast<double>(s.divisor);
  }
  return s;
}

std::string ProgressScale::StartLine(const std::string& shown_url) const {
  if (size < 0) return Sprintf("Downloading file from %v (unknown size)...\n", shown_url);
  return Sprintf("Downloading " + precisionFormatterForDivisor(divisor) + " %s from %v ...\n",
                 sizeInUnits, unit, shown_url);
}

void WarnUnverified(const std::function<void(const std::string&)>& print,
                    const std::string& shown_url) {
  print("no hash or signature for " + shown_url + "; integrity not verified\n");
}

HashPlan::HashPlan(const std::string& hash) : hash_(hash), wanted_(!hash.empty()) {
  if (!wanted_) return;
  auto [parsed, err] = parseHashText(hash);
  parsed_ = parsed;
  parse_error_ = err;
  if (!err) sha_ = std::make_unique<Sha256>();
}

std::pair<bool, Error> HashPlan::Check(const std::string& path, bool streamed) {
  if (parse_error_) return {false, parse_error_};
  if (streamed && sha_) return digestMatches(parsed_, sha_->Final());
  return HashFileMatches(path, hash_);
}

FileSink::FileSink(std::string path, Sha256* sha) : path_(std::move(path)), sha_(sha) {}

FileSink::~FileSink() {
  if (fd_ >= 0) ::close(fd_);
}

Error FileSink::Create() { return OpenAt(0); }

Error FileSink::OpenAt(int64_t offset) {
  // Every destination is a file of the downloader's own, renamed into place later: a fresh
  // one replaces whatever has its name, and a resumed one must be the regular file it was,
  // so a link planted there never takes the bytes.
  if (offset == 0) {
    auto [fd, err] = fs::CreateFresh(path_, 0666);
    if (err) return err;
    fd_ = fd;
  } else {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) return PathError("open", path_, errno);
  }
  if (offset > 0 && ::lseek(fd_, offset, SEEK_SET) < 0) {
    int e = errno;
    ::close(fd_);
    fd_ = -1;
    return PathError("seek", path_, e);
  }
  if (!buf_) buf_.reset(new char[kWriteBuffer]);
  used_ = 0;
  written_ = 0;
  return Error();
}

Error FileSink::WriteOut(const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd_, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathError("write", path_, errno);
    if (sha_) sha_->Update(data, static_cast<size_t>(n));
    written_ += n;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return Error();
}

Error FileSink::Flush() {
  size_t n = used_;
  used_ = 0;
  return WriteOut(buf_.get(), n);
}

Error FileSink::Write(std::string_view data) {
  if (used_ + data.size() > kWriteBuffer) {
    if (Error e = Flush()) return e;
  }
  if (data.size() >= kWriteBuffer) return WriteOut(data.data(), data.size());
  std::memcpy(buf_.get() + used_, data.data(), data.size());
  used_ += data.size();
  return Error();
}

Error FileSink::Close() {
  if (fd_ < 0) return Error();
  Error err = Flush();
  if (::close(fd_) != 0 && !err) err = PathError("close", path_, errno);
  fd_ = -1;
  return err;
}

Error FileSink::Remove() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  used_ = 0;
  if (::unlink(path_.c_str()) != 0) return PathError("remove", path_, errno);
  return Error();
}

}  // namespace kelt::vask::v_http::detail
