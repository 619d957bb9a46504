// The closest-version search over the package sites: an exact version, the latest version,
// or a lower bound written "~1.2".
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/semver.h"
#include "vask/v_api/records.h"

namespace kelt::vask::v_pkg {

// A prepared version request.
struct searchParams {
  bool searchLatest = false;  // "" or "~": the highest version
  bool useTilda = false;      // "~X[.Y[.Z]]": a lower bound without an upper limit
  semver::Version checkVer;   // the bound, or the requested version
};

// "" and "~" ask for the latest version, "~..." for a lower bound; anything else must convert
// with pkgSemVer (so the word "latest" is refused).
std::pair<searchParams, Error> prepareSearch(const std::string& id, const std::string& request);

// The version value of a version text: "" is 0.0.0; a text that is no semantic version keeps
// its three leading numbers ("5.0.0.12" reads as 5.0.0, "1.2.3_rc" as 1.2.3).
std::pair<semver::Version, Error> pkgSemVer(const std::string& version);
// The three leading numbers of `version` (the separators may be any character).
std::pair<semver::Version, Error> semVerWithoutQualifier(const std::string& version);

// True for a package of any platform, or one whose Os and Arch both match the overrides (this
// build's platform where an override is empty).
bool isOsArchMatchWithOverride(const v_api::VaskPackage& pkg, const std::string& os_override,
                               const std::string& arch_override);

// The package `id` that best fits `version` among the sites' packages of this platform that
// carry every required tag. `sites` == nullptr reads the sites first (ReadRemoteInfo); an
// empty list finds nothing. An exact text match wins at once; among equal versions the one
// met last wins (later site, later in sorted order), except that four-part versions equal in
// their first three numbers rank by the fourth.
std::pair<std::optional<v_api::VaskPackage>, Error> SearchClosestPackageWithOverride(
    const std::string& id, const std::string& version, const std::vector<std::string>& tags,
    bool closest, const std::vector<v_api::VaskSite>* sites, const std::string& os_override,
    const std::string& arch_override);

// The same search over the sites' groups, without platform and tag filters. On a version that
// does not convert it returns the error together with the best group met before it.
std::pair<std::optional<v_api::VaskGroup>, Error> SearchClosestCompositePackage(
    const std::string& id, const std::string& version, const std::vector<v_api::VaskSite>* sites,
    bool closest);

}  // namespace kelt::vask::v_pkg
