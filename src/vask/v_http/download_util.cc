/*
 * Supplies the steps of a download: it vets the URL, shapes the request, turns headers, error
 * bodies and curl codes into values and errors, scales the progress and checks the digest. The
 * bytes go through FileSink, which passes them to a BlockStages chain that writes them to disk,
 * then updates the digest, then feeds the tap, on a thread per stage when threads can be had.
 * HashPlan owns the digest that the sink updates, so the sink must be closed before the plan
 * checks it.
 */
#include "vask/v_http/download_util.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "base/encoding.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "vask/v_api/state.h"
#include "vask/v_http/download.h"

namespace kelt::vask::v_http::detail {

std::string ShownUrl(const std::string& raw) {
  auto [u, err] = url::Parse(raw);
  if (!err) return u.Redacted();
  // Unparseable: still drop whatever could be a credential.
  std::string s = raw.substr(0, raw.find_first_of("?#"));
  size_t start = s.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = s.find('/', start);
  // The last @ before the path ends the user part, so a password with an @ of its own goes whole:
  // me:p@w@host/x becomes host/x.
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
    // The parse error may quote the raw URL, credentials included; the quotation gives way to the
    // shortened form before the message is passed on.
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
  // The protocols follow the scheme of the URL, not allowHttp: an https URL stays limited to https
  // even where plain http is allowed.
  http::Request req = http::Request::Get(
      raw, u.scheme == "https" ? http::Protocols::kHttpsOnly : http::Protocols::kHttpAndHttps);
  req.insecure_skip_verify = options.skipCertCheck;
  if (options.proxyUrl) req.proxy = options.proxyUrl->String();
  return req;
}

namespace {

// The text between <tag> and </tag>, "" when there is none.
std::string Element(std::string_view body, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
  const size_t a = body.find(open);
  if (a == std::string_view::npos) return "";
  const size_t b = body.find(close, a + open.size());
  if (b == std::string_view::npos) return "";
  return std::string(body.substr(a + open.size(), b - a - open.size()));
}

// "<h1>Denied</h1>" gives "Denied" on a line of its own. A > outside a tag is kept as text, and a
// < that is never closed swallows the rest.
std::string WithoutMarkup(std::string_view body) {
  std::string out;
  bool in_tag = false;
  for (char c : body) {
    if (c == '<') {
      in_tag = true;
    } else if (c == '>' && in_tag) {
      in_tag = false;
      out += '\n';  // a tag ends a line of text
    } else if (!in_tag) {
      out += c;
    }
  }
  return out;
}

// Takes the first key present, in the order listed, whose value is a string or an object with a
// string "message": {"error":{"message":"no access"}} gives "no access". Text that is no JSON
// object gives "".
std::string JsonMessage(std::string_view body) {
  json::Value v;
  if (json::Parse(body, v) || !v.is_object()) return "";
  for (const char* key : {"message", "Message", "error_description", "error"}) {
    auto it = v.find(key);
    if (it == v.end()) continue;
    if (it->is_string()) return it->get<std::string>();
    if (it->is_object()) {
      auto m = it->find("message");
      if (m != it->end() && m->is_string()) return m->get<std::string>();
    }
  }
  return "";
}

}  // namespace

// Tries the body as XML, then as JSON, then as plain text or a page stripped of its tags, and
// reduces the result to one short printable line. A body of blanks gives "", and StatusError then
// leaves the message out.
std::string ServerMessage(std::string_view body, const url::Url& u) {
  body = body.substr(0, kErrorBodyBound);
  std::string text = Element(body, "Message");
  if (text.empty()) text = JsonMessage(body);
  if (text.empty())
    text = body.find('<') != std::string_view::npos ? WithoutMarkup(body) : std::string(body);
  // The first line that holds more than blanks.
  std::string line;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    line = std::string(TrimSpace(std::string_view(text).substr(start, end - start)));
    if (!line.empty()) break;
    start = end + 1;
  }
  std::string clean;
  for (char c : line) {
    const auto b = static_cast<unsigned char>(c);
    clean += b < 0x20 || b == 0x7f ? ' ' : c;
  }
  // Scrubbing comes before the cut: a secret cut in half would no longer match and its first half
  // would stay.
  clean = url::ScrubSecrets(clean, url::SecretsOf(u));
  constexpr size_t kBound = 200;
  if (clean.size() > kBound) {
    // With a three-byte character at bytes 199 to 201, the cut moves back from 200 to 199 and
    // drops the character whole.
    size_t cut = kBound;
    // Never inside a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(clean[cut]) & 0xC0) == 0x80) --cut;
    clean = clean.substr(0, cut) + "...";
  }
  return clean;
}

