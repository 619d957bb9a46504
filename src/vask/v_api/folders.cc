/*
 * Locates the tool's folders under the user's home and creates them on first use. The cache folder
 * builds on the root folder, whose failures are thrown as UnrecoverableError, while the helpers
 * return an Error.
 */
#include "vask/v_api/folders.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/fs.h"
#include "base/path.h"

namespace kelt::vask::v_api {

std::string VarnelDirectory() {
  auto [home, err] = fs::HomeDir();
  if (err) throw UnrecoverableError("Could not locate user home directory.");
  std::string dir = path::Join(home, ".varnel");
  if (Error e = EnsureDirectory(dir)) {
    throw UnrecoverableError("Could not create varnel root directory: " + e.Message());
  }
  return dir;
}

std::string DownloadCacheDirectory() {
  // The results of the next two steps are dropped, so the path is returned even if they fail.
  std::string dir = path::Join(VarnelDirectory(), "kelt/installs/archive");
  (void)EnsureDirectory(dir);
  (void)WriteApackLinkIfMissing(dir);
  return dir;
}

Error WriteApackLinkIfMissing(const std::string& folder) {
  std::string file = path::Join(folder, kApackLinkFile);
  if (PathExists(file)) return Error();
  // Create-only: a file that appeared since the check (another process, the user) stays.
  Error err = fs::WriteNewFile(file, kApackLinkJson, 0666);
  if (err.Is(ErrExist())) return Error();
  return err;
}

Error EnsureDirectory(const std::string& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) return Error();
  // Saved at once, before another call can change errno. Only a missing path is created; other
  // failures, such as denied access, are returned.
  int e = errno;
  if (e == ENOENT) return fs::MkdirAll(p, 0777);
  return PathError("stat", p, e);
}

bool PathExists(const std::string& p) { return fs::PathExists(p); }

}  // namespace kelt::vask::v_api
