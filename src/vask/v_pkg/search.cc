/*
 * Finds the item that best answers a version request among the package sites. Both public searches
 * go through Walk, which reads the sites if the caller gave none, lets prepareSearch sort the
 * request into latest, lower bound or plain version, then scans the sites in order while keeping
 * the best candidate so far. Versions are compared as Ranked values, so a fourth number cut off by
 * pkgSemVer still decides between otherwise equal versions. The two searches differ in the item
 * list, the filter and what they return next to an error.
 */
#include "vask/v_pkg/search.h"

#include <re2/re2.h>

#include "base/format.h"
#include "vask/v_pkg/remote.h"

namespace kelt::vask::v_pkg {

using v_api::VaskGroup;
using v_api::VaskPackage;
using v_api::VaskSite;

namespace {

// Compiled on first use and only read afterwards.
const RE2* regexSemVerWithTilda() {
  static const RE2 re(R"(^([~])?(\d+)[.]?(\d*)[.]?(\d*)$)");
  return re.ok() ? &re : nullptr;
}
const RE2* regexSemVerWithoutQualifier() {
  static const RE2 re(R"(^(\d+).(\d+).(\d+))");
  return re.ok() ? &re : nullptr;
}
const RE2* regexFourPartVersion() {
  static const RE2 re(R"(^\d+.\d+.\d+.(\d+))");
  return re.ok() ? &re : nullptr;
}

// A version value plus, for a four-part text cut to three numbers, its dropped fourth number
// (decimal digits; empty when there is none).
struct Ranked {
  semver::Version v;
  std::string fourth;
};

std::pair<Ranked, Error> Rank(const std::string& text) {
  Ranked r;
  auto [v, err] = pkgSemVer(text);
  if (err) return {r, err};
  r.v = std::move(v);
  if (r.v.original != text) {  // cut by semVerWithoutQualifier
    if (const RE2* re = regexFourPartVersion()) RE2::PartialMatch(text, *re, &r.fourth);
  }
  return {r, Error()};
}

// Decimal digit strings of any length, compared by value.
int CompareDigits(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a[0] == '0') a.remove_prefix(1);
  while (b.size() > 1 && b[0] == '0') b.remove_prefix(1);
  // With leading zeros gone, the longer string is the larger number: "10" beats "9", which plain
  // text order would reverse. At equal length text order and number order agree, and without a
  // conversion nothing can overflow.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Semantic-version order; versions equal in their first three numbers are ordered by the
// fourth (5.0.0.10 above 5.0.0.9), a missing fourth number reading as 0 when the other side
// has one (5.0.0 below 5.0.0.9), instead of counting as equal.
int CompareRanked(const Ranked& a, const Ranked& b) {
  if (int c = semver::Compare(a.v, b.v)) return c;
  if (a.fourth.empty() && b.fourth.empty()) return 0;
  return CompareDigits(a.fourth.empty() ? "0" : a.fourth, b.fourth.empty() ? "0" : b.fourth);
}

struct SiteItems {
  static const std::vector<VaskPackage>& Of(const VaskSite& s, const VaskPackage*) {
    return s.Packages;
  }
  static const std::vector<VaskGroup>& Of(const VaskSite& s, const VaskGroup*) { return s.Groups; }
};

// The walk both searches share. `accept` is the platform and tag filter.
template <class T, class Accept>
std::pair<std::optional<T>, Error> Walk(const std::string& id, const std::string& request,
                                        bool closest, const std::vector<VaskSite>* given,
                                        Accept accept, const char* not_found) {
  // Owns the sites read here. It has to outlive the loop because candidate points into it; the
  // returns copy the item out.
  std::vector<VaskSite> read;
  if (given == nullptr) {
    auto [sites, distro_url, err] = ReadRemoteInfo();
    if (err) return {std::nullopt, err};
    read = std::move(sites);
    given = &read;
  }
  auto [params, perr] = prepareSearch(id, request);
  if (perr) return {std::nullopt, perr};
  Ranked check;
  if (!params.searchLatest) {
    check.v = params.checkVer;
    // A closest request keeps its fourth number for the comparison.
    if (!params.useTilda) {
      if (auto [r, rerr] = Rank(request); !rerr) check = std::move(r);
    }
  }

  const T* candidate = nullptr;
  Ranked latest;
  for (const VaskSite& site : *given) {
    for (const T& item : SiteItems::Of(site, static_cast<const T*>(nullptr))) {
      if (item.Id != id || !accept(item)) continue;
      if (item.Version == request) return {item, Error()};
      // A plain version without `closest` enters neither branch, so for it only the text match
      // above can succeed.
      if (params.useTilda || (!params.searchLatest && closest)) {
        // An item without a version is a fallback: latest stays untouched, so a later item that
        // meets the bound can still replace it.
        if (item.Version.empty() && candidate == nullptr) {
          candidate = &item;
          continue;
        }
        auto [v, err] = Rank(item.Version);
        // One version that does not convert ends the walk, even if a later item would fit. The
        // candidate goes along for the group search; the package search drops it.
        if (err) {
          return {candidate ? std::optional<T>(*candidate) : std::nullopt,
                  Errorf("Package: %s version %s, conversion error: %s", id, item.Version,
                         err.Message())};
        }
        // The bound has no ceiling: for "~1.2" (1.2.0), 1.1.9 fails the first test, 1.2.5 is taken
        // and 3.0.0 then replaces it. The >= against latest makes the later of two equal versions
        // win.
        if (CompareRanked(v, check) >= 0 && CompareRanked(v, latest) >= 0) {
          candidate = &item;
          latest = std::move(v);
        }
      } else if (params.searchLatest) {
        auto [v, err] = Rank(item.Version);
        if (err) {
          return {candidate ? std::optional<T>(*candidate) : std::nullopt,
                  Errorf("Package: %s version: %s, conversion error: %s", id, item.Version,
                         err.Message())};
        }
        if (CompareRanked(v, latest) >= 0) {
          candidate = &item;
          latest = std::move(v);
        }
      }
    }
  }
  if (candidate == nullptr) return {std::nullopt, Errorf(not_found, id, request)};
  return {*candidate, Error()};
}

}  // namespace

std::pair<searchParams, Error> prepareSearch(const std::string& id, const std::string& request) {
  searchParams p;
  if (request.empty() || request == "~") {
    p.searchLatest = true;
    return {p, Error()};
  }
  if (request[0] == '~') {
    p.useTilda = true;
    const RE2* re = regexSemVerWithTilda();
    if (re == nullptr) return {p, Error::New("reSemVerWithTilda error")};
    std::string tilde, major, minor, patch;
    if (!RE2::PartialMatch(request, *re, &tilde, &major, &minor, &patch)) {
      return {p,
              Errorf("Package %s; version: %s - version compatibility format error", id, request)};
    }
    // Left-out parts become zero: "~1" gives 1.0.0, "~1.2" gives 1.2.0, and "~1.2.3" stays 1.2.3.
    std::string bound = major;
    if (!minor.empty()) {
      bound += "." + minor + (patch.empty() ? ".0" : "." + patch);
    } else {
      bound += ".0.0";
    }
    auto [v, err] = semver::Parse(bound);
    if (err) {
      return {p,
              Errorf("Package %s, version: %s - version compatibility format error", id, request)};
    }
    p.checkVer = std::move(v);
    return {p, Error()};
  }
  auto [v, err] = pkgSemVer(request);
  if (err) return {p, Errorf("Package %s; version: %s - version conversion error", id, request)};
  p.checkVer = std::move(v);
  return {p, Error()};
}

std::pair<semver::Version, Error> pkgSemVer(const std::string& version) {
  if (version.empty()) return semver::Parse("0.0.0");
  // The full parse goes first so that a valid qualifier is kept; the cut to three numbers is just
  // for texts it refuses.
  auto [v, err] = semver::Parse(version);
  if (!err) return {std::move(v), Error()};
  return semVerWithoutQualifier(version);
}

std::pair<semver::Version, Error> semVerWithoutQualifier(const std::string& version) {
  const RE2* re = regexSemVerWithoutQualifier();
  if (re == nullptr) return {semver::Version(), Error::New("reSemVerWithoutQualifier error")};
  std::string major, minor, patch;
  if (!RE2::PartialMatch(version, *re, &major, &minor, &patch)) {
    return {semver::Version(), Errorf("Version %s, has wrong format", version)};
  }
  return semver::Parse(major + "." + minor + "." + patch);
}

bool isOsArchMatchWithOverride(const VaskPackage& pkg, const std::string& os_override,
                               const std::string& arch_override) {
  // A package that sets just one of Os and Arch does not count as fitting any platform: its empty
  // field is compared below like a filled one.
  if (pkg.Os.empty() && pkg.Arch.empty()) return true;
  const std::string& os = os_override.empty() ? std::string(v_api::kPlatformOs) : os_override;
  const std::string& arch =
      arch_override.empty() ? std::string(v_api::kPlatformArch) : arch_override;
  return pkg.Os == os && pkg.Arch == arch;
}

std::pair<std::optional<VaskPackage>, Error> SearchClosestPackageWithOverride(
    const std::string& id, const std::string& version, const std::vector<std::string>& tags,
    bool closest, const std::vector<VaskSite>* sites, const std::string& os_override,
    const std::string& arch_override) {
  auto accept = [&](const VaskPackage& p) {
    return isOsArchMatchWithOverride(p, os_override, arch_override) && p.TagsMatch(tags);
  };
  auto [pkg, err] =
      Walk<VaskPackage>(id, version, closest, sites, accept, "Package: %s; version: %s not found");
  if (err) return {std::nullopt, err};  // the package search gives no partial result
  return {std::move(pkg), Error()};
}

std::pair<std::optional<VaskGroup>, Error> SearchClosestCompositePackage(
    const std::string& id, const std::string& version, const std::vector<VaskSite>* sites,
    bool closest) {
  return Walk<VaskGroup>(
      id, version, closest, sites, [](const VaskGroup&) { return true; },
      "Package group: %s; version: %s not found");
}

}  // namespace kelt::vask::v_pkg
