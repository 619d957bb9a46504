#include "support/fixture_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "support/real_servers.h"

namespace kelt::testing {

namespace {

// The certificates and keys shared by all servers of the process. They are never freed, so a raw
// pointer taken from here stays valid until exit.
struct Pki {
  EVP_PKEY* ca_key = nullptr;
  X509* ca = nullptr;
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string ca_file;
};

// The caller owns the key.
EVP_PKEY* NewKey() { return EVP_EC_gen("P-256"); }

// The context names both certificates because "hash" and "keyid" are computed from them. The
// subject's public key must therefore be set before this is called.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("bad certificate extension");
  // X509_add_ext stores a copy, so the extension made here is freed right after.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Without an issuer the certificate is self-signed: its own name becomes the issuer name and its
// own key signs it. The caller owns the result.
X509* NewCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool is_ca,
              long serial, const std::string& san = "IP:127.0.0.1,DNS:localhost") {
  X509* c = X509_new();
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // Valid from an hour ago, so that a slightly different clock does not reject it, until seven
  // days from now.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 7L * 24 * 3600);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : c;
  if (is_ca) {
    AddExt(c, iss, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(c, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    // A certificate signed by this CA copies this identifier into its authority key identifier, so
    // the CA has to carry one.
    AddExt(c, iss, NID_subject_key_identifier, "hash");
  } else {
    AddExt(c, iss, NID_basic_constraints, "critical,CA:FALSE");
    // Clients match the host they called against this list, and an IP address needs its own IP
    // entry.
    AddExt(c, iss, NID_subject_alt_name, san.c_str());
    AddExt(c, iss, NID_ext_key_usage, "serverAuth");
    AddExt(c, iss, NID_authority_key_identifier, "keyid");
  }
  // The signature covers all the fields above, so it has to come last.
  X509_sign(c, issuer_key ? issuer_key : key, EVP_sha256());
  return c;
}

Pki& GetPki() {
  // The initializer of a local static runs once, even when several threads get here together. It
  // also sets SSL_CERT_FILE, so OpenSSL clients that load their default CA file afterwards accept
  // these servers.
  static Pki* pki = [] {
    auto* p = new Pki;
    p->ca_key = NewKey();
    p->ca = NewCert(p->ca_key, "kelt test CA", nullptr, nullptr, true, 1);
    p->key = NewKey();
    p->cert = NewCert(p->key, "127.0.0.1", p->ca, p->ca_key, false, 2);
    // The process id keeps test programs that run side by side from overwriting each other's CA.
    std::string dir =
        std::filesystem::temp_directory_path() / ("kelt-test-ca-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    p->ca_file = dir + "/ca.pem";
    FILE* f = std::fopen(p->ca_file.c_str(), "w");
    if (!f) throw std::runtime_error("cannot write the test CA");
    PEM_write_X509(f, p->ca);
    std::fclose(f);
    ::setenv("SSL_CERT_FILE", p->ca_file.c_str(), 1);
    // Runs at exit, long after the initializer has finished, so calling GetPki() here just returns
    // the existing object.
    std::atexit(
        [] { std::filesystem::remove_all(std::filesystem::path(GetPki().ca_file).parent_path()); });
    return p;
  }();
  return *pki;
}

// One range of a body of `size` bytes, "bytes=N-", "bytes=N-M" or "bytes=-N": its first byte
// and the byte after its last.
bool ParseRange(const std::string& header, size_t size, size_t& start, size_t& end) {
  // Another unit or a stray character makes the header unusable. The caller then sends the whole
  // body, as if no range had been asked for.
  if (header.rfind("bytes=", 0) != 0 ||
      header.find_first_not_of("0123456789-", 6) != std::string::npos)
    return false;
  std::string rest = header.substr(6);
  size_t dash = rest.find('-');
  if (dash == std::string::npos || rest.find(',') != std::string::npos) return false;
  const std::string first = rest.substr(0, dash), last = rest.substr(dash + 1);
  if (last.find('-') != std::string::npos) return false;
  if (first.empty()) {  // the last N bytes
    if (last.empty()) return false;
    // "bytes=-100" of 300 bytes gives 200 to 300, and "bytes=-500" gives 0 to 300. A suffix of
    // zero bytes is refused.
    const size_t n = std::stoull(last);
    start = size - std::min(n, size);
    end = size;
    return n > 0;
  }
  start = std::stoull(first);
  // The header's last byte is inclusive and end is not: "bytes=0-99" ends at 100, and
  // "bytes=250-999" of 300 bytes is cut to 300. A start beyond the body is accepted here, so that
  // the caller can answer 416.
  end = last.empty() ? size : std::min<size_t>(std::stoull(last) + 1, size);
  return last.empty() || std::stoull(last) >= start;
}

}  // namespace

// Compares names without regard to case, as HTTP does, and returns the first match. A missing
// header and an empty one both give "".
std::string RecordedRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() != name.size()) continue;
    bool eq = true;
    for (size_t i = 0; i < k.size() && eq; ++i) eq = std::tolower(k[i]) == std::tolower(name[i]);
    if (eq) return v;
  }
  return "";
}

