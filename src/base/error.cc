/*
 * Builds error values as a graph of immutable, shared nodes. An empty node pointer is success;
 * otherwise the node's address is the error's identity, so copies of an Error stay equal while two
 * New calls with one text differ. Wrap and Join make new nodes that point at existing ones, and Is
 * walks those links to find a sentinel. The errno helpers at the end use this to tie system
 * failures to the sentinels.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace kelt {

namespace {
const std::string kEmpty;
}

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), {}}));
}

Error Error::Wrap(std::string message, const Error& cause) {
  Node n{std::move(message), {}};
  // A success as cause adds no link, yet the result is still an error.
  if (cause.node_) n.causes.push_back(cause.node_);
  return Error(std::make_shared<const Node>(std::move(n)));
}

Error Error::Join(const std::vector<Error>& errors) {
  Node n;
  for (const auto& e : errors) {
    if (!e.node_) continue;
    if (!n.causes.empty()) n.message += '\n';
    n.message += e.node_->message;
    n.causes.push_back(e.node_);
  }
  // Tests the causes and not the text, since an error may have an empty message.
  if (n.causes.empty()) return Error();
  return Error(std::make_shared<const Node>(std::move(n)));
}

const std::string& Error::Message() const { return node_ ? node_->message : kEmpty; }

bool Error::Is(const Error& target) const {
  // Success matches only success.
  if (!target.node_) return !node_;
  std::vector<const Node*> stack;
  if (node_) stack.push_back(node_.get());
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    if (n == target.node_.get()) return true;
    // A node can only link to nodes made before it, so there are no cycles and the walk ends.
    for (const auto& c : n->causes) stack.push_back(c.get());
  }
  return false;
}

std::vector<Error> Error::Causes() const {
  std::vector<Error> out;
  if (node_)
    for (const auto& c : node_->causes) out.push_back(Error(c));
  return out;
}

// Sentinels are never destroyed: a thread still running at exit (the logger) may wrap them.
const Error& ErrCancelled() {
  static const Error& e = *new Error(Error::New("cancelled"));
  return e;
}

const Error& ErrNotExist() {
  static const Error& e = *new Error(Error::New("file does not exist"));
  return e;
}

const Error& ErrExist() {
  static const Error& e = *new Error(Error::New("file already exists"));
  return e;
}

std::string ErrnoText(int errnum) {
  char buf[256];
  // This is the GNU form, whose result may point elsewhere than buf; the string copies it.
  std::string s = strerror_r(errnum, buf, sizeof buf);
  // Go prints the lower-case C library texts.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Error PathError(std::string_view op, std::string_view path, int errnum) {
  std::string msg;
  msg.append(op).append(" ").append(path).append(": ").append(ErrnoText(errnum));
  if (errnum == ENOENT) return Error::Wrap(std::move(msg), ErrNotExist());
  if (errnum == EEXIST) return Error::Wrap(std::move(msg), ErrExist());
  return Error::New(std::move(msg));
}

Error LockError(std::string_view path, int errnum) {
  Error cause = PathError("flock", path, errnum);
  if (errnum != ENOLCK && errnum != EOPNOTSUPP && errnum != ENOSYS && errnum != EINVAL &&
      errnum != EBADF)
    return cause;
  std::string msg = "the file system of ";
  msg.append(path).append(" refused to lock it (").append(cause.Message());
  msg.append("); nothing is done without that lock: mount it with locks, or keep ~/.varnel on ");
  msg.append("a local disk (see \"Where the home folder may be\" in kelt's README)");
  // Made with New: the cause lives on only as text, so Causes() is empty.
  return Error::New(std::move(msg));
}

}  // namespace kelt
