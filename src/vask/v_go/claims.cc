/*
 * Decides from the recorded packages whether an install may take a folder of the cache. Each
 * record is reduced to the folder it owns, which is compared with the one the install wants; a
 * conflict comes back as the owner's label and becomes the refusal. A second path collects other
 * packages' folders inside an install folder, so that an unpack can leave them alone. Paths are
 * cleaned before comparison, since equality here is plain string equality.
 */
#include "vask/v_go/claims.h"

#include <algorithm>

#include "base/format.h"
#include "base/path.h"
#include "vask/v_api/state.h"
#include "vask/v_go/cache.h"

namespace kelt::vask::v_go {

using v_api::VaskPackage;

namespace {

// The folder of the cache the package will own, as far as it is known before its archive is
// read (a single-version zip may still name its own spelling of the id).
std::string OwnedFolderOf(const VaskPackage& pkg, const std::string& cache) {
  if (!pkg.Dir.empty() && pkg.Dir != ".") return path::Join(cache, pkg.Dir);
  // Id "foo" at version 1.2.0 gives "foo-v1.2.0", or just "foo" with ForceClean.
  return path::Join(cache, pkg.ForceClean ? pkg.Id : Sprintf("%s-v%s", pkg.Id, pkg.Version));
}

}  // namespace

std::string Below(const std::string& folder, const std::string& inner) {
  const std::string d = path::Clean(folder), i = path::Clean(inner);
  if (d == i || !path::IsWithin(d, i)) return "";
  // Skips the separator too: "/a" and "/a/b" give "b". The root already ends in its separator, so
  // only one character is cut.
  return i.substr(d == "/" ? 1 : d.size() + 1);
}

// The layout is judged by where the install path lies, not by the record's ForceClean:
// cache/foo/bin belongs to cache/foo, while cache/tools/foo owns only itself.
std::string OwnedFolder(const VaskLocalPackage& p, const std::string& cache) {
  const std::string install = path::Clean(p.InstallPath);
  for (const std::string& own :
       {path::Join(cache, Sprintf("%s-v%s", p.Id, p.Version)), path::Join(cache, p.Id)}) {
    if (path::IsWithin(own, install)) return own;
  }
  return install;
}

std::string FolderOwnerBesides(const VaskPackage& pkg, const VaskLocalInfo& info,
                               const std::string& cache, const std::string& owned) {
  const std::string own = path::Clean(owned);
  // Any version of the id counts, so an update may reuse the folder of an older copy.
  const bool ownsIt =
      std::any_of(info.Packages.begin(), info.Packages.end(), [&](const VaskLocalPackage& p) {
        return p.Id == pkg.Id && !p.InstallPath.empty() && OwnedFolder(p, cache) == own;
      });
  for (const VaskLocalPackage& p : info.Packages) {
    if (p.Id == pkg.Id || p.InstallPath.empty()) continue;
    const std::string theirs = OwnedFolder(p, cache), install = path::Clean(p.InstallPath);
    if (theirs == path::Clean(cache)) continue;  // recorded straight into the cache
    // The record's install folder can lie deeper than the folder it owns, so both are compared.
    const bool same = own == theirs || own == install;
    // A folder around another package's is placed around it (its folder is kept, as an update
    // keeps it), unless it is the whole cache.
    const bool swallows =
        (path::IsWithin(own, install) || path::IsWithin(own, theirs)) && own == path::Clean(cache);
    // With cache/foo owned by another package, cache/foo/sub is refused only if it exists already.
    const bool over =
        (path::IsWithin(theirs, own) || path::IsWithin(install, own)) && PathExists(own);
    // An exact match is refused even when the id owns the folder too; owning it lifts only the
    // other two cases. The first conflicting record is the one named.
    if (same || (!ownsIt && (swallows || over))) return p.Id + " " + p.Version;
  }
  return "";
}

// This is an early check: a single-version placement asks FolderOwnerBesides again once the
// archive's top folder is known.
Error CheckFolderClaim(const VaskPackage& pkg, const VaskLocalInfo& info,
                       const std::string& cache) {
  const std::string owner = FolderOwnerBesides(pkg, info, cache, OwnedFolderOf(pkg, cache));
  return owner.empty() ? Error() : ClaimRefused(pkg, owner);
}

FolderOwners OthersInside(const std::string& folder, const VaskLocalInfo& info,
                          const std::string& id, const std::string& version) {
  FolderOwners out;
  const std::string f = path::Clean(folder);
  for (const auto& p : info.Packages) {
    // With a version given, other versions of the same id count as others.
    const bool own = p.Id == id && (version.empty() || p.Version == version);
    const std::string install = path::Clean(p.InstallPath);
    if (!own && !p.InstallPath.empty() && path::IsWithin(f, install))
      out.emplace_back(install, p.Id + " " + p.Version);
  }
  return out;
}

std::vector<std::string> KeptFolders(const std::string& dest, const FolderOwners& others,
                                     const v_api::DownloadOptions* sec) {
  std::vector<std::string> keep;
  for (const auto& [folder, owner] : others) {
    const std::string rel = Below(dest, folder);
    // A folder equal to dest has no relative path and is left out.
    if (rel.empty()) continue;
    keep.push_back(rel);
    v_api::Print(sec, Sprintf("Kept %s, the folder of %s, as it is\n", folder, owner));
  }
  return keep;
}

Error ClaimRefused(const VaskPackage& pkg, const std::string& owner) {
  if (!pkg.Dir.empty() && pkg.Dir != ".")
    return Errorf("archive Package %s, version %s, dir %q would write into the folder of %s",
                  pkg.Id, pkg.Version, pkg.Dir, owner);
  return Errorf("archive Package %q, version %s would write into the folder of %s", pkg.Id,
                pkg.Version, owner);
}

}  // namespace kelt::vask::v_go