// The first call creates the CA and sets SSL_CERT_FILE, even if no HTTPS server is ever started.
const std::string& FixtureServer::CaFile() { return GetPki().ca_file; }

// Writes a new key and a certificate from the shared CA as PEM files, for a server that loads them
// from disk. The directory must already exist.
std::pair<std::string, std::string> WriteServerCertificate(
    const std::string& dir, const std::vector<std::string>& dns_names) {
  Pki& pki = GetPki();
  std::string san = "IP:127.0.0.1,DNS:localhost";
  for (const std::string& n : dns_names) san += ",DNS:" + n;
  // Starts clear of serials 1 and 2, which the CA and the shared server certificate use. Being
  // atomic, it gives concurrent calls different numbers.
  static std::atomic<long> serial{100};
  EVP_PKEY* key = NewKey();
  X509* cert = NewCert(key, "127.0.0.1", pki.ca, pki.ca_key, false, serial++, san);
  const std::string cert_path = dir + "/server.crt", key_path = dir + "/server.key";
  FILE* f = std::fopen(cert_path.c_str(), "w");
  if (!f) throw std::runtime_error("cannot write " + cert_path);
  PEM_write_X509(f, cert);
  std::fclose(f);
  f = std::fopen(key_path.c_str(), "w");
  if (!f) throw std::runtime_error("cannot write " + key_path);
  // Written without a cipher, so the server can load the key without a passphrase.
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  // Only this call's certificate and key are freed; the CA's belong to the shared set.
  X509_free(cert);
  EVP_PKEY_free(key);
  return {cert_path, key_path};
}

