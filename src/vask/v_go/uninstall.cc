#include "vask/v_go/uninstall.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "base/format.h"
#include "base/fs.h"
#include "base/path.h"
#include "vask/v_go/cache.h"
#include "vask/v_go/unpack_paths.h"

namespace kelt::vask::v_go {

namespace {

// Removes `p` (with everything below it when `all`) when its real parent folder lies inside
// the cache; a link is removed itself, never what it points to. A missing path is no error.
Error RemoveInCache(const std::string& p, const std::string& cache, bool all = true) {
  const std::string clean = path::Clean(p);
  const std::string base = path::Base(clean);
  if (base == "." || base == ".." || base == "/" || !path::IsAbs(clean))
    return Errorf("refusing to remove %s: outside the archive cache %s", p, cache);
  const std::string parent = realPathOr(path::Dir(clean));
  struct stat st;
  if (::lstat(parent.c_str(), &st) != 0) return Error();  // nothing there to remove
  if (!path::IsWithin(realPathOr(cache), parent))
    return Errorf("refusing to remove %s: outside the archive cache %s", p, cache);
  const std::string target = path::Join(parent, base);
  if (::lstat(target.c_str(), &st) != 0) return Error();
  if (all) return removeAllGuarded(target, cache);
  if (std::remove(target.c_str()) != 0) return PathError("remove", p, errno);
  return Error();
}

// The record's own content inside a folder it shares: InstallPath/Content and the
// ContentArray entries, each strictly below its root.
void RemoveOwnContent(const VaskLocalPackage& rec, const std::string& cache,
                      std::vector<Error>& errs) {
  auto remove = [&](const std::string& p, const std::string& root) {
    if (!path::IsWithin(root, p) || path::Clean(p) == path::Clean(root)) {
      errs.push_back(Errorf("refusing to remove %s: outside %s", p, root));
      return;
    }
    if (Error e = RemoveInCache(p, cache)) errs.push_back(e);
  };
  if (!rec.Content.empty()) remove(path::Join(rec.InstallPath, rec.Content), rec.InstallPath);
  for (const auto& entry : rec.ContentArray) {
    remove(path::IsAbs(entry) ? entry : path::Join(rec.InstallPath, entry), cache);
  }
}

Error JoinSemicolon(const std::vector<Error>& errs) {
  std::string format;
  std::vector<FmtArg> args;
  for (const auto& e : errs) {
    if (!format.empty()) format += "; ";
    format += "%w";
    args.push_back(MakeFmtArg(e));
  }
  return VErrorf(format, args);
}

}  // namespace

std::pair<std::optional<VaskLocalPackage>, Error> removePackageWithLocalInfo(
    const std::string& id, const std::string& version, VaskLocalInfo& localInfo,
    const std::vector<std::string>& tags) {
  auto found = findLocalPackageInInfo(id, version, localInfo, tags);
  if (!found) return {std::nullopt, Errorf("package %v could not be found", id)};
  const VaskLocalPackage rec = *found;
  const std::string cache = path::Clean(GetDownloadCacheDirectory());

  bool shared = false;
  for (const auto& p : localInfo.Packages) {
    if (p.Id != rec.Id && p.InstallPath == rec.InstallPath) shared = true;
  }

  std::vector<Error> errs;
  if (!rec.DownloadFile.empty()) {
    if (Error e = RemoveInCache(rec.DownloadFile, cache, false)) errs.push_back(e);
  }

  const std::string install = path::Clean(rec.InstallPath);
  std::string folder = install;
  if (path::IsWithin(cache, install) && install != cache) {
    // The cache's direct child: a side-by-side copy goes with its version folder.
    std::string rel = install.substr(cache == "/" ? 1 : cache.size() + 1);
    folder = path::Join(cache, rel.substr(0, rel.find('/')));
    if (holdsOtherInstall(folder, localInfo, rec.Id, rec.Version)) folder = install;
  }
  if (!shared && !rec.InstallPath.empty() &&
      holdsOtherInstall(folder, localInfo, rec.Id, rec.Version))
    shared = true;

  if (shared) {
    RemoveOwnContent(rec, cache, errs);
  } else if (install != cache && !rec.InstallPath.empty()) {
    // A record installed straight into the cache keeps the cache: only its archive goes.
    if (Error e = RemoveInCache(folder, cache)) errs.push_back(e);
  }

  // Under the lock, from the file as it is by then.
  localInfo.RemoveVersionedPackage(rec.Id, rec.Version);
  auto [written, werr] = UpdateLocalInfo(
      [&](VaskLocalInfo& info) { info.RemoveVersionedPackage(rec.Id, rec.Version); });
  if (werr) errs.push_back(werr);
  if (!errs.empty()) return {std::nullopt, JoinSemicolon(errs)};
  return {rec, Error()};
}

std::pair<std::optional<VaskLocalPackage>, Error> RemoveVersionedPackage(
    const std::string& id, const std::string& version, const std::vector<std::string>& tags) {
  auto [info, err] = ReadLocalInfo();
  if (err) return {std::nullopt, Errorf("cannot remove package %s %s: %v", id, version, err)};
  return removePackageWithLocalInfo(id, version, info, tags);
}

std::pair<std::optional<VaskLocalPackage>, Error> UninstallPackage(const std::string& pkgId,
                                                                   const std::string& version,
                                                                   bool includeDeps, bool force) {
  if (includeDeps || !force) {
    return {std::nullopt,
            Errorf("non-forced package removal or total dependency uninstallation are currently "
                   "not supported. Cannot uninstall %s %s under these conditions",
                   pkgId, version)};
  }
  auto [rec, err] = RemoveVersionedPackage(pkgId, version, {});
  if (err) return {std::nullopt, Errorf("could not uninstall %s %s: %v", pkgId, version, err)};
  return {rec, Error()};
}

}  // namespace kelt::vask::v_go