Error StatusError(const std::string& shown, int status, std::string_view body, const url::Url& u) {
  const std::string said = ServerMessage(body, u);
  const std::string text = said.empty()
                               ? Sprintf("URL %s; HTTP error: %v", shown, status)
                               : Sprintf("URL %s; HTTP error: %v - %s", shown, status, said);
  return Error::Wrap(text, ErrHttpStatus());
}

int64_t ContentLength(const std::multimap<std::string, std::string>& headers) {
  auto it = headers.find("content-length");
  if (it == headers.end() || it->second.empty()) return -1;
  char* end = nullptr;
  // strtoll reports overflow through errno and never clears it, so a stale value would reject a
  // good length. A missing, negative, overflowing or otherwise malformed length gives -1, unknown.
  errno = 0;
  long long n = std::strtoll(it->second.c_str(), &end, 10);
  if (errno || *end || n < 0) return -1;
  return n;
}

bool ParseContentRange(const std::string& v, int64_t& start, int64_t& end, int64_t& total) {
  long long s = 0, e = 0, t = 0;
  char tail = 0;
  if (std::sscanf(v.c_str(), "bytes %lld-%lld/%lld%c", &s, &e, &t, &tail) == 3) {
    start = s, end = e, total = t;
  } else if (std::sscanf(v.c_str(), "bytes %lld-%lld/*%c", &s, &e, &tail) == 2) {
    start = s, end = e, total = -1;
  } else {
    return false;
  }
  // The end is inclusive: 0-99/100 is a whole file, while 0-100/100 is refused. An unknown total
  // skips that bound.
  return start >= 0 && end >= start && (total < 0 || end < total);
}

// The text of the error stays and only the sentinel it wraps is chosen here; a code not listed
// leaves the error as it came.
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

