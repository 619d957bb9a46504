// The demo's package site: serves a folder over HTTPS on 127.0.0.1 (a free port, printed on
// the first line of standard output) with Range and HEAD support, until it is terminated.
//
//   demo_site <folder> <cert.pem> <key.pem>
#include <httplib.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <folder> <cert.pem> <key.pem>\n", argv[0]);
    return 2;
  }
  httplib::SSLServer server(argv[2], argv[3]);
  // An answer right after the session tickets would otherwise wait for the client's delayed
  // acknowledgement (about 40 ms on every request).
  server.set_tcp_nodelay(true);
  if (!server.is_valid() || !server.set_mount_point("/", argv[1])) {
    std::fprintf(stderr, "demo_site: cannot serve %s with the given certificate\n", argv[1]);
    return 1;
  }
  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "demo_site: cannot listen on 127.0.0.1\n");
    return 1;
  }
  std::printf("%d\n", port);
  std::fflush(stdout);
  return server.listen_after_bind() ? 0 : 1;
}
