#include "kelt_web_server/http/peer.h"

#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/fd.h"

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

// A row of a socket table: the socket's state, owner and inode.
struct SocketRow {
  unsigned long state = 0;
  SocketId id;
};

// The row whose addresses, as the table writes them, are `local` and `remote`. A socket in
// its closing wait is written with owner 0 and no inode: that is no socket of anyone's.
std::optional<SocketRow> FindSocketRow(std::string_view table, std::string_view local,
                                       std::string_view remote) {
  // A row: "  sl  local rem st tx:rx tr:when retrnsmt uid timeout inode ...".
  std::string needle = " ";
  needle.append(local).append(" ").append(remote).append(" ");
  for (size_t at = table.find(needle); at != std::string_view::npos;
       at = table.find(needle, at + 1)) {
    size_t end = table.find('\n', at);
    std::string_view rest = table.substr(at + needle.size(), end - at - needle.size());
    size_t pos = 0;
    std::string_view state = Field(rest, pos);
    for (int skip = 0; skip < 3; ++skip) Field(rest, pos);  // queues, timer, retransmits
    unsigned long st = 0, uid = 0, inode = 0;
    auto [st_end, st_ec] = std::from_chars(state.data(), state.data() + state.size(), st, 16);
    if (st_ec != std::errc() || st_end != state.data() + state.size() || state.empty()) continue;
    if (!Number(Field(rest, pos), uid)) continue;
    Field(rest, pos);  // timeout
    if (!Number(Field(rest, pos), inode)) continue;
    if (uid == 0 && inode == 0) continue;
    return SocketRow{st, {static_cast<uid_t>(uid), static_cast<ino_t>(inode)}};
  }
  return std::nullopt;
}

// The table is read a block at a time and searched as it comes, so that only the rows up to
// the peer's are read; a row cut at the end of a block is kept for the next one.
std::optional<SocketRow> SearchTable(const char* path, std::string_view local,
                                     std::string_view remote) {
  Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string text;
  std::optional<SocketRow> found;
  char block[16384];
  while (true) {
    ssize_t n = ::read(fd.get(), block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(block, static_cast<size_t>(n));
    const size_t whole = text.rfind('\n');
    if (whole == std::string::npos) continue;
    found = FindSocketRow(std::string_view(text).substr(0, whole + 1), local, remote);
    if (found) break;
    text.erase(0, whole + 1);
  }
  return found;
}

}  // namespace

std::optional<uid_t> FindSocketOwner(std::string_view table, std::string_view local,
                                     std::string_view remote) {
  if (auto row = FindSocketRow(table, local, remote)) return row->id.uid;
  return std::nullopt;
}

