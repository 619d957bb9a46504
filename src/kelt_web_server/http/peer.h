// The account at the other end of an accepted loopback TCP connection. TCP carries no
// credentials, but both ends of a loopback connection are sockets of this machine: the
// peer's is the socket whose local address is the connection's remote one and whose remote
// address is ours, and the kernel knows its owner. It is asked for that one socket through
// the socket diagnostics (netlink), at the same cost however many sockets the machine holds;
// only where those are refused is the socket table read (/proc/net/tcp, or /proc/net/tcp6 for
// a client that connected through an IPv6 socket), whose length is the machine's.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

namespace kelt::kelt_web_server::http {

enum class PeerLookup {
  kAny,    // the diagnostics, or the table where they are refused
  kDiag,   // the diagnostics only (none where they are refused)
  kTable,  // the table only
};

// The owner of the peer's socket; none when it cannot be found or has no owner (a socket
// that has gone into its closing wait keeps none), and none when neither road answers.
std::optional<uid_t> PeerUid(int fd, PeerLookup how = PeerLookup::kAny);

// A socket as the kernel's tables know it.
struct SocketId {
  uid_t uid = 0;
  ino_t inode = 0;
};

// The socket that listens on 127.0.0.1:`port`, found as PeerUid finds a peer's: its owner,
// and its inode, by which a process's descriptors name it ("socket:[inode]"). None when
// nothing listens there (a listener on another address of the port does not count).
std::optional<SocketId> LoopbackListener(int port, PeerLookup how = PeerLookup::kAny);

// Finds the owner in the text of a socket table (a part of one whose rows are whole): the row
// whose addresses, as the table writes them, are `local` and `remote` ("0100007F:1F90").
std::optional<uid_t> FindSocketOwner(std::string_view table, std::string_view local,
                                     std::string_view remote);

}  // namespace kelt::kelt_web_server::http
