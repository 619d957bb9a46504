#include "kelt_web_server/http/peer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

namespace kelt::kelt_web_server::http {

namespace {

// An address as the socket tables write it: each 32-bit word of the address as the machine
// holds it, in upper-case hex, then ":" and the port.
std::string TableAddress(const sockaddr_storage& a, bool as_v6) {
  uint32_t words[4] = {};
  int n = 1;
  uint16_t port = 0;
  if (a.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(a);
    port = ntohs(in.sin_port);
    if (as_v6) {  // the IPv4-mapped form ::ffff:a.b.c.d
      const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      std::memcpy(words, mapped, sizeof mapped);
      std::memcpy(&words[3], &in.sin_addr, 4);
      n = 4;
    } else {
      std::memcpy(&words[0], &in.sin_addr, 4);
    }
  } else {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
    port = ntohs(in6.sin6_port);
    std::memcpy(words, &in6.sin6_addr, 16);
    n = 4;
  }
  char buf[48];
  int len = 0;
  for (int i = 0; i < n; ++i)
    len += std::snprintf(buf + len, sizeof buf - static_cast<size_t>(len), "%08X", words[i]);
  std::snprintf(buf + len, sizeof buf - static_cast<size_t>(len), ":%04X", port);
  return buf;
}

// The next blank-separated field of `line` from `pos` on.
std::string_view Field(std::string_view line, size_t& pos) {
  while (pos < line.size() && line[pos] == ' ') ++pos;
  size_t start = pos;
  while (pos < line.size() && line[pos] != ' ') ++pos;
  return line.substr(start, pos - start);
}

bool Number(std::string_view text, unsigned long& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// The table is read a block at a time and searched as it comes, so that only the rows up to
// the peer's are read; a row cut at the end of a block is kept for the next one.
std::optional<uid_t> SearchTable(const char* path, std::string_view local,
                                 std::string_view remote) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  std::optional<uid_t> found;
  char block[16384];
  while (true) {
    ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(block, static_cast<size_t>(n));
    const size_t whole = text.rfind('\n');
    if (whole == std::string::npos) continue;
    found = FindSocketOwner(std::string_view(text).substr(0, whole + 1), local, remote);
    if (found) break;
    text.erase(0, whole + 1);
  }
  ::close(fd);
  return found;
}

}  // namespace

std::optional<uid_t> FindSocketOwner(std::string_view table, std::string_view local,
                                     std::string_view remote) {
  // A row: "  sl  local rem st tx:rx tr:when retrnsmt uid timeout inode ...".
  std::string needle = " ";
  needle.append(local).append(" ").append(remote).append(" ");
  for (size_t at = table.find(needle); at != std::string_view::npos;
       at = table.find(needle, at + 1)) {
    size_t end = table.find('\n', at);
    std::string_view rest = table.substr(at + needle.size(), end - at - needle.size());
    size_t pos = 0;
    for (int skip = 0; skip < 4; ++skip) Field(rest, pos);  // st, queues, timer, retransmits
    unsigned long uid = 0, inode = 0;
    if (!Number(Field(rest, pos), uid)) continue;
    Field(rest, pos);  // timeout
    if (!Number(Field(rest, pos), inode)) continue;
    // A socket in its closing wait is written with owner 0 and no inode: that is no owner.
    if (uid == 0 && inode == 0) continue;
    return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

std::optional<uid_t> PeerUid(int fd) {
  sockaddr_storage peer{}, self{};
  socklen_t plen = sizeof peer, slen = sizeof self;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &slen) != 0)
    return std::nullopt;
  if ((peer.ss_family != AF_INET && peer.ss_family != AF_INET6) || self.ss_family != peer.ss_family)
    return std::nullopt;
  const bool v6 = peer.ss_family == AF_INET6;
  // The peer's socket is the one whose local end is our remote one.
  if (auto uid = SearchTable(v6 ? "/proc/net/tcp6" : "/proc/net/tcp", TableAddress(peer, v6),
                             TableAddress(self, v6)))
    return uid;
  // A client may reach an IPv4 listener through an IPv6 socket (an IPv4-mapped address).
  if (!v6) return SearchTable("/proc/net/tcp6", TableAddress(peer, true), TableAddress(self, true));
  return std::nullopt;
}

}  // namespace kelt::kelt_web_server::http
