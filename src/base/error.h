// Error values: empty on success, otherwise a message with optional wrapped causes.
//
// Wrapping keeps identity: an error made with Wrap or Join still answers Is() for any
// sentinel among its causes, so a cancel deep inside a download is still "cancelled" at
// the top.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kelt {

class [[nodiscard]] Error {
 public:
  Error() = default;  // success

  // A new error with its own identity.
  static Error New(std::string message);
  // An error whose text is `message` (usually the context phrase with the cause's text
  // already in it, as Go's "%w" would print it) and which wraps `cause`.
  static Error Wrap(std::string message, const Error& cause);
  // Go's errors.Join: the texts of the non-empty errors, one per line; empty when all are.
  static Error Join(const std::vector<Error>& errors);
  static Error Join(const Error& a, const Error& b) { return Join(std::vector<Error>{a, b}); }

  bool ok() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }  // true when this is an error

  // The whole text; "" on success.
  const std::string& Message() const;
  // True when this error or any error it wraps is `target` (same identity).
  bool Is(const Error& target) const;
  // The directly wrapped errors.
  std::vector<Error> Causes() const;

  bool SameIdentity(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::vector<std::shared_ptr<const Node>> causes;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// The error every cancelled operation returns (its text is "cancelled").
const Error& ErrCancelled();
// Sentinel wrapped by every "no such file or directory" failure.
const Error& ErrNotExist();
// Sentinel wrapped by every "file exists" failure.
const Error& ErrExist();

// An operating-system failure in Go's form "<op> <path>: <strerror>"; wraps ErrNotExist
// for ENOENT and ErrExist for EEXIST.
Error PathError(std::string_view op, std::string_view path, int errnum);
// The failure of a lock on `path`. Where its file system gives no locks (ENOLCK, EOPNOTSUPP,
// and the EBADF of an NFS client that locks only files open for writing) it says so in one
// sentence; any other failure reads as PathError("flock", ...).
Error LockError(std::string_view path, int errnum);
// The system text of an errno value, as Go prints it ("no such file or directory").
std::string ErrnoText(int errnum);

// A failure after which the process cannot go on (the tool folder cannot be had). It is
// thrown, never returned as a value; the program's top level reports it as a crash, and
// RunAsync hands it on to the task that waits for the result.
class FatalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline bool IsNotExist(const Error& e) { return e.Is(ErrNotExist()); }
inline bool IsCancelled(const Error& e) { return e.Is(ErrCancelled()); }

}  // namespace kelt
