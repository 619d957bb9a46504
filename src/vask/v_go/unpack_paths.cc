/*
 * Walks archive paths against the real file system one element at a time, so a link on the way is
 * judged by where it leads and not by its spelling. mkdirWithin creates folders as it goes, while
 * linkTargetWithin only predicts where a link would end and changes nothing. Both rely on the
 * caller passing folders already resolved, and nothing is cached, so an answer describes the disk
 * at the moment of the call.
 */
#include "vask/v_go/unpack_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>

#include "base/format.h"
#include "base/path.h"
#include "vask/v_go/unpack.h"

namespace kelt::vask::v_go {

namespace {

// Elements of a "/"-separated path, empty ones included (callers skip them).
std::deque<std::string> Split(const std::string& p) {
  std::deque<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t end = p.find('/', start);
    out.push_back(p.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

std::string Child(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// readlink adds no terminator and does not report a cut, so a target that fills the whole buffer
// counts as truncated and fails.
bool ReadLink(const std::string& p, std::string* target) {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
  if (n < 0 || static_cast<size_t>(n) >= buf.size()) return false;
  buf.resize(n);
  *target = std::move(buf);
  return true;
}

}  // namespace

std::string realPathOr(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) return path::Clean(p);
  std::string out = r;
  std::free(r);
  return out;
}

// Only `cache` is resolved here; `real_dest` must already have come through realPathOr or equal
// folders can compare as different.
bool isArchiveCache(const std::string& real_dest, const std::string& cache) {
  return !cache.empty() && realPathOr(cache) == real_dest;
}

std::pair<std::string, Error> mkdirWithin(const std::string& root, const std::string& shown_root,
                                          const std::string& rel, mode_t mode, bool* escaped) {
  // `cur` is the real path and `shown` the one for messages; they part at a link. With "a" linking
  // to "b", "a/c" creates root/b/c while errors name shown_root/a/c.
  std::string cur = root, shown = shown_root;
  for (const std::string& comp : Split(rel)) {
    if (comp.empty() || comp == ".") continue;
    if (comp == "..") {  // callers pass cleaned paths below the root; never climb
      *escaped = true;
      return {"", Error()};
    }
    std::string next = Child(cur, comp);
    shown = Child(shown, comp);
    if (::mkdir(next.c_str(), mode) == 0) {
      cur = std::move(next);
      continue;
    }
    // Saved first, since the lstat below may overwrite errno.
    int err = errno;
    struct stat st;
    if (err != EEXIST || ::lstat(next.c_str(), &st) != 0)
      return {"", PathError("mkdir", shown, err)};
    if (S_ISDIR(st.st_mode)) {
      cur = std::move(next);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) return {"", PathError("mkdir", shown, ENOTDIR)};
    char* r = ::realpath(next.c_str(), nullptr);
    if (!r) return {"", PathError("mkdir", shown, EEXIST)};  // a dangling link
    std::string resolved = r;
    std::free(r);
    if (!path::IsWithin(root, resolved)) {
      *escaped = true;
      return {"", Error()};
    }
    if (::stat(resolved.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return {"", PathError("mkdir", shown, ENOTDIR)};
    // Going on from the resolved path keeps `cur` free of links, so the next element is again the
    // only one to examine.
    cur = std::move(resolved);
  }
  return {cur, Error()};
}

bool linkTargetWithin(const std::string& root, const std::string& parent,
                      const std::string& target) {
  if (path::IsAbs(target) || target.find('\0') != std::string::npos) return false;
  // Only the end point is compared with `root`. From parent /s/a with root /s, "../b" ends at /s/b
  // and passes; "../../x" ends at /x and is refused.
  std::string cur = parent;
  std::deque<std::string> pending = Split(target);
  int hops = 0;
  bool missing = false;
  while (!pending.empty()) {
    std::string c = std::move(pending.front());
    pending.pop_front();
    if (c.empty() || c == ".") continue;
    struct stat st;
    if (c == "..") {
      // Above a missing element the path is real again once it reaches an existing folder.
      cur = path::Dir(cur);
      if (missing) missing = ::lstat(cur.c_str(), &st) != 0;
      continue;
    }
    std::string next = Child(cur, c);
    // Once an element is missing nothing below it can exist, so lstat is skipped, and `st` is then
    // not read.
    if (!missing && ::lstat(next.c_str(), &st) != 0) missing = true;
    if (!missing && S_ISLNK(st.st_mode)) {
      std::string t;
      // The limit ends link cycles: the 41st link followed refuses the target.
      if (++hops > 40 || !ReadLink(next, &t)) return false;
      std::deque<std::string> more = Split(t);
      // The link's own elements go ahead of those still pending. `cur` stays at the folder holding
      // the link, from which a relative target counts.
      pending.insert(pending.begin(), more.begin(), more.end());
      if (path::IsAbs(t)) cur = "/";
      continue;
    }
    cur = std::move(next);
  }
  return path::IsWithin(root, cur);
}

std::string LinkRefusal(const std::string& target) {
  if (path::IsAbs(target))
    return Sprintf("illegal file path: symbolic link to the absolute path %q", target);
  return Sprintf("illegal file path: symbolic link to %q, which leads out of the folder", target);
}

bool isMacMetadata(const std::string& name,
                   const std::function<bool(const std::string&)>& present) {
  if (name == "__MACOSX" || name == ".DS_Store") return true;
  // The size test keeps a bare "._" from asking `present` about an empty name.
  return name.size() > 2 && name.starts_with("._") && present(name.substr(2));
}

}  // namespace kelt::vask::v_go
