// The resumable download: the transfer runs in its own task and writes the partial file;
// the calling task watches it, prints, and decides about retries.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

#include "base/atomic_file.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/http.h"
#include "base/json.h"
#include "vask/v_api/state.h"
#include "vask/v_http/download.h"
#include "vask/v_http/download_util.h"

namespace kelt::vask::v_http {

std::function<void(std::chrono::seconds)> grabRetrySleep = [](std::chrono::seconds s) {
  std::this_thread::sleep_for(s);
};
std::function<std::chrono::milliseconds()> grabWatchInterval = [] {
  return std::chrono::milliseconds(1000);
};

namespace {

using v_api::DownloadOptions;

constexpr int kMaxRetries = 5;

// Stops a transfer whose partial file must be dropped and fetched again from the start.
const Error& ErrStartAfresh() {
  static const Error& e = *new Error(Error::New("start afresh"));
  return e;
}
// Stops a transfer whose server announced an empty file.
const Error& ErrZeroLength() {
  static const Error& e = *new Error(Error::New("zero length"));
  return e;
}

// The length of the partial file; 0 when there is none (or it is no regular file, a link
// included: such a name is made anew, never resumed through).
int64_t PartialLength(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return st.st_size;
}

// Reads the first `length` bytes of the file in large blocks; false when they cannot be read.
bool ReadPrefix(const std::string& path, int64_t length,
                const std::function<void(int64_t offset, std::string_view data)>& take) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  std::unique_ptr<char[]> buf(new char[1 << 20]);
  int64_t at = 0;
  while (at < length) {
    ssize_t n = ::read(fd, buf.get(), static_cast<size_t>(std::min<int64_t>(length - at, 1 << 20)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    take(at, std::string_view(buf.get(), static_cast<size_t>(n)));
    at += n;
  }
  ::close(fd);
  return at == length;
}

// What the watcher and the transfer task share during one attempt.
struct Attempt {
  std::mutex mu;
  std::condition_variable cv;
  bool size_known = false;
  bool finished = false;
  int64_t size = -1;  // total, resumed bytes included; -1 unknown
  int64_t resumed = 0;
  std::atomic<int64_t> received{0};
  std::atomic<bool> cancel{false};
  Error err;
};

// One download call: the request, the partial file and the digest of its bytes.
class Grab {
 public:
  Grab(const std::string& raw, const url::Url& u, const DownloadOptions& opts,
       const std::string& destination, const std::string& partial, detail::HashPlan& hash)
      : raw_(raw),
        u_(u),
        opts_(opts),
        shown_(u.Redacted()),
        destination_(destination),
        partial_(partial),
        hash_(hash),
        tap_(opts.tap ? &opts.tap : nullptr) {}

  // The transfer task of one attempt: resumes the partial file when the server agrees that
  // it still has the file the partial began, else starts it afresh.
  void Transfer(Attempt& a) {
    Error err;
    for (int pass = 0; pass < 2; ++pass) {
      auto [record, known] = ReadPartialRecord(destination_);
      // Without a record nothing says which file the partial holds the start of.
      const int64_t offset = pass == 0 && known ? PartialLength(partial_) : 0;
      err = Once(a, offset, record);
      if (!err.Is(ErrStartAfresh())) break;
    }
    std::lock_guard<std::mutex> l(a.mu);
    a.err = err;
    a.finished = true;
    a.cv.notify_all();
  }

  // Whether the digest covers exactly the partial file as it now is.
  bool Streamed() const { return hashed_ >= 0; }
  // Whether the file holds bytes of more than one answer: its start came before a resume.
  bool Resumed() const { return resumed_; }
  // Drops the record of the partial file, so that the next attempt fetches the file whole.
  void Forget() {
    std::remove(PartialRecordPath(destination_).c_str());
    resumed_ = false;
  }

 private:
  Error Once(Attempt& a, int64_t offset, const PartialRecord& record) {
    detail::FileSink file(partial_, hash_.Sha(), tap_);
    int64_t start = 0;
    bool opened = false;
    int error_status = 0;  // an error answer, whose body is read for its message
    std::string error_body;
    http::Request req = detail::MakeDownloadRequest(raw_, u_, opts_);
    if (offset > 0) {
      req.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");
      // The server sends the rest only of the file the partial holds the start of, and the
      // whole file (a 200) when it has changed.
      const std::string& validator = !record.etag.empty() ? record.etag : record.lastModified;
      if (!validator.empty()) req.headers.emplace_back("If-Range", validator);
    }
    req.cancelled = [&a] { return a.cancel.load(); };
    req.on_headers = [&](int status,
                         const std::multimap<std::string, std::string>& headers) -> Error {
      int64_t length = detail::ContentLength(headers);
      int64_t size = length;
      auto header = [&headers](const char* name) {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
      };
      if (status == 206 && offset > 0) {
        // Only the rest of this partial file, from its end, of the file it began, will do.
        int64_t from = -1, to = -1, total = -1;
        if (!detail::ParseContentRange(header("content-range"), from, to, total) || from != offset)
          return ErrStartAfresh();
        if (record.size >= 0 && total != record.size) return ErrStartAfresh();
        if (!record.etag.empty() && !header("etag").empty() && header("etag") != record.etag)
          return ErrStartAfresh();
        if (record.etag.empty() && !record.lastModified.empty() &&
            !header("last-modified").empty() && header("last-modified") != record.lastModified)
          return ErrStartAfresh();
        start = offset;
        size = total >= 0 ? total : (length >= 0 ? offset + length : -1);
      } else if (status == 416 && offset > 0) {
        // The partial file is complete or longer than the file: it cannot be trusted.
        return ErrStartAfresh();
      } else if (status != 200) {
        error_status = status;
        return Error();
      }
      if (start == 0) {
        // A new file begins: what a later call may continue is this answer.
        Forget();
        PartialRecord now;
        if (std::string etag = header("etag"); !etag.starts_with("W/")) now.etag = etag;
        now.lastModified = header("last-modified");
        now.size = size;
        (void)WritePartialRecord(destination_, now);  // without one, a resume starts afresh
      }
      resumed_ = start > 0;
      {
        std::lock_guard<std::mutex> l(a.mu);
        a.size = size;
        a.resumed = start;
        a.size_known = true;
      }
      a.cv.notify_all();
      if (size == 0) return ErrZeroLength();
      // The digest must cover the partial file from its start, and the tap see it from there
      // once: what an earlier call left is read again only when one of them has not had it.
      Sha256* sha = hash_.Sha();
      if (sha && start == 0) sha->Reset();
      if (start == 0) hashed_ = 0;
      const bool rehash = sha && start > 0 && hashed_ != start;
      const bool refeed = tap_ && start > 0 && tapped_ == 0;
      if (rehash || refeed) {
        if (rehash) sha->Reset();
        const bool read = ReadPrefix(partial_, start, [&](int64_t at, std::string_view d) {
          if (rehash) sha->Update(d.data(), d.size());
          if (refeed) (*tap_)(at, d);
        });
        if (rehash) hashed_ = read ? start : -1;
      }
      if (Error e = file.OpenAt(start)) return e;
      opened = true;
      return Error();
    };
    req.on_data = [&](std::string_view data) -> Error {
      if (a.cancel.load()) return ErrCancelled();
      if (error_status) {
        error_body.append(data.substr(0, detail::kErrorBodyBound - error_body.size()));
        return error_body.size() < detail::kErrorBodyBound ? Error() : ErrStartAfresh();
      }
      if (Error e = file.Write(data)) return e;
      a.received.fetch_add(static_cast<int64_t>(data.size()), std::memory_order_relaxed);
      return Error();
    };
    http::Response resp;
    Error err;
    if (opts_.fetched) {
      // The bytes in hand are the answer a transfer would give, whole.
      resp.status = 200;
      err =
          req.on_headers(resp.status, {{"content-length", std::to_string(opts_.fetched->size())}});
      if (!err) err = req.on_data(*opts_.fetched);
    } else {
      std::tie(resp, err) = http::Do(req);
    }
    if (file.IsOpen()) {
      // Whatever arrived stays in the partial file for the next attempt.
      Error closed = file.Close();
      if (!err) err = closed;
    }
    if (opened) {
      if (hashed_ >= 0) hashed_ = start + file.Written();
      tapped_ = start + file.Written();
    }
    if (error_status && !err.Is(ErrCancelled()))
      return detail::StatusError(shown_, error_status, error_body, u_);
    if (!err && !a.size_known) err = Errorf("URL %s; HTTP error: %v", shown_, resp.status);
    if (err && !err.Is(ErrCancelled()) && !err.Is(ErrStartAfresh()) && !err.Is(ErrZeroLength()))
      err = detail::ClassifyTransferError(err, resp.curl_code);
    return err;
  }

  const std::string& raw_;
  const url::Url& u_;
  const DownloadOptions& opts_;
  const std::string shown_;
  const std::string& destination_;
  const std::string& partial_;
  detail::HashPlan& hash_;
  const v_api::DownloadTap* tap_;
  int64_t hashed_ = 0;  // bytes of the partial file the digest covers; -1 unknown
  int64_t tapped_ = 0;  // bytes of the partial file the tap has had
  bool resumed_ = false;
};

}  // namespace

std::string PartialPath(const std::string& destination) { return destination + ".dat"; }

std::string PartialRecordPath(const std::string& destination) {
  return PartialPath(destination) + ".validator";
}

Error WritePartialRecord(const std::string& destination, const PartialRecord& record) {
  json::Value v = json::Value::object();
  v["etag"] = record.etag;
  v["lastModified"] = record.lastModified;
  v["size"] = record.size;
  const std::string path = PartialRecordPath(destination);
  return WriteFileAtomic(path, path + ".copy", json::Dump(v));
}

std::pair<PartialRecord, bool> ReadPartialRecord(const std::string& destination) {
  PartialRecord r;
  auto [text, err] = fs::ReadRegularFile(PartialRecordPath(destination), 1 << 16, false);
  json::Value v;
  if (err || json::Parse(text, v) || !v.is_object()) return {r, false};
  auto it = v.find("etag"), lm = v.find("lastModified"), size = v.find("size");
  if (it == v.end() || !it->is_string() || lm == v.end() || !lm->is_string() || size == v.end() ||
      !size->is_number_integer())
    return {r, false};
  r.etag = it->get<std::string>();
  r.lastModified = lm->get<std::string>();
  r.size = size->get<int64_t>();
  return {r, true};
}

namespace {

constexpr std::string_view kTryingAgain = "; trying again (";

// "30 s", or "300 ms" below a second.
std::string Span(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

}  // namespace

std::string RetryNote(const Error& err, const std::string& host, int retry, int of) {
  const http::Patience p = http::patience();
  std::string why;
  if (err.Is(http::ErrSilent())) {
    why = "No data from " + host + " for " + Span(p.window);
  } else if (err.Is(http::ErrStalled())) {
    why =
        "Less than " + std::to_string(p.floor) + " bytes/s from " + host + " for " + Span(p.window);
  } else if (err.Is(http::ErrTimedOut())) {
    why = "No connection to " + host + " within " + Span(p.connect);
  } else {
    why = "The download from " + host + " broke off";
  }
  return Sprintf("%s%s%d of %d)\n", why, std::string(kTryingAgain), retry, of);
}

bool IsRetryNote(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A note is one line of printable text: another line (an engine's, a package's) that only
  // looks like one never brings a second line into the log with it.
  if (std::any_of(line.begin(), line.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    return false;
  const size_t at = line.rfind(kTryingAgain);
  return at != std::string_view::npos && line.ends_with(")");
}

Error GrabDownloadFileFromUrl(const std::string& url, const std::string& destination,
                              const DownloadOptions* options, const std::string& hash) {
  const DownloadOptions opts = options ? *options : v_api::DefaultSecurityOptions();
  auto [u, uerr] = detail::CheckDownloadUrl(url, opts);
  if (uerr) return uerr;
  const std::string shown = u.Redacted();
  if (destination.empty())
    return Errorf("Failed to create request %s: %w", shown, Error::New("no destination path"));
  const std::string partial = PartialPath(destination);
  // Every line of this download, so that on a terminal its live line keeps a row of its own.
  const v_api::LiveLine live;
  auto print = [&opts, &live](const std::string& text) { opts.Print(live, text); };
  print(Sprintf("downloading %v...\n", shown));
  const std::string name = detail::ProgressName(u);

  detail::HashPlan plan(hash);
  Grab grab(url, u, opts, destination, partial, plan);
  bool refetched = false;
  for (int retries = 0;; ++retries) {
    Attempt a;
    std::jthread transfer;
    try {
      transfer = std::jthread([&] { grab.Transfer(a); });
    } catch (const std::system_error&) {
      grab.Transfer(a);  // out of threads: transfer on the calling task, unwatched
    }
    auto cancel = [&] {
      print("Download cancelled.\n");
      a.cancel = true;
    };

    // Wait for the size (or the end); a cancel is honoured while waiting too.
    {
      std::unique_lock<std::mutex> l(a.mu);
      while (!a.size_known && !a.finished) {
        a.cv.wait_for(l, grabWatchInterval());
        if (!a.size_known && !a.finished && !a.cancel && opts.Cancelled()) {
          l.unlock();
          cancel();
          l.lock();
        }
      }
    }
    detail::ProgressScale scale = detail::ProgressScale::For(-1, name);
    if (a.size_known) {
      if (a.size == 0) {
        if (transfer.joinable()) transfer.join();
        return Errorf("downloaded file %v has zero length", shown);
      }
      scale = detail::ProgressScale::For(a.size, name);
      print(scale.StartLine(shown));
      while (!a.cancel) {
        {
          std::lock_guard<std::mutex> l(a.mu);
          if (a.finished) break;
        }
        if (opts.Cancelled()) {
          cancel();
          break;
        }
        if (auto [line, has] = scale.Line(a.resumed + a.received, opts.showPercentage, false); has)
          print(line);
        std::unique_lock<std::mutex> l(a.mu);
        a.cv.wait_for(l, grabWatchInterval(), [&] { return a.finished; });
      }
    }
    if (transfer.joinable()) transfer.join();

    if (!a.err) {
      print(scale.Line(a.resumed + a.received, opts.showPercentage, true).first);
      if (std::rename(partial.c_str(), destination.c_str()) != 0) {
        auto cause = Error::New("rename " + partial + " " + destination + ": " + ErrnoText(errno));
        return Errorf("failed to rename %s to %s: %w", partial, destination, cause);
      }
      print(Sprintf("Downloaded file: %s\n", destination));
      std::remove(PartialRecordPath(destination).c_str());
      if (!plan.Wanted()) {
        detail::WarnUnverified(print, opts, shown);
        return Error();
      }
      auto [match, herr] = plan.Check(destination, grab.Streamed());
      if (herr) return Errorf("hashing error: %w", herr);
      if (!match && grab.Resumed() && !refetched) {
        // The parts may come from two versions of the file: only a whole one tells.
        refetched = true;
        print(
            Sprintf("The resumed download of %v does not match its hash; downloading "
                    "it again whole\n",
                    shown));
        std::remove(destination.c_str());
        grab.Forget();
        retries = -1;
        continue;
      }
      if (!match) return plan.Mismatch(destination);
      return Error();
    }

    print(Sprintf("Error during download: %v\n", a.err));
    if (!isResumableError(a.err, retries)) {
      print("Download aborted\n");
      return a.err;
    }
    const int wait = retries + 1;
    print(Sprintf("Download retry, attempt %d out of %d, sleep time secs: %v \n", wait,
                       kMaxRetries, std::to_string(wait) + "s"));
    print(RetryNote(a.err, u.Hostname(), wait, kMaxRetries));
    grabRetrySleep(std::chrono::seconds(wait));
  }
}

}  // namespace kelt::vask::v_http
