// The peer gate: whose an accepted connection is, asked on the gate threads, each connection on
// a strand of its own that owns its socket until it is handed to its thread or refused and
// closed (Server::Admit, in gate.cc). A connection of another account (root aside), or one
// whose account cannot be told, is answered 403 at once without its request being read; one
// of the owner's that gets no thread is answered 503. At most kMaxRefusals refusals are open
// at a time, each for at most kRefusalLinger; past that a refused connection is closed without
// a reply, so another account cannot hold the owner's threads, descriptors or memory.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>

namespace kelt::kelt_web_server::http {

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

inline constexpr int kMaxRefusals = 256;
// The longest a refused connection is kept for the client's request to arrive and be dropped.
inline constexpr std::chrono::milliseconds kRefusalLinger{100};

// The open refusals of one server. It must outlive the strands whose handlers hold them.
class Refusals {
 public:
  // Answers the connection `fd` (taken over) `status` and closes it on `strand`: the reply
  // goes out at once and the sending side is shut; what the client sends is read and dropped
  // until it ends or the linger is over, so that the close does not reset the connection (and
  // the reply with it) while the request is still unread.
  void Refuse(int fd, int status, const Strand& strand);

 private:
  std::atomic<int> open_{0};
};

}  // namespace kelt::kelt_web_server::http
