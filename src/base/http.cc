#include "base/http.h"

#include <curl/curl.h>

#include <csignal>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <mutex>
#include <optional>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "base/url.h"

namespace kelt::http {

std::function<Patience()> patience = [] { return Patience{}; };
std::function<std::chrono::steady_clock::time_point()> stallClock = [] {
  return std::chrono::steady_clock::now();
};

const Error& ErrStalled() {
  static const Error& e = *new Error(Error::Wrap("stalled", ErrTimedOut()));
  return e;
}

const Error& ErrSilent() {
  static const Error& e = *new Error(Error::Wrap("no data", ErrStalled()));
  return e;
}

const Error& ErrTimedOut() {
  static const Error& e = *new Error(Error::New("i/o timeout"));
  return e;
}

namespace {

using Clock = std::chrono::steady_clock;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // With CURLOPT_NOSIGNAL (needed with threads) libcurl leaves SIGPIPE alone, and a TLS
    // peer that closes while we write would end the process. Children get the default
    // back when they are spawned.
    struct sigaction sa;
    if (::sigaction(SIGPIPE, nullptr, &sa) == 0 && sa.sa_handler == SIG_DFL &&
        !(sa.sa_flags & SA_SIGINFO))
      ::signal(SIGPIPE, SIG_IGN);
  });
}

// The handles of finished requests, kept with their open connections so that the next
// request to the same site goes over one of them (and a new connection resumes a TLS session
// from the shared cache). A handle serves one request at a time and is reset before each, so
// nothing of one request's settings (headers, callbacks, proxy, verification) reaches
// another; libcurl reuses a connection only for a request whose proxy and TLS settings match
// it. The connection cache itself is not shared between handles: libcurl does not support
// that across threads, while TLS sessions and names are.
class HandlePool {
 public:
  static HandlePool& Get() {
    static HandlePool& pool = *new HandlePool();  // outlives threads still finishing at exit
    return pool;
  }

  // A handle for a request to `origin`: one whose last request went there, else the one used
  // last, else a new one.
  CURL* Take(const std::string& origin) {
    CURL* c = nullptr;
    {
      std::lock_guard<std::mutex> l(mu_);
      auto it = idle_.end();
      for (auto i = idle_.begin(); i != idle_.end(); ++i)
        if (i->origin == origin) it = i;
      if (it == idle_.end() && !idle_.empty()) it = std::prev(idle_.end());
      if (it != idle_.end()) {
        c = it->handle;
        idle_.erase(it);
      }
    }
    if (c) {
      curl_easy_reset(c);
      return c;
    }
    c = curl_easy_init();
    if (c && share_) curl_easy_setopt(c, CURLOPT_SHARE, share_);
    return c;
  }