FixtureServer::FixtureServer(Scheme scheme) : scheme_(scheme) {
  if (scheme_ == Scheme::kHttps) {
    Pki& p = GetPki();
    server_ = std::make_unique<httplib::SSLServer>(p.cert, p.key);
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  // Every method and path ends in the same function, so a route is chosen by its path alone and
  // the method is merely recorded.
  auto h = [this](const httplib::Request& req, httplib::Response& res) { Dispatch(req, res); };
  server_->Get(".*", h);
  server_->Post(".*", h);
  server_->Put(".*", h);
  server_->Delete(".*", h);
  server_->Options(".*", h);
  // An open connection occupies one of these threads even between requests, so at most eight are
  // served at once.
  server_->new_task_queue = [] { return new httplib::ThreadPool(8); };
  // A client may send all of one command's requests over one connection.
  server_->set_keep_alive_max_count(1000);
  // Binding here rather than in the thread makes the port known to Url() by the time the
  // constructor returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fixture server: cannot bind 127.0.0.1");
  // This call blocks until stop(). The wait below ensures the server is running before the
  // constructor returns, since a stop() that came earlier could leave the destructor waiting in
  // join().
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

namespace {

// Shuts down this process's connections accepted on `port`. A client that keeps its
// connection for another request would otherwise hold a server thread, and the server's end,
// until the keep-alive time runs out.
void ShutDownAccepted(int port) {
  // With an error code, a directory that cannot be opened gives an empty loop instead of an
  // exception.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(e.path().filename().c_str());
    sockaddr_in local{}, peer{};
    socklen_t n = sizeof local, m = sizeof peer;
    // Picks the server's side of each connection. Descriptors that are not sockets fail
    // getsockname, the listening socket has no peer, and a client in this process has the port as
    // its peer's, not its own.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != port ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &m) != 0)
      continue;
    ::shutdown(fd, SHUT_RDWR);
  }
}

}  // namespace

FixtureServer::~FixtureServer() {
  server_->stop();  // no connection is accepted from here on
  // After stop(), so that no later connection is missed, and before join(), because the listening
  // thread waits for the workers that serve these connections.
  ShutDownAccepted(port_);
  if (thread_.joinable()) thread_.join();
}

std::string FixtureServer::Url(const std::string& path) const {
  return std::string(scheme_ == Scheme::kHttps ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(port_) + path;
}

// Replaces an earlier route of the path. A handler set for the same path still takes precedence in
// Dispatch.
void FixtureServer::Set(const std::string& path, Route route) {
  std::lock_guard<std::mutex> l(mu_);
  routes_[path] = std::move(route);
}

void FixtureServer::Serve(const std::string& path, std::string body, std::string content_type) {
  Route r;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  Set(path, std::move(r));
}

void FixtureServer::ServeStatus(const std::string& path, int status, std::string body,
                                std::string content_type) {
  Route r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  Set(path, std::move(r));
}

void FixtureServer::Handle(
    const std::string& path,
    std::function<void(const httplib::Request&, httplib::Response&)> handler) {
  std::lock_guard<std::mutex> l(mu_);
  // The handler later runs without the lock, so it may call this server's methods, but it may also
  // run on several threads at once.
  handlers_[path] = std::move(handler);
}

void FixtureServer::Update(const std::string& path, const std::function<void(Route&)>& change) {
  std::lock_guard<std::mutex> l(mu_);
  // The change runs with the lock held, so it must not call back into this server. A path without
  // a route gets a default one first and no longer answers 404.
  change(routes_[path]);
}

// Counts requests answered with 404 too, since Dispatch records before it looks for an answer.
int FixtureServer::Count(const std::string& path) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = requests_.find(path);
  return it == requests_.end() ? 0 : static_cast<int>(it->second.size());
}

int FixtureServer::TotalCount() const {
  std::lock_guard<std::mutex> l(mu_);
  int n = 0;
  for (const auto& [k, v] : requests_) n += static_cast<int>(v.size());
  return n;
}

int FixtureServer::Connections() const {
  std::lock_guard<std::mutex> l(mu_);
  return static_cast<int>(peers_.size());
}

// Returns copies, so the caller can read them while more requests arrive.
std::vector<RecordedRequest> FixtureServer::Requests(const std::string& path) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = requests_.find(path);
  return it == requests_.end() ? std::vector<RecordedRequest>{} : it->second;
}

