// The account at the other end of an accepted loopback TCP connection. TCP carries no
// credentials, but both ends of a loopback connection are sockets of this machine: the
// peer's is the row of the kernel's socket table (/proc/net/tcp, or /proc/net/tcp6 for a
// client that connected through an IPv6 socket) whose local address is the connection's
// remote one and whose remote address is ours, and that row names its owner.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

namespace kelt::kelt_web_server::http {

// The owner of the peer's socket; none when its row cannot be found or names no owner (a
// socket that has gone into its closing wait keeps no owner).
std::optional<uid_t> PeerUid(int fd);

// Finds the owner in the text of a socket table (a part of one whose rows are whole): the row
// whose addresses, as the table writes them, are `local` and `remote` ("0100007F:1F90").
std::optional<uid_t> FindSocketOwner(std::string_view table, std::string_view local,
                                     std::string_view remote);

}  // namespace kelt::kelt_web_server::http