  // Keeps `c` for the next request; `keep` false (a request cut short) closes its
  // connections.
  void Give(CURL* c, const std::string& origin, bool keep) {
    if (!keep) {
      curl_easy_cleanup(c);
      return;
    }
    CURL* drop = nullptr;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (idle_.size() >= kMaxIdle) {
        drop = idle_.front().handle;
        idle_.erase(idle_.begin());
      }
      idle_.push_back({c, origin});
    }
    if (drop) curl_easy_cleanup(drop);
  }

 private:
  static constexpr size_t kMaxIdle = 4;
  struct Idle {
    CURL* handle;
    std::string origin;
  };

  HandlePool() {
    share_ = curl_share_init();
    if (!share_) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<HandlePool*>(user)->locks_[Slot(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<HandlePool*>(user)->locks_[Slot(data)].unlock();
  }
  static size_t Slot(curl_lock_data data) {
    const auto i = static_cast<size_t>(data);
    return i < CURL_LOCK_DATA_LAST ? i : 0;
  }

  CURLSH* share_ = nullptr;
  std::mutex locks_[CURL_LOCK_DATA_LAST];
  std::mutex mu_;
  std::vector<Idle> idle_;
};

// "scheme://host:port" of a URL ("" when it does not parse).
std::string OriginOf(const std::string& raw) {
  auto [u, err] = url::Parse(raw);
  if (err) return "";
  return AsciiLower(u.scheme) + "://" + AsciiLower(u.host);
}

// Watches the bytes of one request against the floor over the window that ends now, once its
// connection is up (the connect limit covers the time before). Time spent in the request's
// own callbacks is not the site's: it does not count, so the watch keeps its own time, the
// clock less those pauses.
class StallWatch {
 public:
  enum class Verdict { kFlowing, kSilent, kTrickle };

  explicit StallWatch(const Patience& p)
      : patience_(p), need_((p.floor * p.window.count() + 999) / 1000) {}
  // A connection is up and the request is about to be sent on it.
  void Connected() {
    connected_ = true;
    since_ = Now();
    arrivals_.clear();
    sum_ = 0;
  }
  void Received(int64_t bytes) { Moved(bytes); }
  void Uploaded(curl_off_t total) {
    // The count starts again on each leg.
    if (total > uploaded_) Moved(total - uploaded_);
    uploaded_ = total;
  }
  void Paused(Clock::duration d) { paused_ += d; }
  // Whether fewer bytes than the floor asks moved in the window that ends now, and whether
  // any moved in it at all.
  Verdict Judge() {
    if (!connected_) return Verdict::kFlowing;
    const Clock::time_point now = Now();
    if (now - since_ < patience_.window) return Verdict::kFlowing;
    Expire(now);
    if (sum_ >= need_) return Verdict::kFlowing;
    return sum_ > 0 ? Verdict::kTrickle : Verdict::kSilent;
  }

 private:
  struct Arrival {
    Clock::time_point at;
    int64_t bytes;
  };

  Clock::time_point Now() const { return stallClock() - paused_; }
  void Moved(int64_t bytes) {
    if (bytes <= 0) return;
    const Clock::time_point now = Now();
    if (!arrivals_.empty() && arrivals_.back().at == now) {
      arrivals_.back().bytes += bytes;
    } else {
      arrivals_.push_back({now, bytes});
    }
    sum_ += bytes;
    // Older arrivals matter only while the newer ones fall short of the floor: this keeps
    // the list short however fast the bytes come.
    while (arrivals_.size() > 1 && sum_ - arrivals_.front().bytes >= need_) {
      sum_ -= arrivals_.front().bytes;
      arrivals_.pop_front();
    }
  }
  void Expire(Clock::time_point now) {
    while (!arrivals_.empty() && arrivals_.front().at <= now - patience_.window) {
      sum_ -= arrivals_.front().bytes;
      arrivals_.pop_front();
    }
  }

  Patience patience_;
  int64_t need_;  // bytes a window must hold
  Clock::duration paused_{0};
  bool connected_ = false;
  Clock::time_point since_;
  std::deque<Arrival> arrivals_;
  int64_t sum_ = 0;
  curl_off_t uploaded_ = 0;
};

struct Transfer {
  const Request* req = nullptr;
  Response* resp = nullptr;
  bool headers_done = false;
  bool cancelled = false;
  StallWatch::Verdict stalled = StallWatch::Verdict::kFlowing;
  bool too_large = false;
  bool keeps_method_on_redirect = true;  // false: only 307 and 308 may be followed
  Error callback_error;
  std::optional<StallWatch> watch;
};

// Runs one of the request's own callbacks off the stall clock.
template <typename F>
Error Timed(Transfer* t, F&& f) {
  const auto start = stallClock();
  Error e = f();
  t->watch->Paused(stallClock() - start);
  return e;
}

// "30s", or "1500ms" for a time of no whole seconds.
std::string Span(std::chrono::milliseconds d) {
  const long long ms = d.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

// "64 MiB", "512 KiB" or "1000 bytes".
std::string Size(int64_t n) {
  if (n % (1 << 20) == 0) return std::to_string(n >> 20) + " MiB";
  if (n % (1 << 10) == 0) return std::to_string(n >> 10) + " KiB";
  return std::to_string(n) + " bytes";
}

std::string MethodName(const std::string& m) {
  // Go prints the method with only its first letter upper case ("Get").
  if (m.empty()) return "Get";
  std::string out = AsciiLower(m);
  out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

std::string Trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\r' || s[a] == '\n')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r' || s[b - 1] == '\n'))
    --b;
  return std::string(s.substr(a, b - a));
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  t->watch->Received(static_cast<int64_t>(line.size()));
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after a redirect or a 100 Continue): start afresh.
    t->resp->headers.clear();
    t->headers_done = false;
    std::string l = Trim(line);
    size_t sp = l.find(' ');
    int status = 0;
    std::string reason;
    if (sp != std::string::npos) {
      status = std::atoi(l.c_str() + sp + 1);
      size_t sp2 = l.find(' ', sp + 1);
      if (sp2 != std::string::npos) reason = Trim(l.substr(sp2 + 1));
    }
    if (reason.empty()) reason = StatusText(status);
    t->resp->status = status;
    t->resp->reason = reason;
    t->resp->status_line = std::to_string(status) + (reason.empty() ? "" : " " + reason);
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->resp->headers.emplace(AsciiLower(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  }
  // A PUT, DELETE or other method would be re-sent unchanged (without its body) after a
  // 301, 302 or 303, where the usual rule asks for a GET: such a redirect is not followed.
  const int status = t->resp->status;
  if ((line == "\r\n" || line == "\n") && t->req->follow_redirects &&
      !t->keeps_method_on_redirect && (status == 301 || status == 302 || status == 303) &&
      t->resp->headers.count("location")) {
    t->callback_error =
        Error::New(MethodName(t->req->method) + " " + Quote(url::RedactText(t->req->url)) +
                   ": refusing to follow a " + std::to_string(status) + " redirect of a " +
                   t->req->method + " request");
    return 0;
  }
  if (line == "\r\n" || line == "\n") {
    if (t->req->follow_redirects && IsRedirect(status) && t->resp->headers.count("location")) {
      // The next leg may connect anew: it starts with a whole window (its body, if any, is
      // still watched).
      t->watch->Connected();
    } else if (!t->req->on_data && t->req->body_limit > 0 && status >= 200 &&
               t->req->method != "HEAD") {
      // An announced length past the bound ends the request before its body is read.
      auto it = t->resp->headers.find("content-length");
      if (it != t->resp->headers.end() &&
          std::strtoll(it->second.c_str(), nullptr, 10) > t->req->body_limit) {
        t->too_large = true;
        return 0;
      }
    }
  }
  return size * n;
}

