/*
 * Runs the installed nginx and squid as child processes for tests. Each server's constructor
 * writes a configuration into `dir`, then has Daemon::Start fork the program and wait until that
 * very process listens on the port. The outcome is kept in `ok_`, with the program's output and
 * its own log in `why_` when it failed. Both must stay in the foreground as a single listening
 * process, since Daemon watches and signals only the pid it forked.
 */
#include "support/real_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kelt::testing {

namespace {

// A file that cannot be opened gives an empty text, so a log that was never written adds nothing
// to the reason for a failure.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Whether `pid` itself holds the socket listening on `port` of 127.0.0.1: a port picked free
// may have been taken by another test's server meanwhile, which must not be mistaken for ours.
bool ListensOn(pid_t pid, int port) {
  std::istringstream table(ReadAll("/proc/net/tcp"));
  char want[16];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  std::string line, inode;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, node;
    f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> node;
    // State 0A is LISTEN; accepted connections share the local address and are passed over by this
    // test.
    if (local == want && state == "0A") inode = node;
  }
  if (inode.empty()) return false;
  // Links in /proc/<pid>/fd to a socket read like "socket:[12345]", which ties the inode to the
  // process.
  const std::string socket = "socket:[" + inode + "]";
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
    // readlink adds no terminating null; the zeroed array and the size less one supply it.
    char target[64] = {0};
    if (::readlink(e.path().c_str(), target, sizeof target - 1) > 0 && socket == target)
      return true;
  }
  return false;
}

void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// The search resumes after the inserted text, so `with` may contain `what`, as in the quoting of
// the squid password. `what` must not be empty.
std::string ReplaceAll(std::string s, const std::string& what, const std::string& with) {
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
  return s;
}

bool Executable(const char* path) { return ::access(path, X_OK) == 0; }

}  // namespace

// Returns a connected socket that the caller must close, or -1.
int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Binds to port 0, so the system picks the port, and reads it back. The port is released before
// returning and another process may take it, which is why ListensOn checks the owner.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("no free port");
  ::close(fd);
  return ntohs(a.sin_port);
}

Daemon::~Daemon() { Stop(); }

// Returns true once the child listens, or false with the log in `why` if it exits first; no time
// limit applies. argv[0] must be a full path, as execv does not search PATH.
bool Daemon::Start(const std::vector<std::string>& argv, const std::string& log, int port,
                   std::string& why) {
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // If execv fails, _exit ends the child without running the test process's exit handlers, and
    // the parent's waitpid reports it.
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  // The port accepting is the event waited for; the pauses only spare the processor.
  for (;;) {
    if (ListensOn(pid_, port)) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child is reaped and its pid may be reused, so Stop must not signal it.
      pid_ = -1;
      why = ReadAll(log);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void Daemon::Stop() {
  // Also keeps -1 from reaching kill, where it would mean every process we may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // Waits until the child is gone, so its port is free on return; a signal only restarts the wait.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

bool Nginx::Available() { return Executable("/usr/sbin/nginx"); }

Nginx::Nginx(const std::string& dir, const std::string& http_body, int port) {
  ::mkdir((dir + "/tmp").c_str(), 0755);
  const std::string conf =
      "daemon off;\nmaster_process off;\npid @DIR@/nginx.pid;\nerror_log @DIR@/error.log info;\n"
      "events { worker_connections 64; }\n"
      "http {\n"
      "  log_format kelt '$request $status if-range=\"$http_if_range\" "
      "range=\"$http_range\"';\n"
      "  access_log @DIR@/access.log kelt;\n"
      "  client_body_temp_path @DIR@/tmp/body;\n  proxy_temp_path @DIR@/tmp/proxy;\n"
      "  fastcgi_temp_path @DIR@/tmp/fastcgi;\n  uwsgi_temp_path @DIR@/tmp/uwsgi;\n"
      "  scgi_temp_path @DIR@/tmp/scgi;\n"
      "  types { application/json json; application/zip zip; }\n"
      "  default_type application/octet-stream;\n" +
      http_body + "\n}\n";
  WriteAll(dir + "/nginx.conf", ReplaceAll(conf, "@DIR@", dir));
  ok_ = daemon_.Start({"/usr/sbin/nginx", "-p", dir, "-c", dir + "/nginx.conf"}, dir + "/nginx.out",
                      port, why_);
  if (!ok_) why_ += ReadAll(dir + "/error.log");
}

bool Squid::Available() {
  return Executable("/usr/sbin/squid") && Executable("/usr/lib/squid/basic_ncsa_auth");
}

Squid::Squid(const std::string& dir, int port, const std::string& hosts, const std::string& user,
             const std::string& password) {
  WriteAll(dir + "/hosts", hosts);
  std::string conf = "http_port 127.0.0.1:" + std::to_string(port) +
                     "\n"
                     "pid_filename @DIR@/squid.pid\n"
                     "cache_log @DIR@/cache.log\n"
                     "access_log stdio:@DIR@/access.log\n"
                     "cache deny all\n"
                     "coredump_dir @DIR@\n"
                     "hosts_file @DIR@/hosts\n"
                     "dns_nameservers 127.0.0.1\n"
                     "shutdown_lifetime 0 seconds\n"
                     "pinger_enable off\n"
                     "acl CONNECT method CONNECT\n";
  // With a user, squid demands a login; without one, anyone may pass. The password goes in single
  // quotes for the shell, so it's becomes 'it'\''s'.
  if (!user.empty()) {
    // basic_ncsa_auth reads crypt(3) hashes; openssl writes one.
    std::string cmd = "openssl passwd -apr1 '" + ReplaceAll(password, "'", "'\\''") + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("openssl passwd failed");
    char buf[256] = {0};
    std::string hash = std::fgets(buf, sizeof buf, p) ? buf : "";
    ::pclose(p);
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
    WriteAll(dir + "/passwd", user + ":" + hash + "\n");
    conf +=
        "auth_param basic program /usr/lib/squid/basic_ncsa_auth @DIR@/passwd\n"
        "auth_param basic realm kelt-test\n"
        "acl users proxy_auth REQUIRED\n"
        "http_access allow users\n";
  } else {
    conf += "http_access allow all\n";
  }
  // Squid takes the first http_access rule that matches, so this one must follow the allow rule.
  conf += "http_access deny all\n";
  WriteAll(dir + "/squid.conf", ReplaceAll(conf, "@DIR@", dir));
  // Its own files must be reachable by the account squid drops to when started as root:
  // the folders above may be passed through, not listed.
  ::chmod(dir.c_str(), 0777);
  if (::geteuid() == 0) {
    for (std::string up = dir; up.size() > 1;) {
      // From /tmp/a/b this visits /tmp/a and /tmp, then stops at the empty text. `dir` must be
      // absolute.
      up = up.substr(0, up.rfind('/'));
      struct stat st {};
      if (up.empty() || ::stat(up.c_str(), &st) != 0) break;
      ::chmod(up.c_str(), (st.st_mode & 07777) | S_IXOTH);
    }
  }
  // -N keeps squid in the foreground; the name given by -n differs by port, so instances can run
  // side by side.
  ok_ = daemon_.Start(
      {"/usr/sbin/squid", "-N", "-n", "kelt" + std::to_string(port), "-f", dir + "/squid.conf"},
      dir + "/squid.out", port, why_);
  if (!ok_) why_ += ReadAll(dir + "/cache.log");
}

}  // namespace kelt::testing
