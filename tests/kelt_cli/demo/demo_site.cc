// The demo's package site: serves a folder over HTTPS on 127.0.0.1 (a free port, printed on
// the first line of standard output) with Range and HEAD support, until it is terminated.
// Each answer reads only what it sends (its size from stat, its bytes by pread), so a HEAD or
// a range of a large archive costs no more than its answer.
//
//   demo_site <folder> <cert.pem> <key.pem>
#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

// A path below the folder: no empty, "." or ".." segment.
bool Below(const std::string& rel) {
  if (rel.empty()) return false;
  size_t at = 0;
  while (at <= rel.size()) {
    const size_t end = std::min(rel.find('/', at), rel.size());
    const std::string seg = rel.substr(at, end - at);
    if (seg.empty() || seg == "." || seg == "..") return false;
    at = end + 1;
  }
  return true;
}

const char* TypeOf(const std::string& rel) {
  if (rel.size() > 5 && rel.compare(rel.size() - 5, 5, ".json") == 0) return "application/json";
  if (rel.size() > 4 && rel.compare(rel.size() - 4, 4, ".zip") == 0) return "application/zip";
  return "application/octet-stream";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <folder> <cert.pem> <key.pem>\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  struct stat rst;
  httplib::SSLServer server(argv[2], argv[3]);
  if (!server.is_valid() || ::stat(root.c_str(), &rst) != 0 || !S_ISDIR(rst.st_mode)) {
    std::fprintf(stderr, "demo_site: cannot serve %s with the given certificate\n", argv[1]);
    return 1;
  }
  // An answer right after the session tickets would otherwise wait for the client's delayed
  // acknowledgement (about 40 ms on every request).
  server.set_tcp_nodelay(true);
  server.Get(R"(/(.*))", [root](const httplib::Request& req, httplib::Response& res) {
    const std::string rel = req.matches[1];
    const std::string file = root + "/" + rel;
    struct stat st;
    const int fd = Below(rel) ? ::open(file.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (fd >= 0) ::close(fd);
      res.status = 404;
      return;
    }
    auto owned = std::shared_ptr<int>(new int(fd), [](int* p) {
      ::close(*p);
      delete p;
    });
    res.set_content_provider(
        static_cast<size_t>(st.st_size), TypeOf(rel),
        [owned](size_t offset, size_t length, httplib::DataSink& sink) {
          char buf[64 * 1024];
          const ssize_t n = ::pread(*owned, buf, std::min(length, sizeof buf),
                                    static_cast<off_t>(offset));
          return n > 0 && sink.write(buf, static_cast<size_t>(n));
        });
  });
  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "demo_site: cannot listen on 127.0.0.1\n");
    return 1;
  }
  std::printf("%d\n", port);
  std::fflush(stdout);
  return server.listen_after_bind() ? 0 : 1;
}
