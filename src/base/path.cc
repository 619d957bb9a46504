/*
 * Works on the text of paths alone and never asks the file system, so a symbolic link before ".."
 * is not followed. Clean is the base: Join and Dir pass their result through it and IsWithin
 * compares two cleaned paths, while Base and Ext cut the text as given.
 */
#include "base/path.h"

#include <vector>

namespace kelt::path {

namespace {

// Whether Clean would give `p` back as it is: no empty, "." or ".." segment, no slash at the
// end but the root's. Most paths are, and are then copied without being taken apart.
bool AlreadyClean(std::string_view p) {
  if (p.empty()) return false;
  if (p == "/") return true;
  if (p.back() == '/') return false;
  for (size_t i = p[0] == '/' ? 1 : 0; i <= p.size();) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view seg = p.substr(i, j - i);
    // A leading ".." is refused too, though Clean keeps it in "../a"; such a path takes the slower
    // way to the same text.
    if (seg.empty() || seg == "." || seg == "..") return false;
    i = j + 1;
  }
  return true;
}

}  // namespace

std::string Clean(std::string_view p) {
  if (AlreadyClean(p)) return std::string(p);
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." takes back the last named segment. With none left it is dropped under the root and
      // kept otherwise: "/../a" gives "/a", "a/../../b" gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

std::string Join(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (auto e : elems) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined.append(e);
    any = true;
  }
  return any ? Clean(joined) : "";
}

std::string Dir(std::string_view p) {
  size_t i = p.rfind('/');
  if (i == std::string_view::npos) return ".";
  // The slash stays in the cut so that "/a" gives "/" and not ".".
  return Clean(p.substr(0, i + 1));
}

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t i = p.rfind('/');
  return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}

std::string Ext(std::string_view p) {
  for (size_t i = p.size(); i > 0; --i) {
    // A dot in a folder's name does not count: "a.d/b" has no extension.
    if (p[i - 1] == '/') break;
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

bool IsWithin(std::string_view root, std::string_view p) {
  std::string r = Clean(root), c = Clean(p);
  if (c == r) return true;
  if (r == "/") return IsAbs(c);
  if (r == ".") return !IsAbs(c) && c != ".." && c.rfind("../", 0) != 0;
  // The slash after the prefix keeps "/a/bc" out of "/a/b".
  return c.size() > r.size() && c.compare(0, r.size(), r) == 0 && c[r.size()] == '/';
}

}  // namespace kelt::path
