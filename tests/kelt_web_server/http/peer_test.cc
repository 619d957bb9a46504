// The account at the other end of a loopback connection: real connections of this process,
// and rows of the socket table as the kernel writes them.
#include "kelt_web_server/http/peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "kelt_web_server/http/server.h"

namespace kelt::testing::web {
namespace {

namespace http = kelt::kelt_web_server::http;

// Connects to the listener through a socket of `family` (AF_INET6: the IPv4-mapped address)
// and returns what the listener's side of the connection finds.
std::optional<uid_t> PeerOfConnection(int family, http::PeerLookup how = http::PeerLookup::kAny) {
  auto [listener, port, err] = http::Listen("127.0.0.1", 0);
  EXPECT_FALSE(err) << err.Message();
  int client = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(client, 0);
  int rc = -1;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr);
    rc = ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  EXPECT_EQ(rc, 0);
  int served = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_GE(served, 0);
  auto uid = http::PeerUid(served, how);
  ::close(served);
  ::close(client);
  ::close(listener);
  return uid;
}

// Both roads find the peer: the kernel's answer for the one socket, and the table.
TEST(Peer, AConnectionOfThisProcessIsItsOwn) {
  for (auto how : {http::PeerLookup::kAny, http::PeerLookup::kDiag, http::PeerLookup::kTable}) {
    SCOPED_TRACE(static_cast<int>(how));
    EXPECT_EQ(PeerOfConnection(AF_INET, how), ::geteuid());
    if (int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0); probe >= 0) {
      ::close(probe);
      EXPECT_EQ(PeerOfConnection(AF_INET6, how), ::geteuid()) << "through an IPv6 socket";
    }
  }
}

// Both roads find a listener of this process, as its descriptor knows it, and only while it
// listens.
TEST(Peer, ALoopbackListenerIsFoundWithItsOwnerAndInode) {
  for (auto how : {http::PeerLookup::kAny, http::PeerLookup::kDiag, http::PeerLookup::kTable}) {
    SCOPED_TRACE(static_cast<int>(how));
    auto [listener, port, err] = http::Listen("127.0.0.1", 0);
    ASSERT_FALSE(err) << err.Message();
    struct stat st {};
    ASSERT_EQ(::fstat(listener, &st), 0);
    auto found = http::LoopbackListener(port, how);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->uid, ::geteuid());
    EXPECT_EQ(found->inode, st.st_ino);
    ::close(listener);
    EXPECT_FALSE(http::LoopbackListener(port, how)) << "a closed listener";
  }
}

TEST(Peer, TheRowOfThePeersSocketNamesTheOwner) {
  // A listener on port 0xCB20, the connection's server side (root's), the client side of
  // user 1000, and a client socket in its closing wait, which the kernel writes with owner 0
  // and no inode.
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:CB20 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        "
      "0 4101 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0100007F:CB20 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        "
      "0 4102 1 0000000000000000 20 4 30 10 -1\n"
      "   2: 0100007F:D431 0100007F:CB20 01 00000000:00000000 00:00000000 00000000  1000        "
      "0 4103 1 0000000000000000 20 4 29 10 -1\n"
      "   3: 0100007F:D432 0100007F:CB20 06 00000000:00000000 03:000016F2 00000000     0        "
      "0 0 3 0000000000000000\n";
  struct Case {
    const char* name;
    const char* local;
    std::optional<uid_t> owner;
  };
  const Case cases[] = {
      {"a client of user 1000", "0100007F:D431", 1000},
      {"a client in its closing wait", "0100007F:D432", std::nullopt},
      {"no such client", "0100007F:D433", std::nullopt},
      {"a port that is a prefix of another", "0100007F:D43", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(http::FindSocketOwner(table, c.local, "0100007F:CB20"), c.owner);
  }
}

}  // namespace
}  // namespace kelt::testing::web