int OnConnected(void* user, char*, char*, int, int) {
  static_cast<Transfer*>(user)->watch->Connected();
  return CURL_PREREQFUNC_OK;
}

size_t OnData(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  t->watch->Received(static_cast<int64_t>(len));
  if (!t->headers_done) {
    t->headers_done = true;
    if (t->req->on_headers && !(t->req->follow_redirects && IsRedirect(t->resp->status))) {
      if (Error e =
              Timed(t, [&] { return t->req->on_headers(t->resp->status, t->resp->headers); })) {
        t->callback_error = e;
        return 0;
      }
    }
  }
  if (t->req->on_data) {
    if (Error e = Timed(t, [&] { return t->req->on_data(std::string_view(data, len)); })) {
      t->callback_error = e;
      return 0;
    }
  } else {
    // Stops reading at the bound: a reply is never held whole first.
    if (t->req->body_limit > 0 &&
        static_cast<int64_t>(t->resp->body.size() + len) > t->req->body_limit) {
      t->too_large = true;
      return 0;
    }
    t->resp->body.append(data, len);
  }
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (t->req->cancelled && t->req->cancelled()) {
    t->cancelled = true;
    return 1;
  }
  t->watch->Uploaded(ulnow);
  if (StallWatch::Verdict v = t->watch->Judge(); v != StallWatch::Verdict::kFlowing) {
    t->stalled = v;
    return 1;
  }
  return 0;
}