void FixtureServer::Dispatch(const httplib::Request& req, httplib::Response& res) {
  Route route;
  std::function<void(const httplib::Request&, httplib::Response&)> handler;
  {
    // The request is recorded before any reply goes out, so a client that has its answer is
    // already counted. Handler and route are copied, which lets a slow reply run without the lock
    // and keeps a later Set() from changing it midway.
    std::lock_guard<std::mutex> l(mu_);
    RecordedRequest rec{req.method, req.path, {}, req.body};
    for (const auto& [k, v] : req.headers) rec.headers.emplace(k, v);
    rec.client_port = req.remote_port;
    requests_[req.path].push_back(std::move(rec));
    // A connection keeps its client port over all its requests, which lets Connections() tell a
    // reused connection from a new one.
    peers_.insert(req.remote_port);
    if (auto h = handlers_.find(req.path); h != handlers_.end()) {
      handler = h->second;
    } else if (auto r = routes_.find(req.path); r != routes_.end()) {
      route = r->second;
    } else {
      res.status = 404;
      res.set_content("404 page not found\n", "text/plain");
      return;
    }
  }
  if (handler) {
    handler(req, res);
    return;
  }
  // A route answers ranges itself (or ignores them); httplib must not cut the body again.
  const_cast<httplib::Request&>(req).ranges.clear();
  for (const auto& [k, v] : route.headers) res.set_header(k, v);
  size_t start = 0, end = route.body.size();
  res.status = route.status;
  if (route.ranges && route.status == 200 && req.has_header("Range")) {
    if (ParseRange(req.get_header_value("Range"), route.body.size(), start, end)) {
      if (start >= route.body.size()) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(route.body.size()));
        return;
      }
      // "bytes=100-199" of 300 bytes gives start 100 and end 200, reported as "bytes 100-199/300".
      res.status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(start) + "-" +
                                          std::to_string(end - 1) + "/" +
                                          std::to_string(route.body.size()));
    } else {
      // ParseRange may have set the bounds before it refused: "bytes=5-2" leaves 5 and 3. They go
      // back to the whole body, and the status stays 200.
      start = 0, end = route.body.size();
    }
  }
  if (route.ranges) res.set_header("Accept-Ranges", "bytes");
  // httplib calls the writer after this function has returned, so the body must live on; copies of
  // the writer share this one string.
  auto body = std::make_shared<std::string>(route.body.substr(start, end - start));
  // Called again and again with the number of bytes sent so far, and sends at most one chunk per
  // call.
  auto writer = [body, route](size_t offset, httplib::DataSink& sink) {
    if (offset >= body->size()) {
      if (route.no_length) sink.done();
      return true;
    }
    // Returning false makes httplib break off the connection, so the client sees a body cut short.
    if (route.drop_after != std::string::npos && offset >= route.drop_after) return false;
    if (route.chunk_delay_ms > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(route.chunk_delay_ms));
    size_t n = std::min(route.chunk_size, body->size() - offset);
    // The cut is exact to the byte: chunks of 100 with drop_after 250 go out as 100, 100 and 50
    // before the next call fails.
    if (route.drop_after != std::string::npos) n = std::min(n, route.drop_after - offset);
    if (!sink.write(body->data() + offset, n)) return false;
    // A chunked reply has no announced length, so its end must be signalled explicitly.
    if (route.no_length && offset + n >= body->size()) sink.done();
    return true;
  };
  if (route.no_length) {
    res.set_chunked_content_provider(
        route.content_type,
        [writer](size_t offset, httplib::DataSink& sink) { return writer(offset, sink); });
  } else if (body->empty()) {
    // An empty body of known length bypasses the writer, so delays and drops have no effect on it.
    res.set_content("", route.content_type);
  } else {
    res.set_content_provider(
        body->size(), route.content_type,
        [writer](size_t offset, size_t, httplib::DataSink& sink) { return writer(offset, sink); });
  }
}

