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
#include "base/http_proxy.h"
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
    if (c) return c;
    c = curl_easy_init();
    if (c && share_) curl_easy_setopt(c, CURLOPT_SHARE, share_);
    return c;
  }

  // Keeps `c` for the next request; `keep` false (a request cut short) closes its
  // connections. Called while everything the request pointed the handle at (its error
  // buffer, headers, callback data) still lives: a kept handle is reset first, so that the
  // handle's later cleanup, when the pool drops it, touches nothing of a finished request.
  void Give(CURL* c, const std::string& origin, bool keep) {
    if (!keep) {
      curl_easy_cleanup(c);
      return;
    }
    curl_easy_reset(c);  // keeps the connections, the TLS sessions and the share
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

// How a transfer ended, as its callbacks saw it.
struct Marks {
  bool cancelled = false;
  StallWatch::Verdict stalled = StallWatch::Verdict::kFlowing;
  bool too_large = false;
  bool any_byte = false;         // a byte of an answer (headers or body) came
  std::string refused_redirect;  // where a step down from https to http would lead
  std::string refused_encoding;  // a Content-Encoding the answer came with
  Error callback_error;
};

struct Transfer {
  const Request* req = nullptr;
  Response* resp = nullptr;
  bool headers_done = false;
  bool keeps_method_on_redirect = true;  // false: only 307 and 308 may be followed
  std::string leg;                       // the URL of the leg being answered
  Marks m;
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
  t->m.any_byte = true;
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
    t->m.callback_error =
        Error::New(MethodName(t->req->method) + " " + Quote(url::RedactText(t->req->url)) +
                   ": refusing to follow a " + std::to_string(status) + " redirect of a " +
                   t->req->method + " request");
    return 0;
  }
  if (line == "\r\n" || line == "\n") {
    if (t->req->follow_redirects && IsRedirect(status) && t->resp->headers.count("location")) {
      // No leg steps down from https to plain http: whoever sits on the plain leg would
      // choose the answer.
      auto [base, berr] = url::Parse(t->leg);
      auto [ref, rerr] = url::Parse(t->resp->headers.find("location")->second);
      if (!berr && !rerr) {
        const url::Url next = url::ResolveReference(base, ref);
        if (AsciiLower(base.scheme) == "https" && AsciiLower(next.scheme) == "http") {
          t->m.refused_redirect = url::RedactText(next.String());
          return 0;
        }
        t->leg = next.String();
      }
      // The next leg may connect anew: it starts with a whole window (its body, if any, is
      // still watched).
      t->watch->Connected();
      return size * n;
    }
    // Bytes in an encoding that was not asked for would be taken for the file itself.
    if (status >= 200 && status < 300 && t->req->method != "HEAD") {
      auto it = t->resp->headers.find("content-encoding");
      if (it != t->resp->headers.end() && !it->second.empty() &&
          AsciiLower(it->second) != "identity") {
        t->m.refused_encoding = it->second;
        return 0;
      }
    }
    if (!t->req->on_data && t->req->body_limit > 0 && status >= 200 && t->req->method != "HEAD") {
      // An announced length past the bound ends the request before its body is read.
      auto it = t->resp->headers.find("content-length");
      if (it != t->resp->headers.end() &&
          std::strtoll(it->second.c_str(), nullptr, 10) > t->req->body_limit) {
        t->m.too_large = true;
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
  t->m.any_byte = true;
  if (!t->headers_done) {
    t->headers_done = true;
    if (t->req->on_headers && !(t->req->follow_redirects && IsRedirect(t->resp->status))) {
      if (Error e =
              Timed(t, [&] { return t->req->on_headers(t->resp->status, t->resp->headers); })) {
        t->m.callback_error = e;
        return 0;
      }
    }
  }
  if (t->req->on_data) {
    if (Error e = Timed(t, [&] { return t->req->on_data(std::string_view(data, len)); })) {
      t->m.callback_error = e;
      return 0;
    }
  } else {
    // Stops reading at the bound: a reply is never held whole first.
    if (t->req->body_limit > 0 &&
        static_cast<int64_t>(t->resp->body.size() + len) > t->req->body_limit) {
      t->m.too_large = true;
      return 0;
    }
    t->resp->body.append(data, len);
  }
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (t->req->cancelled && t->req->cancelled()) {
    t->m.cancelled = true;
    return 1;
  }
  t->watch->Uploaded(ulnow);
  if (StallWatch::Verdict v = t->watch->Judge(); v != StallWatch::Verdict::kFlowing) {
    t->m.stalled = v;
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

namespace {

// A proxy as libcurl is given it: the URL without user information, and the user and
// password apart (decoded), so that no text libcurl composes about the proxy can hold them
// and a password with an unencoded "@" or blank in it still works.
struct Proxy {
  std::string url;   // "" for none
  std::string host;  // host:port, for messages
  bool has_user = false;
  std::string user, password;
};

std::string Decoded(const std::string& s) {
  auto [d, err] = url::Unescape(s);
  return err ? s : d;
}

std::pair<Proxy, Error> ReadProxy(const std::string& raw, std::vector<std::string>& secrets) {
  Proxy p;
  if (raw.empty()) return {p, Error()};
  auto [u, err] = url::Parse(raw);
  if (err || u.Hostname().empty()) return {p, Error::New("invalid proxy address")};
  for (std::string& secret : url::SecretsOf(u)) secrets.push_back(std::move(secret));
  p.host = u.host;
  if (u.has_user) {
    const size_t c = u.user.find(':');
    p.has_user = true;
    p.user = Decoded(u.user.substr(0, c));
    p.password = c == std::string::npos ? "" : Decoded(u.user.substr(c + 1));
  }
  url::Url bare = u;
  bare.has_user = false;
  bare.user.clear();
  p.url = bare.String();
  return {p, Error()};
}

// What one pass of a request came to.
struct Outcome {
  Response resp;
  CURLcode rc = CURLE_OK;
  std::string why;        // libcurl's own words for a failure
  bool reused = false;    // it went over a connection an earlier request had opened
  long connect_code = 0;  // the proxy's answer to CONNECT (0: none)
  Marks m;
};

Outcome Perform(const Request& req, const Patience& limits, const Proxy& proxy, bool fresh) {
  Outcome o;
  Transfer t;
  t.req = &req;
  t.resp = &o.resp;
  t.leg = req.url;
  t.watch.emplace(limits);

  HandlePool& pool = HandlePool::Get();
  CURL* c = pool.Take(OriginOf(req.url));
  // Without a handle the library says no more than this code; where the program opens it on
  // first use, its text is why it could not be opened.
  if (!c) {
    o.rc = CURLE_FAILED_INIT;
    o.m.callback_error = Error::New(std::string("failed to create HTTP client: ") +
                                    curl_easy_strerror(CURLE_FAILED_INIT));
    return o;
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  const char* protos = req.protocols == Protocols::kHttpsOnly ? "https" : "http,https";
  auto [start, serr] = url::Parse(req.url);
  // The header callback refuses a step down to http; libcurl refuses it too.
  const char* redir = !serr && AsciiLower(start.scheme) == "https" ? "https" : protos;
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protos);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, redir);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, req.insecure_skip_verify ? 0L : 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, req.insecure_skip_verify ? 0L : 2L);
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca)
    curl_easy_setopt(c, CURLOPT_CAINFO, ca);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir)
    curl_easy_setopt(c, CURLOPT_CAPATH, dir);
  // An empty proxy string turns off the environment's proxy variables.
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.url.c_str());
  if (proxy.has_user) {
    curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, proxy.user.c_str());
    curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, proxy.password.c_str());
  }
  // The proxy's answer to CONNECT is not the site's.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (fresh) curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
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

  o.rc = curl_easy_perform(c);
  char* eff = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff)
    o.resp.effective_url = eff;
  long code = 0;
  if (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code)
    o.resp.status = static_cast<int>(code);
  long connects = -1;
  o.reused = curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects == 0;
  curl_easy_getinfo(c, CURLINFO_HTTP_CONNECTCODE, &o.connect_code);
  // A response without a body never reached OnData: report its headers now.
  if (o.rc == CURLE_OK && !t.headers_done && req.on_headers &&
      !(req.follow_redirects && IsRedirect(o.resp.status))) {
    t.headers_done = true;
    if (Error e = req.on_headers(o.resp.status, o.resp.headers)) t.m.callback_error = e;
  }
  // The handle goes back with its connection unless the request stopped it early: a
  // transfer cut short leaves the connection unusable (libcurl closes it), and a cancelled
  // request's handle is not worth keeping.
  pool.Give(c, OriginOf(o.resp.effective_url.empty() ? req.url : o.resp.effective_url),
            o.rc == CURLE_OK && !t.m.callback_error && !t.m.cancelled);
  curl_slist_free_all(hdrs);
  o.resp.curl_code = static_cast<int>(o.rc);
  o.why = errbuf[0] ? Trim(errbuf) : curl_easy_strerror(o.rc);
  o.m = std::move(t.m);
  return o;
}

