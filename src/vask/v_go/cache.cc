/*
 * Guards recursive deletion: the target is compared, as written and with links resolved, against
 * the folders that must survive, and only then removed.
 */
#include "vask/v_go/cache.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "base/format.h"
#include "base/fs.h"
#include "base/path.h"

namespace kelt::vask::v_go {

namespace {

std::string Absolute(const std::string& p) {
  if (path::IsAbs(p)) return path::Clean(p);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return path::Clean(p);
  return path::Join(buf, p);
}

// A path that cannot be resolved, such as a missing one, comes back unchanged.
std::string RealOr(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) return p;
  std::string out = r;
  std::free(r);
  return out;
}

}  // namespace

Error checkRemovable(const std::string& target, const std::string& cache) {
  if (target.empty()) return Error::New("refusing to remove an empty path");
  std::vector<std::string> kept{"/", Absolute(cache)};
  // Without a known home folder, only "/" and the cache are protected.
  if (auto [home, err] = fs::HomeDir(); !err) {
    kept.push_back(Absolute(home));
    kept.push_back(path::Join(Absolute(home), ".varnel"));
  }
  // The count is taken first because the loop appends to the list it reads; "/" at index 0 needs
  // no resolving.
  for (size_t i = 1, n = kept.size(); i < n; ++i) kept.push_back(RealOr(kept[i]));
  const std::string abs = Absolute(target);
  const std::string real = RealOr(abs);
  for (const auto& k : kept) {
    // Holding a kept folder is enough: with home /home/u, the target /home is refused.
    if (path::IsWithin(abs, k) || path::IsWithin(real, k))
      return Errorf("refusing to remove %s: it holds %s", target, k);
  }
  return Error();
}

Error removeAllGuarded(const std::string& target, const std::string& cache) {
  if (Error e = checkRemovable(target, cache)) return e;
  const std::string abs = Absolute(target);
  std::error_code ec;
  // Deletes a link itself without following it, and a missing path sets no error.
  std::filesystem::remove_all(abs, ec);
  if (ec) return PathError("unlinkat", target, ec.value());
  return Error();
}

}  // namespace kelt::vask::v_go