// A header name is an HTTP token; a value may hold no CR, LF or NUL (which would let it end
// the header and start another one).
bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f) return false;
    if (std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) !=
        std::string_view::npos)
      return false;
  }
  return true;
}
bool ValidHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Why the request cannot be sent as given ("" when it can).
std::string Refusal(const Request& req) {
  if (!ValidHeaderName(req.method.empty() ? "GET" : req.method))
    return "net/http: invalid method " + Quote(req.method);
  for (const auto& [k, v] : req.headers) {
    if (!ValidHeaderName(k)) return "net/http: invalid header field name " + Quote(k);
    if (!ValidHeaderValue(v)) return "net/http: invalid header field value for " + Quote(k);
  }
  return "";
}

}  // namespace

std::string Response::Header(std::string_view name) const {
  auto it = headers.find(AsciiLower(name));
  return it == headers.end() ? "" : it->second;
}

std::pair<Response, Error> Do(const Request& req) {
  GlobalInit();
  Response resp;
  Transfer t;
  t.req = &req;
  t.resp = &resp;
  const Patience limits = patience();
  t.watch.emplace(limits);

  if (std::string why = Refusal(req); !why.empty())
    return {resp, Error::New(MethodName(req.method) + " " + Quote(url::RedactText(req.url)) + ": " +
                             why)};

  HandlePool& pool = HandlePool::Get();
  CURL* c = pool.Take(OriginOf(req.url));
  // Without a handle the library says no more than this code; where the program opens it on
  // first use, its text is why it could not be opened.
  if (!c)
    return {resp, Error::New(std::string("failed to create HTTP client: ") +
                             curl_easy_strerror(CURLE_FAILED_INIT))};
  char errbuf[CURL_ERROR_SIZE] = {0};
  const char* protos = req.protocols == Protocols::kHttpsOnly ? "https" : "http,https";
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protos);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protos);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, req.insecure_skip_verify ? 0L : 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, req.insecure_skip_verify ? 0L : 2L);
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca)
    curl_easy_setopt(c, CURLOPT_CAINFO, ca);
  // An empty proxy string turns off the environment's proxy variables.
  curl_easy_setopt(c, CURLOPT_PROXY, req.proxy.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &t);
  // A library too old to say when the connection is up: the stall clock runs from the start.
  if (curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, OnConnected) != CURLE_OK) t.watch->Connected();
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  // GET, HEAD and POST go without a custom method, so that libcurl applies the usual
  // redirect rule: a POST becomes a GET without its body after 301, 302 and 303 and keeps
  // both after 307 and 308. A custom method would be kept on every redirect.
  if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET" && !req.method.empty() && req.method != "POST") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    t.keeps_method_on_redirect = false;
  }
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  struct curl_slist* hdrs = nullptr;
  for (const auto& [k, v] : req.headers) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  if (hdrs) curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);

  CURLcode rc = curl_easy_perform(c);
  char* eff = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff)
    resp.effective_url = eff;
  long code = 0;
  if (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code)
    resp.status = static_cast<int>(code);
  // A response without a body never reached OnData: report its headers now.
  if (rc == CURLE_OK && !t.headers_done && req.on_headers &&
      !(req.follow_redirects && IsRedirect(resp.status))) {
    t.headers_done = true;
    if (Error e = req.on_headers(resp.status, resp.headers)) t.callback_error = e;
  }
  curl_slist_free_all(hdrs);
  // The handle goes back with its connection unless the request stopped it early: a
  // transfer cut short leaves the connection unusable (libcurl closes it), and a cancelled
  // request's handle is not worth keeping.
  pool.Give(c, OriginOf(resp.effective_url.empty() ? req.url : resp.effective_url),
            rc == CURLE_OK && !t.callback_error && !t.cancelled);
  resp.curl_code = static_cast<int>(rc);

  if (t.callback_error) return {resp, t.callback_error};
  if (t.cancelled) return {resp, ErrCancelled()};
  if (rc != CURLE_OK) {
    auto [u, perr] = url::Parse(req.url);
    std::string shown = req.redact_url_in_errors ? url::RedactText(req.url)
                        : perr                   ? req.url
                                                 : u.WithoutPassword();
    const std::string prefix = MethodName(req.method) + " " + Quote(shown) + ": ";
    // The host of the leg that failed: a redirect may have led elsewhere.
    auto [at, aerr] = url::Parse(resp.effective_url.empty() ? req.url : resp.effective_url);
    const std::string host = aerr ? u.Hostname() : at.Hostname();
    if (t.stalled == StallWatch::Verdict::kSilent)
      return {resp, Error::Wrap(prefix + "the transfer from " + host + " stalled: no data for " +
                                    Span(limits.window),
                                ErrSilent())};
    if (t.stalled == StallWatch::Verdict::kTrickle)
      return {resp,
              Error::Wrap(prefix + "the transfer from " + host + " stalled: less than " +
                              std::to_string(limits.floor) + " bytes/s for " + Span(limits.window),
                          ErrStalled())};
    // No request has a total time limit: a time-out is the connect limit's.
    if (rc == CURLE_OPERATION_TIMEDOUT)
      return {resp,
              Error::Wrap(prefix + "connecting to " + host + " took over " + Span(limits.connect),
                          ErrTimedOut())};
    if (t.too_large)
      return {resp, Error::New(prefix + "the answer from " + host + " is larger than " +
                               Size(req.body_limit))};
    std::string why = errbuf[0] ? Trim(errbuf) : curl_easy_strerror(rc);
    if (rc == CURLE_UNSUPPORTED_PROTOCOL) {
      // A refused redirect names the scheme it was refused for, not the request's.
      auto [eu, eerr] = url::Parse(resp.effective_url);
      const bool redirected = !resp.effective_url.empty() && !eerr && resp.effective_url != req.url;
      why = "unsupported protocol scheme " + Quote(redirected ? eu.scheme : perr ? "" : u.scheme);
    }
    return {resp, Error::New(prefix + why)};
  }
  return {resp, Error()};
}

