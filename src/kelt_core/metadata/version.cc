/*
 * Turns version text into SemVer values and picks packages, dependencies and installed records by
 * them. PkgSemVer and semVersFromTilda form one family, which reads '~' and the installer type
 * while parsing; keltParseComparableSemVer and keltTildeNumericBounds form the other, which serves
 * the manifest searches and handles '~' outside the parser. For plain versions both try
 * ParseSemantic first and fall back on the three-number form built by RewriteVarnel.
 * SearchManifestEngine crosses over: it searches with the second family and, when that fails,
 * ranks with the first.
 */
#include "kelt_core/metadata/version.h"

#include <re2/re2.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/format.h"
#include "kelt_core/metadata/log_hooks.h"
#include "kelt_core/metadata/strutil.h"

namespace kelt::kelt_core::metadata {

namespace {

using strutil::TrimSpace;

constexpr const char* kFormatStrMax = "%d.0.0";
constexpr const char* kFormatStrMax2 = "%d.%d.0";

constexpr const char* kVarnelVersionPattern =
    R"(^(?P<major>\d+)(\.(?P<minor>\d+))?(\.(?P<patch>\d+))?([\.\-](?P<qualifier>[[:graph:]]*))?$)";

// A pattern RE2 refuses ends the process, so callers need no error path. Each call allocates a new
// RE2, which is why callers keep the result in a function-local static.
const RE2& Compiled(const char* pattern) {
  auto* re = new RE2(pattern);  // lives for the whole process
  if (!re->ok()) {
    std::fprintf(stderr, "invalid regular expression %s: %s\n", pattern, re->error().c_str());
    std::abort();
  }
  return *re;
}

// Compiled on first use (a run that reads no version pays nothing) and only read afterwards.
const RE2& regexSemVerWithoutQualifier() {
  static const RE2& re = Compiled(R"(^(\d+).(\d+).(\d+))");
  return re;
}
const RE2& varnelVersionRegex() {
  static const RE2& re = Compiled(kVarnelVersionPattern);
  return re;
}

// Go's two's-complement "n + 1".
int64_t Inc(int64_t n) { return static_cast<int64_t>(static_cast<uint64_t>(n) + 1); }

std::pair<SemVer, Error> ParseSemantic(std::string_view text) { return semver::Parse(text); }

// The group walk shared by ProcessVarnelVersion and keltVarnelToSemVerString.
std::string RewriteVarnel(const RE2& re, std::string_view version) {
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(n);
  if (!re.Match(re2::StringPiece(version.data(), version.size()), 0, version.size(),
                RE2::UNANCHORED, groups.data(), n))
    return "";
  const auto& names = re.CapturingGroupNames();
  std::string out;
  for (int i = 1; i < n; ++i) {
    auto it = names.find(i);
    if (it == names.end()) continue;
    const std::string& name = it->second;
    // An optional group that took no part in the match has a null data pointer; it becomes an
    // empty view and goes on to the padding below.
    std::string_view captured(groups[i].data() ? groups[i].data() : "", groups[i].size());
    if (!TrimSpace(captured).empty()) {
      if (!out.empty()) out += name == "qualifier" ? "-" : ".";
      out += captured;
    } else if (name == "minor" || name == "patch") {
      if (!out.empty()) out += ".";
      out += "0";
    }
  }
  return out;
}

struct Seg {
  int64_t num = 0;
  std::string_view raw;
  bool numOK = false;
};

// Drops empty pieces, so "1..2" has the same segments as "1.2". A piece ParseInt refuses, be it
// letters or a number past int64_t, keeps numOK false and is compared by its raw text, a view into
// `core`.
std::vector<Seg> keltParseCoreSegments(std::string_view core) {
  std::vector<Seg> out;
  for (auto part : strutil::Split(core, '.')) {
    if (part.empty()) continue;
    auto [n, err] = strutil::ParseInt(part);
    out.push_back(Seg{n, part, err.ok()});
  }
  return out;
}

int Sign(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

// Two numbers compare by value, so "1.10" is above "1.9"; a number ranks below text; two texts
// compare bytewise. When the shared segments tie, the longer list is greater, so "1.2" ranks below
// "1.2.0".
int keltCompareCoreStrings(std::string_view a, std::string_view b) {
  auto sa = keltParseCoreSegments(a), sb = keltParseCoreSegments(b);
  for (size_t i = 0; i < sa.size() && i < sb.size(); ++i) {
    const Seg &x = sa[i], &y = sb[i];
    if (x.numOK && y.numOK) {
      if (x.num != y.num) return x.num < y.num ? -1 : 1;
    } else if (x.numOK != y.numOK) {
      return x.numOK ? -1 : 1;
    } else if (int c = x.raw.compare(y.raw)) {
      return Sign(c);
    }
  }
  if (sa.size() == sb.size()) return 0;
  return sa.size() < sb.size() ? -1 : 1;
}

Package CatalogueView(const std::string& id, const std::string& version,
                      const std::string& installer_type) {
  Package p;
  p.Id = id;
  p.Version = version;
  p.InstallerType = installer_type;
  return p;
}

}  // namespace

// --- the recipe-side family -------------------------------------------------------------

std::pair<SemVer, Error> PkgSemVer(std::string_view version, std::string_view installer_type) {
  if (version.empty()) return {SemVer{}, Error()};
  // Tested before the installer type, so a tilde version stands for its lower bound under "p2"
  // too.
  if (version[0] == '~') {
    auto [bounds, err] = semVersFromTilda(version);
    return {err ? SemVer{} : bounds.min, err};
  }
  if (installer_type == "p2") return semVerWithoutQualifier(version);
  auto parsed = ParseSemantic(version);
  if (parsed.second.ok()) return parsed;
  return ParseSemantic(ProcessVarnelVersion(version));
}

// Takes min from the full text and max from the first three numbers, with the last one written
// among them raised by one: "~1" has max 2.0.0, "~1.2" has 1.3.0 and "~1.2.3" has 1.2.4.
std::pair<VersionBounds, Error> semVersFromTilda(std::string_view version) {
  if (version.empty() || version[0] != '~')
    return {VersionBounds{}, Errorf("%s is not Tilda version", version)};
  std::string_view rest = TrimSpace(version.substr(1));
  if (rest.empty())
    return {VersionBounds{}, Errorf("version: %s - expected version after ~", version)};
  auto [core, tail, dash] = strutil::Cut(rest, '-');

  std::vector<std::string_view> segs;
  std::vector<int64_t> nums;
  for (auto raw : strutil::Split(core, '.')) {
    std::string_view seg = TrimSpace(raw);
    if (seg.empty())
      return {VersionBounds{},
              Errorf("version: %s - empty segment in compatibility base", version)};
    // ParseInt takes a leading sign, so "+1" has to be stopped here; after this check only a value
    // past int64_t can still fail.
    if (!strutil::AllDigits(seg))
      return {VersionBounds{},
              Errorf("version: %s - segment %q must be numeric for ~ compatibility", version, seg)};
    auto [n, err] = strutil::ParseInt(seg);
    if (err) return {VersionBounds{}, Errorf("version: %s - segment %q: %w", version, seg, err)};
    segs.push_back(seg);
    nums.push_back(n);
  }

  std::string max_text;
  if (nums.size() == 1) {
    max_text = Sprintf(kFormatStrMax, Inc(nums[0]));
  } else if (nums.size() == 2) {
    max_text = Sprintf(kFormatStrMax2, nums[0], Inc(nums[1]));
  } else {
    max_text = Sprintf("%d.%d.%d", nums[0], nums[1], Inc(nums[2]));
  }
  VersionBounds out;
  if (auto [max, err] = ParseSemantic(max_text); err) {
    return {VersionBounds{}, Errorf("version: %s - max bound %q: %w", version, max_text, err)};
  } else {
    out.max = max;
  }

  if (segs.size() < 4) {
    // PkgSemVer also deals with a qualifier in `rest`. The text begins with a digit by now, so
    // PkgSemVer can't call back into this function.
    auto [min, err] = PkgSemVer(rest, "");
    if (err)
      return {VersionBounds{}, Errorf("version: %s - version conversion error: %w", version, err)};
    out.min = min;
    return {out, Error()};
  }
  std::string pre = strutil::Join(std::vector<std::string_view>(segs.begin() + 3, segs.end()), ".");
  if (std::string_view t = TrimSpace(tail); dash && !t.empty()) pre += "." + std::string(t);
  std::string min_text = Sprintf("%s.%s.%s-%s", segs[0], segs[1], segs[2], pre);
  auto [min, err] = ParseSemantic(min_text);
  if (err)
    return {VersionBounds{}, Errorf("version: %s - min bound %q: %w", version, min_text, err)};
  out.min = min;
  return {out, Error()};
}

std::pair<SemVer, Error> semVerWithoutQualifier(std::string_view version) {
  if (!version.empty() && version[0] == '~') {
    auto [bounds, err] = semVersFromTilda(version);
    return {err ? SemVer{} : bounds.min, err};
  }
  std::string a, b, c;
  // The match is anchored only at the start, so what follows the third number is dropped:
  // "1.2.3.v7" is parsed as "1.2.3".
  if (!RE2::PartialMatch(re2::StringPiece(version.data(), version.size()),
                         regexSemVerWithoutQualifier(), &a, &b, &c))
    return {SemVer{}, Errorf("Version %s, has wrong format", version)};
  return ParseSemantic(Sprintf("%s.%s.%s", a, b, c));
}

std::string ProcessVarnelVersion(std::string_view version) {
  return RewriteVarnel(varnelVersionRegex(), version);
}

// The patch has no upper limit: "~1.2.3" admits 1.2.9 and refuses 1.3.0. semVersFromTilda and
// keltTildeNumericBounds put the max of "~1.2.3" at 1.2.4, so the readings can't be swapped for
// one another.
bool TildeRange::Admits(const SemVer& v) const {
  return semver::Compare(v, low) >= 0 && v.major == low.major &&
         (!minorNamed || v.minor == low.minor);
}

// Text of another form gives nullopt without an error, and so do a bare "~", a qualifier or a
// fourth number. An error comes only from semver::Parse refusing the filled-in lower bound.
std::pair<std::optional<TildeRange>, Error> ParseTildeRange(std::string_view version) {
  static const RE2& tildeRe = Compiled(R"(^([~])?(\d+)[.]?(\d*)[.]?(\d*)$)");
  if (version.size() < 2 || version[0] != '~') return {std::nullopt, Error()};
  std::string tilde, major, minor, patch;
  if (!RE2::FullMatch(re2::StringPiece(version.data(), version.size()), tildeRe, &tilde, &major,
                      &minor, &patch))
    return {std::nullopt, Error()};
  std::string lower =
      major + "." + (minor.empty() ? "0" : minor) + "." + (patch.empty() ? "0" : patch);
  auto [low, err] = semver::Parse(lower);
  if (err) return {std::nullopt, err};
  // Whether the minor was written is kept apart from its value: "~1" and "~1.0" share low 1.0.0,
  // but only the second refuses 1.1.0.
  return {TildeRange{low, !minor.empty()}, Error()};
}

bool VersionMeets(std::string_view installed, std::string_view installer_type,
                  std::string_view requested) {
  // Identical text is accepted before any parsing, so a version that doesn't parse still meets a
  // request for itself. Past this line only a tilde range can match: a request for "1.2" is not
  // met by "1.2.0".
  if (requested.empty() || requested == "~" || installed == requested) return true;
  auto [range, rerr] = ParseTildeRange(requested);
  if (rerr || !range) return false;
  auto [v, verr] = PkgSemVer(installed, installer_type);
  return !verr && range->Admits(v);
}

// Picks the highest version, the later record on a tie, and sets aside records whose version
// doesn't parse. The result points at the caller's records, which must outlive it.
LatestRecord LatestInstalled(const std::vector<const LocalPackage*>& records) {
  LatestRecord out;
  SemVer best;
  for (const LocalPackage* r : records) {
    auto [v, err] = PkgSemVer(r->Version, r->InstallerType);
    if (err) {
      out.unranked.push_back(r);
    } else if (out.latest == nullptr || semver::Compare(v, best) >= 0) {
      out.latest = r;
      best = v;
    }
  }
  // A single record needs no ranking, so it is taken even if its version doesn't parse. With two
  // such records and no parsed one, latest stays null and both remain in unranked.
  if (out.latest == nullptr && out.unranked.size() == 1) {
    out.latest = out.unranked.front();
    out.unranked.clear();
  }
  return out;
}

// --- the catalogue family ---------------------------------------------------------------

std::string keltVarnelToSemVerString(std::string_view version) {
  return RewriteVarnel(varnelVersionRegex(), version);
}

// Has no case for '~' or the installer type. Empty text gives the zero SemVer without an error, so
// an entry with no version is still ranked.
std::pair<SemVer, Error> keltParseComparableSemVer(std::string_view version) {
  std::string_view v = TrimSpace(version);
  if (v.empty()) return {SemVer{}, Error()};
  auto parsed = ParseSemantic(v);
  if (parsed.second.ok()) return parsed;
  std::string rewrite = keltVarnelToSemVerString(v);
  if (rewrite.empty()) return {SemVer{}, Errorf("cannot normalize version %q", v)};
  auto [sv, err] = ParseSemantic(rewrite);
  if (err) return {SemVer{}, Errorf("cannot parse normalized version %q: %w", rewrite, err)};
  return {sv, Error()};
}

// Takes the text after the '~' and wants numbers throughout, so unlike semVersFromTilda it refuses
// a qualifier: "1.2-rc1" fails on "2-rc1".
std::pair<VersionBounds, Error> keltTildeNumericBounds(std::string_view base) {
  std::vector<int64_t> nums;
  for (auto seg : strutil::Split(base, '.')) {
    auto [n, err] = strutil::ParseInt(TrimSpace(seg));
    if (err) return {VersionBounds{}, Errorf("tilde base %q: %w", base, err)};
    nums.push_back(n);
  }
  auto join = [](const std::vector<int64_t>& v, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
      if (i) out += ".";
      out += std::to_string(v[i]);
    }
    return out;
  };
  // nums can't be empty here: Split returns a piece even for empty text, and ParseInt fails on an
  // empty piece.
  const int64_t last = Inc(nums.back());
  std::string lower, upper;
  if (nums.size() == 1) {
    lower = Sprintf(kFormatStrMax, nums[0]);
    upper = Sprintf(kFormatStrMax, last);
  } else if (nums.size() == 2) {
    lower = Sprintf(kFormatStrMax2, nums[0], nums[1]);
    upper = Sprintf(kFormatStrMax2, nums[0], last);
  } else {
    lower = join(nums, nums.size());
    upper = join(nums, nums.size() - 1) + "." + std::to_string(last);
  }
  VersionBounds out;
  auto [min, err] = keltParseComparableSemVer(lower);
  if (err) return {VersionBounds{}, Errorf("tilde min %q: %w", lower, err)};
  auto [max, err2] = keltParseComparableSemVer(upper);
  if (err2) return {VersionBounds{}, Errorf("tilde max %q: %w", upper, err2)};
  out.min = min;
  out.max = max;
  return {out, Error()};
}

// The part before the first dash decides; on a tie, a version without a qualifier is above one
// with it, so "1.2" beats "1.2-rc1". Qualifiers compare bytewise, which puts "rc10" below "rc9".
int keltExtendedCompare(std::string_view a, std::string_view b) {
  auto [core_a, pre_a, dash_a] = strutil::Cut(TrimSpace(a), '-');
  auto [core_b, pre_b, dash_b] = strutil::Cut(TrimSpace(b), '-');
  if (int c = keltCompareCoreStrings(core_a, core_b)) return c;
  if (pre_a.empty() && pre_b.empty()) return 0;
  if (pre_a.empty()) return 1;
  if (pre_b.empty()) return -1;
  return Sign(pre_a.compare(pre_b));
}

// Returns a reference into `pkgs`, or to a static default Package when there are none, so a caller
// picking from a local vector must copy the result. One version that doesn't parse moves the whole
// list to keltExtendedCompare, so that one order judges all pairs. Equal versions keep the earlier
// package.
const Package& keltPickNewest(const std::vector<Package>& pkgs) {
  static const Package kNone;
  if (pkgs.empty()) return kNone;
  if (pkgs.size() == 1) return pkgs[0];
  std::vector<SemVer> parsed;
  bool all_semantic = true;
  for (const auto& p : pkgs) {
    if (p.Version.empty()) {
      parsed.emplace_back();
      continue;
    }
    auto [v, err] = ParseSemantic(p.Version);
    if (err) {
      // Leaves `parsed` shorter than `pkgs`; it is not read once this flag is false.
      all_semantic = false;
      break;
    }
    parsed.push_back(v);
  }
  size_t best = 0;
  for (size_t i = 1; i < pkgs.size(); ++i) {
    int c = all_semantic ? semver::Compare(parsed[i], parsed[best])
                         : keltExtendedCompare(pkgs[i].Version, pkgs[best].Version);
    if (c > 0) best = i;
  }
  return pkgs[best];
}

// Takes the highest version not above the requested one and skips those that don't parse: for
// 1.5.0 among 1.2.0, 1.4.0 and 2.0.0 it gives 1.4.0.
std::pair<Package, Error> keltPickClosestNotExceeding(const std::vector<Package>& pkgs,
                                                      std::string_view requested,
                                                      std::string_view id) {
  auto [want, err] = keltParseComparableSemVer(requested);
  if (err)
    return {Package{},
            Errorf("package %q: cannot compare to requested version %q: %w", id, requested, err)};
  const Package* best = nullptr;
  SemVer best_v;
  for (const auto& p : pkgs) {
    auto [v, perr] = keltParseComparableSemVer(p.Version);
    if (perr || semver::Compare(v, want) > 0) continue;
    if (best == nullptr || semver::Compare(v, best_v) > 0) {
      best = &p;
      best_v = v;
    }
  }
  if (best == nullptr)
    return {Package{}, Errorf("package %q version %q not found in manifest", id, requested)};
  return {*best, Error()};
}

// Narrows to the id, then goes by the form of the version: empty or "~" takes the newest, a
// leading '~' the newest in range, other text an exact match. `closest` loosens two steps: a sole
// candidate is returned whatever version was asked for, and a plain version without an exact match
// falls to the nearest one below.
std::pair<Package, Error> SearchManifestClosestPackage(const std::vector<Package>& manifest,
                                                       std::string_view id,
                                                       std::string_view version, bool closest) {
  std::string_view v = TrimSpace(version);
  std::vector<Package> candidates;
  for (const auto& p : manifest)
    if (p.Id == id) candidates.push_back(p);
  if (candidates.empty())
    return {Package{}, Errorf("package: %q; version: %q not found in the manifest", id, version)};
  if (candidates.size() == 1 && closest) return {candidates[0], Error()};
  if (v.empty() || v == "~") return {keltPickNewest(candidates), Error()};

  size_t tilde = v.find('~');
  if (tilde == std::string_view::npos) {
    for (const auto& p : candidates)
      if (p.Version == v) return {p, Error()};
    if (!closest)
      return {Package{}, Errorf("package: %q; version %q not found in the manifest", id, v)};
    return keltPickClosestNotExceeding(candidates, v, id);
  }
  if (tilde != 0) return {Package{}, Errorf("package %q: invalid version %q", id, v)};

  auto [bounds, err] = keltTildeNumericBounds(TrimSpace(v.substr(1)));
  if (err) return {Package{}, Errorf("package %q: %w", id, err)};
  std::vector<Package> in_range;
  for (const auto& p : candidates) {
    auto [pv, perr] = keltParseComparableSemVer(p.Version);
    if (perr) continue;
    // The range is half-open: for "~1.2", 1.2.0 is in and 1.3.0 is out.
    if (semver::Compare(pv, bounds.min) >= 0 && semver::Compare(pv, bounds.max) < 0)
      in_range.push_back(p);
  }
  if (in_range.empty())
    return {Package{}, Errorf("package %q: no version in compatibility range %q", id, v)};
  return {keltPickNewest(in_range), Error()};
}

std::pair<std::vector<Package>, Error> SearchManifestPackages(const std::vector<Package>& manifest,
                                                              std::string_view id) {
  std::vector<Package> out;
  for (const auto& p : manifest)
    if (p.Id == id && p.IsInstallable()) out.push_back(p);
  if (out.empty()) return {out, Errorf("Package: %s not found in the manifest", id)};
  return {out, Error()};
}

// A hit in the closest search decides, even when its installer type is empty. Otherwise the
// highest installable version is used, and the requested version no longer counts.
std::pair<std::string, Error> SearchManifestEngine(const std::vector<Package>& manifest,
                                                   std::string_view id, std::string_view version) {
  if (auto [pkg, err] = SearchManifestClosestPackage(manifest, id, version, true); err.ok())
    return {pkg.InstallerType, Error()};
  auto [pkgs, err] = SearchManifestPackages(manifest, id);
  if (err) return {"", err};
  const Package* choice = nullptr;
  SemVer max;
  for (const auto& p : pkgs) {
    auto [v, perr] = PkgSemVer(p.Version, p.InstallerType);
    // One version that doesn't parse fails the whole lookup here, where SearchLocalPackage skips
    // it.
    if (perr) return {"", perr};
    // The last of equal versions wins.
    if (choice == nullptr || semver::Compare(max, v) <= 0) {
      choice = &p;
      max = v;
    }
  }
  if (choice == nullptr || choice->InstallerType.empty())
    return {"", Errorf("Installer type is not found for package %s/%s", id, version)};
  return {choice->InstallerType, Error()};
}

// A given version must equal the stored text; an empty one takes the highest version that parses,
// the later on a tie. The pointer refers into `pkgs` and is lost when that vector reallocates.
std::pair<LocalPackage*, Error> SearchLocalPackage(std::vector<LocalPackage>& pkgs,
                                                   std::string_view id, std::string_view version) {
  if (!version.empty()) {
    for (auto& p : pkgs)
      if (p.Id == id && p.Version == version) return {&p, Error()};
    return {nullptr, Errorf("Package %s version %s not found in local packages", id, version)};
  }
  LocalPackage* choice = nullptr;
  SemVer max;
  for (auto& p : pkgs) {
    if (p.Id != id) continue;
    auto [v, err] = PkgSemVer(p.Version, p.InstallerType);
    if (err) continue;
    if (choice == nullptr || semver::Compare(v, max) >= 0) {
      choice = &p;
      max = v;
    }
  }
  if (choice == nullptr) return {nullptr, Errorf("Package %s not found in local packages", id)};
  return {choice, Error()};
}

// Reuses the manifest search by copying three fields of each dependency into Packages, then finds
// the dependency again by those fields. Among entries alike in all three, the first is returned.
std::pair<Dependency, Error> SearchDependenciesClosestPackage(const std::vector<Dependency>& deps,
                                                              std::string_view id,
                                                              std::string_view version,
                                                              bool closest) {
  std::vector<Package> view;
  view.reserve(deps.size());
  for (const auto& d : deps) view.push_back(CatalogueView(d.Id, d.Version, d.InstallerType));
  auto [found, err] = SearchManifestClosestPackage(view, id, version, closest);
  if (err) return {Dependency{}, err};
  for (const auto& d : deps)
    if (d.Id == found.Id && d.Version == found.Version && d.InstallerType == found.InstallerType)
      return {d, Error()};
  return {Dependency{}, Errorf("package: %q; version: %q not found in the manifest", id, version)};
}

// The boundary test keeps "1.2" from matching "1.20", while it still matches "1.2.3".
bool IsVersionPrefixAtBoundary(std::string_view candidate, std::string_view wanted) {
  if (candidate.empty()) return true;
  if (!strutil::HasPrefix(wanted, candidate)) return false;
  if (wanted.size() == candidate.size()) return true;
  char next = wanted[candidate.size()];
  return next == '.' || next == '-' || next == '+';
}

// A request with '<' or '>' becomes "~", which SearchManifestClosestPackage reads as the newest,
// so its bounds don't narrow the choice.
std::string_view WantedVersion(std::string_view requested) {
  return requested.find_first_of("<>") != std::string_view::npos ? std::string_view("~")
                                                                 : requested;
}

// The exact pass covers the whole list before prefixes are tried: for "1.2.3", the list "1.2",
// "1.2.3" gives 1, not 0. Among prefixes the first in the list wins, not the longest.
int PickExactOrPrefix(const std::vector<std::string_view>& versions, std::string_view wanted) {
  for (size_t i = 0; i < versions.size(); ++i)
    if (versions[i] == wanted) return static_cast<int>(i);
  for (size_t i = 0; i < versions.size(); ++i)
    if (IsVersionPrefixAtBoundary(versions[i], wanted)) return static_cast<int>(i);
  return -1;
}

// Returns a pointer into the list held by `m`, so changing that list can invalidate it. An unknown
// engine gives nullptr without a log line, while the later failures are logged. A sole candidate
// is used whatever version was asked for.
Dependency* FindDependency(EnginesDepsMap& m, std::string_view id, std::string_view version,
                           std::string_view engine) {
  auto it = m.find(std::string(engine));
  if (it == m.end()) return nullptr;
  std::vector<Dependency>& list = it->second;
  std::vector<Dependency*> candidates;
  for (auto& d : list)
    if (d.Id == id) candidates.push_back(&d);
  if (candidates.empty()) {
    LogError(Sprintf("FindDependency: No dependency found for id: %s; engine: %s; deps: %s", id,
                     engine, GoPlusV(list)));
    return nullptr;
  }
  if (candidates.size() == 1) return candidates[0];

  std::string_view wanted = WantedVersion(version);
  auto [picked, err] = PickAmongCandidates(
      candidates, wanted,
      [&](const std::vector<Dependency>& copies, std::string_view v) {
        return SearchDependenciesClosestPackage(copies, id, v, true);
      },
      [](const Dependency& a, const Dependency& b) { return a.Equal(b); });
  if (picked != nullptr) return picked;
  if (err) {
    LogError(Sprintf(
        "FindDependency: No dependency found for id: %s, version: %s, engine: %s; engine deps: %s",
        id, wanted, engine, GoPlusV(list)));
    return nullptr;
  }
  LogError(Sprintf(
      "FindDependency: picked dependency not found back in engine deps: id: %s, version: %s, "
      "engine: %s",
      id, wanted, engine));
  return nullptr;
}

// --- version rules of the package records -----------------------------------------------

bool Package::IsCompatibleVersion(const SemVer& v) const {
  if (CompatibleVersion.empty() || CompatibleVersion == "ANY") return true;
  // A compatible version already written as a tilde version is read as it is.
  std::string text = CompatibleVersion[0] == '~' ? CompatibleVersion : "~" + CompatibleVersion;
  auto [bounds, err] = semVersFromTilda(text);
  if (err) return false;
  // Only the lower bound counts, and a zero minor or patch is read as not given: low 1.0.0 admits
  // 1.7.3, 1.2.0 admits 1.2.9 but not 1.3.0, and 1.2.3 needs patch 3.
  const SemVer& low = bounds.min;
  if (low.major != v.major) return false;
  if (low.minor == 0) return true;
  if (low.minor != v.minor) return false;
  if (low.patch == 0) return true;
  return low.patch == v.patch;
}

// 0 means equal or not comparable: a null `other`, an empty version or one that doesn't parse
// gives it too. Each side is read by its own installer type.
int LocalPackage::CompareVersions(const LocalPackage* other) const {
  if (other == nullptr || Version.empty() || other->Version.empty()) return 0;
  auto [a, ea] = PkgSemVer(Version, InstallerType);
  auto [b, eb] = PkgSemVer(other->Version, other->InstallerType);
  if (ea || eb) return 0;
  return semver::Compare(a, b);
}

}  // namespace kelt::kelt_core::metadata