std::string ProgressName(const url::Url& u) {
  std::string name = u.LastPathElement();
  if (name.empty()) name = u.Hostname();
  for (char& c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return name;
}

// The unit is chosen once, from the total size. A negative size means unknown and leaves the
// divisor and unit at their defaults.
ProgressScale ProgressScale::For(int64_t size, std::string name) {
  ProgressScale s;
  s.size = size;
  s.name = std::move(name);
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
                    const v_api::DownloadOptions& opts, const std::string& shown_url) {
  const std::string note = "no hash or signature for " + shown_url + "; integrity not verified\n";
  if (opts.unverifiedNote) {
    opts.unverifiedNote(note);
  } else {
    print(note);
  }
}

// A hash that cannot be parsed is not reported here: the error is kept for Check to return, and no
// digest is set up meanwhile.
HashPlan::HashPlan(const std::string& hash) : hash_(hash), wanted_(!hash.empty()) {
  if (!wanted_) return;
  auto [parsed, err] = parseHashText(hash);
  parsed_ = parsed;
  parse_error_ = err;
  if (!err) sha_ = std::make_unique<Sha256>();
}

// streamed promises that the running digest covers exactly the file at path; without that the file
// is read again. The digest is kept in checked_ for Mismatch to print, and cleared on the other
// way so that no earlier one is shown.
std::pair<bool, Error> HashPlan::Check(const std::string& path, bool streamed) {
  if (parse_error_) return {false, parse_error_};
  if (streamed && sha_) {
    checked_ = sha_->Final();
    return digestMatches(parsed_, *checked_);
  }
  checked_.reset();
  return HashFileMatches(path, hash_);
}

Error HashPlan::Mismatch(const std::string& path) const {
  Digest got{};
  if (checked_) {
    got = *checked_;
  } else if (auto [d, err] = hashFile(path); !err) {
    got = d;
  } else {
    return Errorf("hash mismatch for downloaded file %s (expected %s)", path, hash_);
  }
  return Errorf("hash mismatch for downloaded file %s: its sha256 digest is %s, expected %s", path,
                encoding::HexEncode(std::string(got.begin(), got.end())), hash_);
}

BlockStages::BlockStages(std::vector<Stage> stages)
    : stages_(std::move(stages)), blocks_(kBlocks), passed_(stages_.size(), 0) {
  try {
    for (size_t i = 0; i < stages_.size(); ++i) tasks_.emplace_back([this, i] { Run(i); });
  } catch (const std::system_error&) {
    // Tasks that did start find no block waiting and end. HandOn takes the empty tasks_ as its
    // sign to run the stages inline.
    Join();  // out of threads: the writing task runs the stages itself
    closing_ = false;
  }
}

// Blocks still queued are dropped here, so a caller who wants them worked off must call Drain
// first.
BlockStages::~BlockStages() { Discard(); }

void BlockStages::Run(size_t stage) {
  // A stage that writes into a pipe whose reader has gone gets EPIPE, not the signal.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    cv_.wait(l, [&] { return discard_ || closing_ || passed_[stage] < Upstream(stage); });
    if (discard_ || passed_[stage] == Upstream(stage)) return;
    Block& b = blocks_[passed_[stage] % kBlocks];
    // The stage works unlocked so that others can work on other blocks meanwhile. The block stays
    // its own until passed_ rises, because neither the next stage nor the writer may take it
    // before then.
    l.unlock();
    const size_t keep = stages_[stage](b.data.get(), b.size);
    l.lock();
    // A stage can shorten a block for those after it but never lengthen it: when the disk took 300
    // of 1000 bytes, the digest and the tap get 300.
    b.size = std::min(keep, b.size);
    ++passed_[stage];
    cv_.notify_all();
  }
}

void BlockStages::HandOn() {
  Block& b = blocks_[handed_ % kBlocks];
  // The size is set before the lock is taken: no task looks at this block until handed_ counts it,
  // and that happens under the mutex.
  b.size = fill_;
  fill_ = 0;
  if (tasks_.empty()) {
    for (const Stage& s : stages_) b.size = std::min(b.size, s(b.data.get(), b.size));
    ++handed_;
    return;
  }
  std::lock_guard<std::mutex> l(mu_);
  ++handed_;
  cv_.notify_all();
}

void BlockStages::Write(std::string_view data) {
  while (!data.empty()) {
    if (fill_ == 0 && !tasks_.empty()) {
      std::unique_lock<std::mutex> l(mu_);
      // Block n lives in slot n % kBlocks, so a new block may begin only once the last stage has
      // passed the one kBlocks earlier. A block already begun belongs to the writer and needs no
      // wait.
      cv_.wait(l,
               [&] { return discard_ || stages_.empty() || handed_ - passed_.back() < kBlocks; });
      if (discard_) return;
    }
    Block& b = blocks_[handed_ % kBlocks];
    if (!b.data) b.data.reset(new char[kBlockSize]);
    const size_t take = std::min(data.size(), kBlockSize - fill_);
    std::memcpy(b.data.get() + fill_, data.data(), take);
    fill_ += take;
    data.remove_prefix(take);
    if (fill_ == kBlockSize) HandOn();
  }
}

// Hands on the part-filled last block, then waits for the last stage to pass everything; a discard
// ends the wait early.
void BlockStages::Drain() {
  if (fill_ > 0) HandOn();
  if (tasks_.empty() || stages_.empty()) return;
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return discard_ || passed_.back() == handed_; });
}