namespace {

// What the kernel's socket diagnostics said of one socket.
struct DiagAnswer {
  bool answered = false;  // false: the query was refused (no netlink here), ask the table
  std::optional<SocketId> socket;
  uint8_t state = 0;
};

// Asks the kernel for the one socket whose local end is `local` and whose remote end is
// `remote` (both of `family`; IPv4 addresses as IPv4-mapped ones for AF_INET6).
DiagAnswer QueryDiag(int family, const sockaddr_storage& local, const sockaddr_storage& remote) {
  DiagAnswer out;
  Fd owned(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!owned.valid()) return out;
  const int nl = owned.get();
  timeval wait{1, 0};  // the kernel answers at once; a stuck query must not hold a thread
  ::setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

  struct {
    nlmsghdr nh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nh.nlmsg_len = sizeof msg;
  msg.nh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nh.nlmsg_flags = NLM_F_REQUEST;
  msg.nh.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<uint8_t>(family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  auto put = [family](const sockaddr_storage& a, __be16& port, __be32* addr) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(a);
    if (a.ss_family == AF_INET6) {
      const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
      port = in6.sin6_port;
      std::memcpy(addr, &in6.sin6_addr, 16);
    } else if (family == AF_INET6) {  // ::ffff:a.b.c.d
      port = in.sin_port;
      addr[2] = htonl(0xffff);
      std::memcpy(&addr[3], &in.sin_addr, 4);
    } else {
      port = in.sin_port;
      std::memcpy(&addr[0], &in.sin_addr, 4);
    }
  };
  put(local, msg.req.id.idiag_sport, msg.req.id.idiag_src);
  put(remote, msg.req.id.idiag_dport, msg.req.id.idiag_dst);

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof msg))
    return out;
  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  do {
    n = ::recv(nl, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return out;
  auto* h = reinterpret_cast<nlmsghdr*>(buf);
  if (!NLMSG_OK(h, static_cast<unsigned>(n))) return out;
  if (h->nlmsg_type == NLMSG_ERROR) {
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return out;
    // No such socket: an answer (the peer has gone). Any other failure: diagnostics refused.
    out.answered = static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error == -ENOENT;
    return out;
  }
  if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return out;
  const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
  out.answered = true;
  // Only the very socket asked for, and a socket in its closing wait (no inode) has no owner.
  if (d->id.idiag_sport != msg.req.id.idiag_sport || d->id.idiag_dport != msg.req.id.idiag_dport ||
      std::memcmp(d->id.idiag_src, msg.req.id.idiag_src, sizeof d->id.idiag_src) != 0 ||
      std::memcmp(d->id.idiag_dst, msg.req.id.idiag_dst, sizeof d->id.idiag_dst) != 0 ||
      d->idiag_inode == 0)
    return out;
  out.socket = SocketId{static_cast<uid_t>(d->idiag_uid), static_cast<ino_t>(d->idiag_inode)};
  out.state = d->idiag_state;
  return out;
}

std::optional<uid_t> PeerUidFromTables(const sockaddr_storage& peer, const sockaddr_storage& self) {
  const bool v6 = peer.ss_family == AF_INET6;
  // The peer's socket is the one whose local end is our remote one.
  if (auto row = SearchTable(v6 ? "/proc/net/tcp6" : "/proc/net/tcp", TableAddress(peer, v6),
                             TableAddress(self, v6)))
    return row->id.uid;
  // A client may reach an IPv4 listener through an IPv6 socket (an IPv4-mapped address).
  if (v6) return std::nullopt;
  if (auto row = SearchTable("/proc/net/tcp6", TableAddress(peer, true), TableAddress(self, true)))
    return row->id.uid;
  return std::nullopt;
}

}  // namespace

std::optional<uid_t> PeerUid(int fd, PeerLookup how) {
  sockaddr_storage peer{}, self{};
  socklen_t plen = sizeof peer, slen = sizeof self;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &slen) != 0)
    return std::nullopt;
  if ((peer.ss_family != AF_INET && peer.ss_family != AF_INET6) || self.ss_family != peer.ss_family)
    return std::nullopt;
  if (how == PeerLookup::kTable) return PeerUidFromTables(peer, self);
  // The peer's socket: its local end is our remote one. An IPv4 connection may come from an
  // IPv6 socket, found under the IPv4-mapped addresses.
  DiagAnswer a = QueryDiag(peer.ss_family, peer, self);
  if (a.answered && !a.socket && peer.ss_family == AF_INET) a = QueryDiag(AF_INET6, peer, self);
  if (a.answered || how == PeerLookup::kDiag) {
    if (a.socket) return a.socket->uid;
    return std::nullopt;
  }
  return PeerUidFromTables(peer, self);
}

std::optional<SocketId> LoopbackListener(int port, PeerLookup how) {
  if (port <= 0 || port > 65535) return std::nullopt;
  sockaddr_storage local{}, none{};
  auto& in = reinterpret_cast<sockaddr_in&>(local);
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<uint16_t>(port));
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  none.ss_family = AF_INET;  // a listener's remote end: 0.0.0.0:0
  if (how != PeerLookup::kTable) {
    DiagAnswer a = QueryDiag(AF_INET, local, none);
    if (a.answered || how == PeerLookup::kDiag) {
      if (a.socket && a.state == TCP_LISTEN) return a.socket;
      return std::nullopt;
    }
  }
  auto row = SearchTable("/proc/net/tcp", TableAddress(local, false), TableAddress(none, false));
  if (row && row->state == TCP_LISTEN) return row->id;
  return std::nullopt;
}

}  // namespace kelt::kelt_web_server::http