// A pass worth one more on a fresh connection: the connection an earlier request left open
// failed (went silent, was reset, held junk) before a byte of the answer came, and the
// request may be sent twice.
bool WorthAFreshConnection(const Request& req, const Outcome& o) {
  const bool repeatable = req.method.empty() || req.method == "GET" || req.method == "HEAD";
  return repeatable && o.rc != CURLE_OK && o.reused && !o.m.any_byte && !o.m.cancelled &&
         !o.m.callback_error && o.m.refused_redirect.empty() && o.m.refused_encoding.empty() &&
         o.connect_code == 0;
}

}  // namespace

std::pair<Response, Error> Do(const Request& req) {
  GlobalInit();
  // The URL as every message shows it: no user information, query or fragment.
  const std::string shown = url::RedactText(req.url);
  const std::string prefix = MethodName(req.method) + " " + Quote(shown) + ": ";
  if (std::string why = Refusal(req); !why.empty()) return {Response(), Error::New(prefix + why)};

  auto [u, perr] = url::Parse(req.url);
  std::vector<std::string> secrets;
  if (!perr) secrets = url::SecretsOf(u);
  auto [proxy, proxy_err] = ReadProxy(req.proxy, secrets);
  if (proxy_err) return {Response(), Error::New(prefix + proxy_err.Message())};

  const Patience limits = patience();
  Outcome o = Perform(req, limits, proxy, false);
  if (WorthAFreshConnection(req, o)) o = Perform(req, limits, proxy, true);
  Response& resp = o.resp;

  // The host of the leg that failed: a redirect may have led elsewhere.
  auto [at, aerr] = url::Parse(resp.effective_url.empty() ? req.url : resp.effective_url);
  const std::string host = aerr ? u.Hostname() : at.Hostname();
  if (!o.m.refused_redirect.empty())
    return {resp, Error::New(prefix + "refused a redirect from https to plain http: " +
                             o.m.refused_redirect)};
  if (!o.m.refused_encoding.empty())
    return {resp, Error::New(prefix + "the answer from " + host + " came with Content-Encoding " +
                             Quote(o.m.refused_encoding) + ", which kelt does not take")};
  if (o.m.callback_error) return {resp, o.m.callback_error};
  if (o.m.cancelled) return {resp, ErrCancelled()};
  if (o.rc == CURLE_OK) return {resp, Error()};

  if (o.m.stalled == StallWatch::Verdict::kSilent)
    return {resp, Error::Wrap(prefix + "the transfer from " + host + " stalled: no data for " +
                                  Span(limits.window),
                              ErrSilent())};
  if (o.m.stalled == StallWatch::Verdict::kTrickle)
    return {resp,
            Error::Wrap(prefix + "the transfer from " + host + " stalled: less than " +
                            std::to_string(limits.floor) + " bytes/s for " + Span(limits.window),
                        ErrStalled())};
  // Whatever libcurl composed may quote a URL or the proxy with its password.
  std::string why = url::ScrubSecrets(o.why, secrets);
  if (!proxy.url.empty()) {
    // The proxy answered CONNECT with a refusal, or could not be reached: the site was never
    // asked.
    if (o.connect_code != 0 && (o.connect_code < 200 || o.connect_code > 299)) {
      const int status = static_cast<int>(o.connect_code);
      const std::string text = StatusText(status);
      return {resp,
              Error::New(prefix + "the proxy " + proxy.host + " refused the tunnel to " + host +
                         ": " + std::to_string(status) + (text.empty() ? "" : " " + text))};
    }
    // libcurl connects to the proxy alone, unless NO_PROXY names the site.
    const bool to_proxy = o.connect_code == 0 && !NoProxyExempts(req.url);
    if (o.rc == CURLE_COULDNT_RESOLVE_PROXY || o.rc == CURLE_PROXY ||
        (to_proxy && o.rc == CURLE_COULDNT_CONNECT))
      return {resp, Error::New(prefix + "the proxy " + proxy.host + " failed: " + why)};
    if (o.rc == CURLE_OPERATION_TIMEDOUT && o.connect_code == 0)
      return {resp, Error::Wrap(prefix + "connecting to " + host + " through the proxy " +
                                    proxy.host + " took over " + Span(limits.connect),
                                ErrTimedOut())};
  }
  // No request has a total time limit: a time-out is the connect limit's.
  if (o.rc == CURLE_OPERATION_TIMEDOUT)
    return {resp,
            Error::Wrap(prefix + "connecting to " + host + " took over " + Span(limits.connect),
                        ErrTimedOut())};
  if (o.m.too_large)
    return {resp, Error::New(prefix + "the answer from " + host + " is larger than " +
                             Size(req.body_limit))};
  if (o.rc == CURLE_UNSUPPORTED_PROTOCOL) {
    // A scheme the request does not speak, its own or a redirect's, is named; any other
    // refusal of this code (an answer that is no HTTP) keeps libcurl's words.
    auto [eu, eerr] = url::Parse(resp.effective_url);
    const std::string scheme = AsciiLower(!resp.effective_url.empty() && !eerr ? eu.scheme
                                          : perr                               ? ""
                                                                               : u.scheme);
    const bool spoken =
        scheme == "https" || (scheme == "http" && req.protocols == Protocols::kHttpAndHttps);
    if (!spoken) why = "unsupported protocol scheme " + Quote(scheme);
  }
  return {resp, Error::New(prefix + why)};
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
                                                   {407, "Proxy Authentication Required"},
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
