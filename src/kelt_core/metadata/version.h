// Version texts and closest-version searches.
//
// Two families: PkgSemVer (installed packages, recipes, dependency resolution: semantic
// versions, four-part versions as a pre-release, p2 versions cut to three numbers, tilde
// versions as their lower bound), and the catalogue search SearchManifestClosestPackage,
// which trims, reads neither p2 nor tilde versions, and has tilde bounds of its own. Each
// search states its own tie-break. Everything here is a pure function of its arguments.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/semver.h"
#include "kelt_core/metadata/package.h"

namespace kelt::kelt_core::metadata {

using SemVer = semver::Version;

// Lower bound and exclusive upper bound of a tilde version.
struct VersionBounds {
  SemVer min;
  SemVer max;
};

// --- the recipe-side family -------------------------------------------------------------

std::pair<SemVer, Error> PkgSemVer(std::string_view version, std::string_view installer_type);
std::pair<VersionBounds, Error> semVersFromTilda(std::string_view version);
// The first three numbers of a p2 version.
std::pair<SemVer, Error> semVerWithoutQualifier(std::string_view version);
// 1.2.3.4 -> 1.2.3-4, 1-rc1 -> 1.0.0-rc1, 1.2 -> 1.2.0; "" when the text does not fit.
std::string ProcessVarnelVersion(std::string_view version);

// A dependency's tilde range "~M", "~M.m" or "~M.m.p": the versions of major M (and of minor m
// when the range names it) from M.m.p up, missing numbers read as 0. The dependency graph and
// the archive engine's member look-up read ranges this one way.
struct TildeRange {
  SemVer low;
  bool minorNamed = false;
  bool Admits(const SemVer& v) const;
};
// No range and no error: the text does not have that form. An error: its lower bound does not
// parse.
std::pair<std::optional<TildeRange>, Error> ParseTildeRange(std::string_view version);
// Whether an installed version meets a requested one: any version for "" or "~", the same
// text, or, for a tilde range, a version (read for its installer type) inside the range.
bool VersionMeets(std::string_view installed, std::string_view installer_type,
                  std::string_view requested);

// The latest of installed records of one id, by their versions read for each record's
// installer type (the later of equal versions). A record whose version does not read cannot
// be ranked: it comes back in `unranked`. When no version reads, a single record is the
// latest by itself, and of several none is.
struct LatestRecord {
  const LocalPackage* latest = nullptr;
  std::vector<const LocalPackage*> unranked;
};
LatestRecord LatestInstalled(const std::vector<const LocalPackage*>& records);

// --- the catalogue family ---------------------------------------------------------------

std::pair<SemVer, Error> keltParseComparableSemVer(std::string_view version);
std::string keltVarnelToSemVerString(std::string_view version);
// Bounds of the text after a "~" (numbers only).
std::pair<VersionBounds, Error> keltTildeNumericBounds(std::string_view base);
// -1, 0 or +1 for versions that are not all semantic: numeric segments by value, text above
// numbers, a release above its pre-releases.
int keltExtendedCompare(std::string_view a, std::string_view b);
// The newest of a non-empty list; the earliest of equal versions.
const Package& keltPickNewest(const std::vector<Package>& pkgs);
// The greatest version not above `requested`; the earliest of equal versions.
std::pair<Package, Error> keltPickClosestNotExceeding(const std::vector<Package>& pkgs,
                                                      std::string_view requested,
                                                      std::string_view id);

// The catalogue search. The result is a copy; on error it is an empty package.
std::pair<Package, Error> SearchManifestClosestPackage(const std::vector<Package>& manifest,
                                                       std::string_view id,
                                                       std::string_view version, bool closest);
// Every package with the id that is installable on this platform.
std::pair<std::vector<Package>, Error> SearchManifestPackages(const std::vector<Package>& manifest,
                                                              std::string_view id);
// The installer type (engine name) of the package.
std::pair<std::string, Error> SearchManifestEngine(const std::vector<Package>& manifest,
                                                   std::string_view id, std::string_view version);
// The installed package with the id (and version, when given): an element of `pkgs`.
std::pair<LocalPackage*, Error> SearchLocalPackage(std::vector<LocalPackage>& pkgs,
                                                   std::string_view id, std::string_view version);
// SearchManifestClosestPackage over dependencies; the result is a copy.
std::pair<Dependency, Error> SearchDependenciesClosestPackage(const std::vector<Dependency>& deps,
                                                              std::string_view id,
                                                              std::string_view version,
                                                              bool closest);

// The dependency of the engine with the id that best fits the version: an element of the
// map's own list, or nullptr (logged as an error when the engine has such ids but none fits).
Dependency* FindDependency(EnginesDepsMap& m, std::string_view id, std::string_view version,
                           std::string_view engine);

// Whether `candidate` names the same version as `wanted` or a shorter form of it that ends at
// a segment boundary ("1.0" for "1.0.1" or "1.0-rc", never "1.1" for "1.10"). An empty
// candidate stands for any version.
bool IsVersionPrefixAtBoundary(std::string_view candidate, std::string_view wanted);
// The position of the first version equal to `wanted`, else of the first that is a prefix of
// it at a segment boundary; -1 when there is none.
int PickExactOrPrefix(const std::vector<std::string_view>& versions, std::string_view wanted);

// "~" for a requested range (it holds "<" or ">"), else the requested version.
std::string_view WantedVersion(std::string_view requested);

// Picks among several entries that share an id: the exact or prefix match, else `search`
// over copies (closest mode) and the first candidate `same` as what it found. A failed search
// gives its error; a result not found back gives nullptr without error.
template <class T, class Search, class Same>
std::pair<T*, Error> PickAmongCandidates(const std::vector<T*>& candidates, std::string_view wanted,
                                         Search search, Same same) {
  std::vector<std::string_view> versions;
  for (const T* c : candidates) versions.push_back(c->Version);
  if (int i = PickExactOrPrefix(versions, wanted); i >= 0) return {candidates[i], Error()};
  std::vector<T> copies;
  for (const T* c : candidates) copies.push_back(*c);
  auto [found, err] = search(copies, wanted);
  if (err) return {nullptr, err};
  for (T* c : candidates)
    if (same(*c, found)) return {c, Error()};
  return {nullptr, Error()};
}

}  // namespace kelt::kelt_core::metadata
