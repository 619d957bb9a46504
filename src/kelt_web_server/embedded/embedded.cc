/*
 * Answers lookups in the built-in files by binary search over one table, which is sorted on the
 * first call and shared unchanged afterwards. Both lookups depend on that order.
 */
#include "kelt_web_server/embedded/embedded.h"

#include <algorithm>

namespace kelt::kelt_web_server::embedded {

const std::vector<File>& Files() {
  static const std::vector<File> files = [] {
    auto t = internal::MakeTable();
    std::sort(t.begin(), t.end(), [](const File& a, const File& b) { return a.path < b.path; });
    return t;
  }();
  return files;
}

const File* Find(std::string_view path) {
  const auto& files = Files();
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const File& f, std::string_view p) { return f.path < p; });
  // Points into the static table, so the caller neither frees it nor copies it.
  if (it != files.end() && it->path == path) return &*it;
  return nullptr;
}

bool IsDir(std::string_view path) {
  if (path.empty()) return false;
  // With the slash, "public" cannot match "publicity.txt". Paths below a folder sort together, so
  // testing the first one not less than "public/" is enough.
  std::string prefix(path);
  prefix += '/';
  const auto& files = Files();
  auto it = std::lower_bound(files.begin(), files.end(), std::string_view(prefix),
                             [](const File& f, std::string_view p) { return f.path < p; });
  return it != files.end() && it->path.substr(0, prefix.size()) == prefix;
}

}  // namespace kelt::kelt_web_server::embedded