namespace {

// A listening socket on 127.0.0.1 with a free port.
int ListenLoopback(int backlog, int& port) {
  // Closed on exec, so that a child process does not inherit the socket and keep the port open.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in the address is zero, which lets the kernel choose a free one; getsockname then
  // reads it back.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port = ntohs(a.sin_port);
  return fd;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // A peer that has closed gives an error here instead of a SIGPIPE, which would end the test
    // process. One send may take only part of the data, hence the loop.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads one request (head and a body of its Content-Length); false when the peer went away.
bool ReadRequest(int fd, RecordedRequest& out) {
  std::string in;
  char buf[4096];
  size_t end;
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
  }
  const std::string head = in.substr(0, end);
  size_t line_end = head.find("\r\n");
  const std::string first = head.substr(0, line_end);
  // "GET /a HTTP/1.1" is split at its two spaces into "GET" and "/a"; a query string stays part of
  // the path.
  const size_t sp = first.find(' '), sp2 = first.find(' ', sp + 1);
  out.method = first.substr(0, sp);
  out.path = first.substr(sp + 1, sp2 - sp - 1);
  // The position is that of the line break before each header, so the text starts two bytes later.
  // The last header has no break after it, because head stops before the blank line, and that ends
  // the loop.
  for (size_t at = line_end; at != std::string::npos && at < head.size();) {
    const size_t next = head.find("\r\n", at + 2);
    const std::string line =
        head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
    if (size_t colon = line.find(':'); colon != std::string::npos) {
      size_t v = line.find_first_not_of(' ', colon + 1);
      out.headers.emplace(line.substr(0, colon), v == std::string::npos ? "" : line.substr(v));
    }
    at = next;
  }
  const std::string length = out.Header("Content-Length");
  // A request without a Content-Length is taken to have no body.
  const size_t want = length.empty() ? 0 : std::stoull(length);
  // The reads for the head may already have brought in part of the body, so only the rest is
  // received.
  out.body = in.substr(end + 4);
  while (out.body.size() < want) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    out.body.append(buf, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

HoldingServer::HoldingServer(Answer answer) : answer_(std::move(answer)) {
  // Listening starts before the accept thread does, so clients can connect as soon as the
  // constructor returns.
  listen_fd_ = ListenLoopback(64, port_);
  accept_ = std::thread([this] { Accept(); });
}

HoldingServer::~HoldingServer() {
  {
    // Flag and shutdowns share one lock with Accept(): a connection is either in the list and shut
    // down here, or it sees stop_ and is closed there. The shutdowns wake threads blocked in a
    // read or write, the notify those in a wait.
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  // The accept thread is joined first because it adds to threads_. The descriptors are closed
  // after all threads have ended, so that no number is reused while a thread still holds it.
  accept_.join();
  for (auto& t : threads_) t.join();
  for (int fd : fds_) ::close(fd);
  ::close(listen_fd_);
}

std::string HoldingServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

int HoldingServer::Count() const {
  std::lock_guard<std::mutex> l(mu_);
  return static_cast<int>(requests_.size());
}

std::vector<RecordedRequest> HoldingServer::Requests() const {
  std::lock_guard<std::mutex> l(mu_);
  return requests_;
}

// Each extra header must bring its own line break, because "Connection: close" is appended
// directly after them.
std::string HoldingServer::Response(int status, const std::string& body,
                                    const std::string& headers) {
  const char* reason = status == 200   ? "OK"
                       : status == 206 ? "Partial Content"
                       : status == 404 ? "Not Found"
                                       : "Status";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + headers +
         "Connection: close\r\n\r\n" + body;
}

void HoldingServer::Accept() {
  for (;;) {
    // Blocks without the lock. The destructor's shutdown of the listening socket makes it fail,
    // which ends the loop.
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard<std::mutex> l(mu_);
    if (fd < 0 || stop_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    // Sends small pieces at once instead of letting the kernel gather them, which would blur the
    // timing of a trickled answer.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fds_.push_back(fd);
    // A thread for each connection keeps a held answer from delaying the others.
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

bool HoldingServer::Pause(int ms) {
  std::unique_lock<std::mutex> l(mu_);
  // True when the full time has passed, false as soon as the server is being destroyed.
  return !cv_.wait_for(l, std::chrono::milliseconds(ms), [this] { return stop_; });
}

void HoldingServer::Serve(int fd) {
  RecordedRequest req;
  if (!ReadRequest(fd, req)) return;
  Hold hold;
  {
    std::lock_guard<std::mutex> l(mu_);
    requests_.push_back(req);
    // The index is taken under the same lock as the push, so the first request gets 0 and no two
    // share a number. The answer function runs with the lock held and must not call Count() or
    // Requests().
    hold = answer_(req, static_cast<int>(requests_.size()) - 1);
  }
  if (!WriteAll(fd, hold.sent)) return;
  // Ten bytes in pieces of 4 go out as 4, 4 and 2, each after a pause. The piece size must be
  // above zero for the loop to advance.
  for (size_t at = 0; at < hold.trickled.size(); at += hold.piece) {
    if (!Pause(hold.every_ms)) return;
    if (!WriteAll(fd, std::string_view(hold.trickled).substr(at, hold.piece))) return;
  }
  // Only the sending side is shut down, which tells the client that the answer is over; the
  // destructor closes the descriptor.
  if (hold.close) {
    ::shutdown(fd, SHUT_WR);
    return;
  }
  // Otherwise the connection stays open and silent until the server is destroyed, as for a client
  // waiting on a stalled answer.
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [this] { return stop_; });
}

FullPort::FullPort() {
  // Once the queue is full, Linux drops further connection attempts, so a client of this port
  // waits in connect until its own time limit.
  listen_fd_ = ListenLoopback(0, port_);
  // The one connection a queue of length 0 takes; it is never accepted.
  filler_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port_));
  // This connect succeeds without an accept, because the kernel completes the handshake for a
  // queued connection.
  if (filler_fd_ < 0 || ::connect(filler_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("cannot fill the listening queue");
}

FullPort::~FullPort() {
  ::close(filler_fd_);
  ::close(listen_fd_);
}

std::string FullPort::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace kelt::testing