std::string StatusText(int s) {
  static const std::map<int, const char*> kText = {{100, "Continue"},
                                                   {101, "Switching Protocols"},
                                                   {200, "OK"},
                                                   {201, "Created"},
                                                   {202, "Accepted"},
                                                   {203, "Non-Authoritative Information"},
                                                   {204, "No Content"},
                                                   {205, "Reset Content"},
                                                   {206, "Partial Content"},
                                                   {300, "Multiple Choices"},
                                                   {301, "Moved Permanently"},
                                                   {302, "Found"},
                                                   {303, "See Other"},
                                                   {304, "Not Modified"},
                                                   {307, "Temporary Redirect"},
                                                   {308, "Permanent Redirect"},
                                                   {400, "Bad Request"},
                                                   {401, "Unauthorized"},
                                                   {402, "Payment Required"},
                                                   {403, "Forbidden"},
                                                   {404, "Not Found"},
                                                   {405, "Method Not Allowed"},
                                                   {406, "Not Acceptable"},
                                                   {408, "Request Timeout"},
                                                   {409, "Conflict"},
                                                   {410, "Gone"},
                                                   {411, "Length Required"},
                                                   {412, "Precondition Failed"},
                                                   {413, "Request Entity Too Large"},
                                                   {414, "Request URI Too Long"},
                                                   {415, "Unsupported Media Type"},
                                                   {416, "Requested Range Not Satisfiable"},
                                                   {417, "Expectation Failed"},
                                                   {418, "I'm a teapot"},
                                                   {422, "Unprocessable Entity"},
                                                   {425, "Too Early"},
                                                   {426, "Upgrade Required"},
                                                   {428, "Precondition Required"},
                                                   {429, "Too Many Requests"},
                                                   {431, "Request Header Fields Too Large"},
                                                   {451, "Unavailable For Legal Reasons"},
                                                   {500, "Internal Server Error"},
                                                   {501, "Not Implemented"},
                                                   {502, "Bad Gateway"},
                                                   {503, "Service Unavailable"},
                                                   {504, "Gateway Timeout"},
                                                   {505, "HTTP Version Not Supported"},
                                                   {511, "Network Authentication Required"}};
  auto it = kText.find(s);
  return it == kText.end() ? "" : it->second;
}

}  // namespace kelt::http