// A stage call already running is waited for, not interrupted. discard_ stays set, so the chain
// takes no more data when tasks were running; a second call finds nothing left to join.
void BlockStages::Discard() {
  {
    std::lock_guard<std::mutex> l(mu_);
    discard_ = true;
  }
  cv_.notify_all();
  Join();
  fill_ = 0;
}

void BlockStages::Join() {
  {
    std::lock_guard<std::mutex> l(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  // The mutex must be free here, since the tasks need it to wake and see closing_.
  for (auto& t : tasks_) t.join();
  tasks_.clear();
}

// An empty tap function counts as no tap. The digest and the tap are borrowed and must outlive the
// sink.
FileSink::FileSink(std::string path, Sha256* sha, const v_api::DownloadTap* tap)
    : path_(std::move(path)), sha_(sha), tap_(tap && *tap ? tap : nullptr) {}

FileSink::~FileSink() {
  // The stages end before the descriptor is closed, because the disk stage writes to it.
  stages_.reset();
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
    // close may change errno, so the cause of the failed seek is saved first.
    int e = errno;
    ::close(fd_);
    fd_ = -1;
    return PathError("seek", path_, e);
  }
  offset_ = offset;
  written_ = 0;
  tapped_ = 0;
  {
    std::lock_guard<std::mutex> l(err_mu_);
    err_ = Error();
  }
  std::vector<BlockStages::Stage> stages;
  // The disk stage must stay first: the later ones then see only bytes that reached the file, and
  // the digest matches its contents even after a failed write.
  stages.emplace_back([this](const char* data, size_t size) { return ToDisk(data, size); });
  if (sha_) {
    stages.emplace_back([this](const char* data, size_t size) {
      sha_->Update(data, size);
      return size;
    });
  }
  if (tap_) {
    stages.emplace_back([this](const char* data, size_t size) {
      if (size == 0) return size;
      (*tap_)(offset_ + tapped_, std::string_view(data, size));
      // The tap gets positions in the whole file: resumed at 500, a first block of 100 bytes is
      // given as 500 and the next as 600.
      tapped_ += static_cast<int64_t>(size);
      return size;
    });
  }
  stages_ = std::make_unique<BlockStages>(std::move(stages));
  return Error();
}

// Returns how many bytes reached the file. Short writes are continued, and after a failure the
// bytes already written still count in written_, which tells where a later resume can begin.
size_t FileSink::ToDisk(const char* data, size_t size) {
  size_t done = 0;
  {
    std::lock_guard<std::mutex> l(err_mu_);
    if (err_) return 0;  // nothing after a failed block may reach the file
  }
  while (done < size) {
    ssize_t n = ::write(fd_, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = PathError("write", path_, errno);
      std::lock_guard<std::mutex> l(err_mu_);
      err_ = e;
      break;
    }
    done += static_cast<size_t>(n);
    written_ += n;
  }
  return done;
}

Error FileSink::WriteError() {
  std::lock_guard<std::mutex> l(err_mu_);
  return err_;
}

// Success means the data was accepted, not that it is on disk: a failed write on a stage's thread
// shows up in a later Write or in Close.
Error FileSink::Write(std::string_view data) {
  if (!stages_) return PathError("write", path_, EBADF);
  if (Error e = WriteError()) return e;
  stages_->Write(data);
  return Error();
}

Error FileSink::Close() {
  if (fd_ < 0) return Error();
  // Drain comes before the reset, which would drop queued blocks, and the error is read after
  // both, when no stage can still set one. A write error takes precedence over one from close.
  stages_->Drain();
  stages_.reset();
  Error err = WriteError();
  if (::close(fd_) != 0 && !err) err = PathError("close", path_, errno);
  fd_ = -1;
  return err;
}

Error FileSink::Remove() {
  // Queued blocks are dropped, not written, since the file is about to go.
  stages_.reset();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (::unlink(path_.c_str()) != 0) return PathError("remove", path_, errno);
  return Error();
}

}  // namespace kelt::vask::v_http::detail
