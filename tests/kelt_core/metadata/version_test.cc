/*
 * Checks how version texts are read, rewritten, ordered and matched, and how packages and
 * dependencies are then picked by version. The tests are mostly tables in which a row holds an
 * input and the expected text, and small helpers turn a value or an Error into one string, so that
 * successes and failures share a column. The manifest searches run against one shared constant
 * list, while local packages and dependency maps are built inside the tests that need them. The
 * last two tests swap the global error log hook for a recorder, so that logged failures can be
 * counted and their text compared.
 */
#include "kelt_core/metadata/version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelt_core/metadata/log_hooks.h"

namespace kelt::kelt_core::metadata {
namespace {

// "1.2.3-rc" for a success, "error: <text>" for a failure.
template <class T>
std::string Show(const std::pair<T, Error>& r) {
  // Error converts to true when it holds a failure, so the value is turned into text only after a
  // success.
  if (r.second) return "error: " + r.second.Message();
  return r.first.String();
}

// Joins both ends into one string, so a single comparison pins the low and the high bound, as in
// "1.2.0 .. 1.3.0" for ~1.2. It does not tell whether an end belongs to the range.
std::string ShowBounds(const std::pair<VersionBounds, Error>& r) {
  if (r.second) return "error: " + r.second.Message();
  return r.first.min.String() + " .. " + r.first.max.String();
}

TEST(MetadataVersion, PkgSemVerReadsEveryShape) {
  struct Case {
    const char* text;
    const char* installer;
    const char* want;
  };
  // The installer changes how the same kind of text is read. Under archive "1.2" is padded to
  // 1.2.0, while p2 refuses it as a wrong format. Under p2 the part after the third number is
  // dropped, so "1.2.3.b20240101" gives 1.2.3, while a fourth part otherwise becomes a
  // pre-release. Empty text counts as 0.0.0 and is no error.
  Case cases[] = {
      {"", "archive", "0.0.0"},
      {"", "p2", "0.0.0"},
      {"1.2", "archive", "1.2.0"},
      {"v1.2.3", "", "1.2.3"},
      {"2.0.0-rc1", "conan", "2.0.0-rc1"},
      {"1.2.3.4", "archive", "1.2.3-4"},
      {"4.4.1.0", "", "4.4.1-0"},
      {"7.1.2.b5", "", "7.1.2-b5"},
      {"1-rc1", "", "1.0.0-rc1"},
      {"1.2.3.04", "archive", "error: Version segment starts with 0"},
      {"latest", "", "error: Invalid Semantic Version"},
      {" 1.2", "", "error: Invalid Semantic Version"},
      {"99999999999999999999", "",
       "error: Error parsing version segment: strconv.ParseUint: parsing "
       "\"99999999999999999999\": value out of range"},
      {"1.2.3.b20240101", "p2", "1.2.3"},
      {"1-2-3", "p2", "1.2.3"},
      {"1.2", "p2", "error: Version 1.2, has wrong format"},
      {"~1.2", "archive", "1.2.0"},
      {"~1.2", "p2", "1.2.0"},
      {"~x", "", "error: version: ~x - segment \"x\" must be numeric for ~ compatibility"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Show(PkgSemVer(c.text, c.installer)), c.want) << c.text << " / " << c.installer;

  // A four-part version is a pre-release of its first three numbers.
  auto four = PkgSemVer("1.2.3.4", "archive").first;
  // Read as 1.2.3-4, the version lies between 1.2.2 and 1.2.3: a fourth part lowers the version,
  // it does not raise it.
  EXPECT_GT(semver::Compare(four, PkgSemVer("1.2.2", "").first), 0);
  EXPECT_LT(semver::Compare(four, PkgSemVer("1.2.3", "").first), 0);
}

TEST(MetadataVersion, RewritesOfFourPartVersions) {
  struct Case {
    const char* text;
    const char* want;
  };
  // The rewrites return a plain string without an Error, so an empty result is the only sign that
  // the text has no semver form. "latest", "1.2.3 x" and empty text therefore look alike to a
  // caller.
  Case cases[] = {
      {"1.2.3.4", "1.2.3-4"},
      {"1.2.3.4.5", "1.2.3-4.5"},
      {"7.1.2.b5", "7.1.2-b5"},
      {"1-rc1", "1.0.0-rc1"},
      {"1.2", "1.2.0"},
      {"latest", ""},
      {"1.2.3.", "1.2.3"},
      {"1.2.3 x", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    // Both functions run over the same rows, so changing the rules of one alone fails here.
    EXPECT_EQ(ProcessVarnelVersion(c.text), c.want) << c.text;
    EXPECT_EQ(keltVarnelToSemVerString(c.text), c.want) << c.text;
  }

  Case comparable[] = {
      {"  1.2.3 ", "1.2.3"},
      {"", "0.0.0"},
      {"4.4.1.0", "4.4.1-0"},
      {"latest", "error: cannot normalize version \"latest\""},
      {"~1.2", "error: cannot normalize version \"~1.2\""},
      {"1.2.3.04",
       "error: cannot parse normalized version \"1.2.3-04\": Version segment starts with 0"},
  };
  for (const auto& c : comparable)
    EXPECT_EQ(Show(keltParseComparableSemVer(c.text)), c.want) << c.text;
}

TEST(MetadataVersion, TildeBoundsOfBothFamilies) {
  struct Case {
    const char* text;
    const char* recipe;     // semVersFromTilda
    const char* catalogue;  // keltTildeNumericBounds of the text after "~"
  };
  Case cases[] = {
      {"~1", "1.0.0 .. 2.0.0", "1.0.0 .. 2.0.0"},
      {"~1.2", "1.2.0 .. 1.3.0", "1.2.0 .. 1.3.0"},
      {"~1.2.3", "1.2.3 .. 1.2.4", "1.2.3 .. 1.2.4"},
      {"~1.2.3.4", "1.2.3-4 .. 1.2.4", "1.2.3-4 .. 1.2.3-5"},
      {"~1.2.3-rc1", "1.2.3-rc1 .. 1.2.4",
       "error: tilde base \"1.2.3-rc1\": strconv.ParseInt: parsing \"3-rc1\": invalid syntax"},
      {"~1.2.3.4-rc", "1.2.3-4.rc .. 1.2.4",
       "error: tilde base \"1.2.3.4-rc\": strconv.ParseInt: parsing \"4-rc\": invalid syntax"},
      {"~1.2-", "1.2.0 .. 1.3.0",
       "error: tilde base \"1.2-\": strconv.ParseInt: parsing \"2-\": invalid syntax"},
      {"~-1", "error: version: ~-1 - empty segment in compatibility base",
       "error: tilde min \"-1.0.0\": cannot normalize version \"-1.0.0\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShowBounds(semVersFromTilda(c.text)), c.recipe) << c.text;
    // The catalogue function wants the base without its tilde. Cutting one character needs a text
    // that is not empty, since substr(1) on an empty view throws; the rows above all start with
    // "~".
    EXPECT_EQ(ShowBounds(keltTildeNumericBounds(std::string_view(c.text).substr(1))), c.catalogue)
        << c.text;
  }

  struct Bad {
    const char* text;
    const char* error;
  };
  // The rows fail at successive stages: no tilde, nothing after it, a bad segment, then a bound
  // that cannot be read. 9223372036854775807 still fits a signed 64-bit number, but one more wraps
  // to -9223372036854775808, so the failure is reported for the max bound and not for the segment.
  Bad bad[] = {
      {"1.2", "1.2 is not Tilda version"},
      {"", " is not Tilda version"},
      {"~", "version: ~ - expected version after ~"},
      {"~  ", "version: ~   - expected version after ~"},
      {"~1..2", "version: ~1..2 - empty segment in compatibility base"},
      {"~1.x", "version: ~1.x - segment \"x\" must be numeric for ~ compatibility"},
      {"~99999999999999999999",
       "version: ~99999999999999999999 - segment \"99999999999999999999\": strconv.ParseInt: "
       "parsing \"99999999999999999999\": value out of range"},
      {"~9223372036854775807",
       "version: ~9223372036854775807 - max bound \"-9223372036854775808.0.0\": Invalid Semantic "
       "Version"},
      {"~1.2.3.04", "version: ~1.2.3.04 - min bound \"1.2.3-04\": Version segment starts with 0"},
      {"~1.2-rc_1", "version: ~1.2-rc_1 - version conversion error: Invalid Semantic Version"},
  };
  for (const auto& b : bad) EXPECT_EQ(semVersFromTilda(b.text).second.Message(), b.error) << b.text;
  // Blanks around the number are dropped, while the "~  " row above, with nothing but blanks,
  // counts as a missing version.
  EXPECT_EQ(ShowBounds(semVersFromTilda("~ 1.2 ")), "1.2.0 .. 1.3.0");
}

TEST(MetadataVersion, ExtendedCompare) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // Segments compare as numbers, so 1.10 is above 1.9. A missing segment ranks below a present
  // one, even a zero (1.0 is below 1.0.0), and letters rank above numbers (1.0.a is above 1.0.5).
  // A version without a suffix is above one with it. Suffixes compare as text, which puts rc10
  // below rc9. Empty segments are skipped, so 1..2 equals 1.2.
  Case cases[] = {
      {"1.10", "1.9", 1},
      {"1.0", "1.0.0", -1},
      {"1.0.a", "1.0.5", 1},
      {"2.0", "2.0-rc", 1},
      {"2.0-rc10", "2.0-rc9", -1},
      {"1..2", "1.2", 0},
      {" 1.2 ", "1.2", 0},
      {"1.b", "1.a", 1},
      {"1.0-rc", "1.0-rc", 0},
      {"1.0-a-b", "1.0-a", 1},
      {"", "", 0},
      {"", "0", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keltExtendedCompare(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Swapping the arguments must give the exact opposite, since an order without this symmetry
    // could not be used for sorting. It also holds the function to -1, 0 and 1 in both directions.
    EXPECT_EQ(keltExtendedCompare(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(MetadataVersion, CompatibleVersionAndVersionOrder) {
  struct Case {
    const char* compatible;
    const char* version;
    bool want;
  };
  // The parts named decide how tight the match is: 2 accepts 2.9.1, 2.3 stays within 2.3, and
  // 2.3.1 wants that patch, though it lets its pre-release 2.3.1-rc1 pass. With a minor of 0 the
  // major alone counts, so 2.0.5 accepts 2.9.0. The wildcard is matched in capitals only, and a
  // text that cannot be read, such as 2.x, accepts nothing.
  Case cases[] = {
      {"", "9.9.9", true},      {"ANY", "0.1.0", true},    {"any", "2.0.0", false},
      {"2", "2.9.1", true},     {"2", "3.0.0", false},     {"2.0.5", "2.9.0", true},
      {"2.3", "2.3.7", true},   {"2.3", "2.4.0", false},   {"2.3", "3.3.0", false},
      {"2.3.1", "2.3.1", true}, {"2.3.1", "2.3.2", false}, {"~2.3", "2.3.5", true},
      {"~2.3", "2.4.0", false}, {"2.x", "2.0.0", false},   {"2.3.1", "2.3.1-rc1", true},
  };
  for (const auto& c : cases) {
    Package p;
    p.CompatibleVersion = c.compatible;
    EXPECT_EQ(p.IsCompatibleVersion(PkgSemVer(c.version, "").first), c.want)
        << c.compatible << " accepts " << c.version;
  }

  auto local = [](const char* version, const char* installer) {
    LocalPackage lp;
    lp.Version = version;
    lp.InstallerType = installer;
    return lp;
  };
  struct Order {
    LocalPackage a, b;
    int want;
  };
  // A result of 0 does not prove equal versions: an empty or unreadable version on one side also
  // gives 0. The third row is a true tie, because p2 reads 1.2.3.b2 as 1.2.3.
  Order orders[] = {
      {local("2.0", "archive"), local("1.9", "archive"), 1},
      {local("1.2.3.4", "archive"), local("1.2.3", "archive"), -1},
      {local("1.2.3.b2", "p2"), local("1.2.3", "archive"), 0},
      {local("", "archive"), local("1.0", "archive"), 0},
      {local("latest", "archive"), local("1.0", "archive"), 0},
  };
  for (const auto& o : orders)
    EXPECT_EQ(o.a.CompareVersions(&o.b), o.want) << o.a.Version << " vs " << o.b.Version;
  // A null partner gives 0 as well and is not dereferenced.
  EXPECT_EQ(local("1.0", "").CompareVersions(nullptr), 0);
}

// The label has no part in the search; it tells apart two entries with the same id and version.
Package Pkg(const char* id, const char* version, const char* installer = "archive",
            const char* label = "") {
  Package p;
  p.Id = id;
  p.Version = version;
  p.InstallerType = installer;
  p.Label = label;
  return p;
}

// Built once, on the first call, and shared as a constant by the tests that search it. The order
// of the entries matters, because a tie is settled by position: a search for "dup" returns the one
// labelled first.
const std::vector<Package>& Manifest() {
  static const std::vector<Package> m = [] {
    std::vector<Package> v = {
        Pkg("tool", "1.0.0"),
        Pkg("tool", "2.0.0"),
        Pkg("lib", "1.2.0"),
        Pkg("lib", "1.2.5"),
        Pkg("lib", "1.3.0"),
        Pkg("solo", "1.0.0"),
        Pkg("dup", "1.0", "archive", "first"),
        Pkg("dup", "1.0", "archive", "second"),
        Pkg("odd", "1.0.5"),
        Pkg("odd", "1.0.a"),
        Pkg("zero", "0.0.0-rc1"),
        Pkg("zero", "0.0.0-rc2"),
        Pkg("wide", "1.2.3.4"),
        Pkg("wide", "1.2.3.9"),
        Pkg("wide", "1.2.4"),
    };
    Archive win;
    win.OS = "windows";
    win.Arch = "amd64";
    Package w1 = Pkg("win", "1.0", "conan"), w2 = Pkg("win", "2.0", "conan");
    // The only archive is for windows on amd64. The package listing leaves such entries out on
    // another platform, while the closest search still finds them, and there is a check for both.
    w1.Archives = w2.Archives = {win};
    v.push_back(w1);
    v.push_back(w2);
    return v;
  }();
  return m;
}

TEST(MetadataVersion, ManifestClosestSearch) {
  struct Case {
    const char* id;
    const char* version;
    bool closest;
    const char* want;  // "version[ label]" or "error: ..."
  };
  // With closest set, the highest version not above the request wins: 1.5 against 1.0.0 and 2.0.0
  // gives 1.0.0, and 0.5 fails because both are above it. Without it the version itself must be
  // present. Empty text or a bare "~" asks for the newest. A tilde range gives the highest version
  // inside it under either flag, so ~1.2 finds 1.2.5 and not 1.3.0. An id with a single entry
  // answers even 9.9 or ~3, but only with closest set.
  Case cases[] = {
      {"tool", "1.5", true, "1.0.0"},
      {"tool", "0.5", true, "error: package \"tool\" version \"0.5\" not found in manifest"},
      {"tool", "1.5", false, "error: package: \"tool\"; version \"1.5\" not found in the manifest"},
      {"tool", "", false, "2.0.0"},
      {"tool", "~", false, "2.0.0"},
      {"tool", " 1.0.0 ", false, "1.0.0"},
      {"tool", "abc", true,
       "error: package \"tool\": cannot compare to requested version \"abc\": cannot normalize "
       "version \"abc\""},
      {"solo", "~3", true, "1.0.0"},
      {"solo", "9.9", true, "1.0.0"},
      {"solo", "~3", false, "error: package \"solo\": no version in compatibility range \"~3\""},
      {"lib", "~1.2", false, "1.2.5"},
      {"lib", "~1.2", true, "1.2.5"},
      {"lib", "~1.4", true, "error: package \"lib\": no version in compatibility range \"~1.4\""},
      {"lib", "1.~2", true, "error: package \"lib\": invalid version \"1.~2\""},
      {"lib", "~1.2-rc", true,
       "error: package \"lib\": tilde base \"1.2-rc\": strconv.ParseInt: parsing \"2-rc\": "
       "invalid syntax"},
      {"missing", " 1.0 ", true,
       "error: package: \"missing\"; version: \" 1.0 \" not found in the manifest"},
      {"dup", "1.0", false, "1.0 first"},
      {"dup", "", false, "1.0 first"},
      {"odd", "", false, "1.0.a"},
      {"zero", "", false, "0.0.0-rc2"},
      {"wide", "~1.2.3.4", false, "1.2.3.4"},  // four parts: a pre-release range
      {"win", "2.0", false, "2.0"},            // no platform rule here
  };
  for (const auto& c : cases) {
    auto [pkg, err] = SearchManifestClosestPackage(Manifest(), c.id, c.version, c.closest);
    std::string got =
        err ? "error: " + err.Message() : pkg.Version + (pkg.Label.empty() ? "" : " " + pkg.Label);
    EXPECT_EQ(got, c.want) << c.id << " " << c.version << " closest=" << c.closest;
    if (err) {
      // A failed search must hand back a default Package, so a caller that overlooks the error
      // does not find a half-matched entry.
      EXPECT_EQ(pkg, Package{});
    }
  }
}

TEST(MetadataVersion, ManifestPackagesAndEngine) {
  auto [lib, err] = SearchManifestPackages(Manifest(), "lib");
  ASSERT_TRUE(err.ok());
  // The lib entries carry no archives, so this count does not depend on the platform the test runs
  // on.
  EXPECT_EQ(lib.size(), 3u);
  // The id is in the list, but its entries are ruled out by platform, and the message is the same
  // as for an unknown id. This holds only where the tests do not run on windows with amd64.
  EXPECT_EQ(SearchManifestPackages(Manifest(), "win").second.Message(),
            "Package: win not found in the manifest");

  // The installer types act as tags that show which entry was chosen. Two entries share version
  // 2.0 to show that the fallback keeps the last of equals, while the search for "dup" keeps the
  // first.
  std::vector<Package> m = {
      Pkg("eng", "1.0", "a"),       Pkg("eng", "2.0", "b"),        Pkg("eng", "2.0", "c"),
      Pkg("bad", "1.0", "archive"), Pkg("bad", "bad!", "archive"), Pkg("none", "1.0", ""),
      Pkg("none", "2.0", ""),       Pkg("zero", "0.0.0-a", "x"),   Pkg("zero", "0.0.0-b", "y"),
  };
  struct Case {
    const char* id;
    const char* version;
    const char* want;
  };
  // One unreadable version makes the whole fallback fail for "bad"; it is not skipped. For "none"
  // an entry is found, but its empty installer type is an error. In semver a numeric pre-release
  // sorts below a textual one, so 0.0.0-0 is under both "zero" entries, the closest search fails
  // and the fallback takes the newest, y.
  Case cases[] = {
      {"eng", "1.0", "a"},  // the closest search finds it
      {"eng", "0.1", "c"},  // fallback: newest, the last of equal versions
      {"bad", "0.1", "error: Invalid Semantic Version"},
      {"none", "0.1", "error: Installer type is not found for package none/0.1"},
      {"missing", "1", "error: Package: missing not found in the manifest"},
      {"zero", "0.0.0-0", "y"},  // pre-releases of 0.0.0 are still candidates
  };
  for (const auto& c : cases) {
    auto [engine, e] = SearchManifestEngine(m, c.id, c.version);
    EXPECT_EQ(e ? "error: " + e.Message() : engine, c.want) << c.id << " " << c.version;
  }
}

TEST(MetadataVersion, LocalPackageSearch) {
  auto local = [](const char* id, const char* version, const char* path) {
    LocalPackage lp;
    lp.Id = id;
    lp.Version = version;
    lp.InstallerType = "archive";
    lp.Path = path;
    return lp;
  };
  // The paths identify the entries, since versions repeat. Ties go both ways here: a named version
  // returns the first match, /a1, while the newest is the last of equals, /a2-later.
  std::vector<LocalPackage> pkgs = {
      local("a", "1.0", "/a1"),       local("a", "2.0", "/a2"),     local("a", "2.0", "/a2-later"),
      local("a", "garbage", "/ag"),   local("a", "1.0", "/a1-dup"), local("z", "0.0.0-rc1", "/z1"),
      local("z", "0.0.0-rc0", "/z0"), local("g", "nope", "/g"),
  };
  struct Case {
    const char* id;
    const char* version;
    const char* want;  // path or error
  };
  // A named version is matched as text, so "garbage" is found although it cannot be parsed. In the
  // search for the newest, unreadable versions are passed over, and "g", which has no other,
  // counts as not found.
  Case cases[] = {
      {"a", "1.0", "/a1"},
      {"a", "garbage", "/ag"},
      {"a", "", "/a2-later"},
      {"z", "", "/z1"},
      {"a", "9", "error: Package a version 9 not found in local packages"},
      {"g", "", "error: Package g not found in local packages"},
      {"q", "", "error: Package q not found in local packages"},
  };
  for (const auto& c : cases) {
    auto [p, err] = SearchLocalPackage(pkgs, c.id, c.version);
    EXPECT_EQ(err ? "error: " + err.Message() : p->Path, c.want) << c.id << " " << c.version;
  }
  // The answer is the caller's own element.
  SearchLocalPackage(pkgs, "a", "1.0").first->Path = "/moved";
  // The pointer leads into the vector, so it stays valid only until the vector is destroyed or has
  // to reallocate.
  EXPECT_EQ(pkgs[0].Path, "/moved");
}

TEST(MetadataVersion, InstalledVersionsMeetRequestedOnes) {
  struct Case {
    const char* installed;
    const char* installer;
    const char* requested;
    bool meets;
  };
  // The low bound belongs to the range and the high one does not: ~1 takes 1.0.0 but not 2.0.0.
  // Here ~1.2.3 reaches up to 1.3.0, unlike semVersFromTilda, which ends it at 1.2.4. A version or
  // range that cannot be read gives false and no error.
  const Case cases[] = {
      {"1.1.0", "archive", "~1", true},
      {"1.0.0", "archive", "~1", true},
      {"1.99.3", "archive", "~1", true},
      {"2.0.0", "archive", "~1", false},
      {"0.9.9", "archive", "~1", false},
      {"1.2.7", "archive", "~1.2", true},
      {"1.3.0", "archive", "~1.2", false},
      // The graph's rule: a patch number raises the floor, the minor still bounds it.
      {"1.2.9", "archive", "~1.2.3", true},
      {"1.2.2", "archive", "~1.2.3", false},
      {"1.3.0", "archive", "~1.2.3", false},
      {"1.2.0.4", "archive", "~1", true},  // read by the installer's rules
      {"not.a.version", "archive", "~1", false},
      {"1.1.0", "archive", "1.1.0", true},
      {"1.1.0", "archive", "1.1", false},  // not a range: the same text only
      {"1.1.0", "archive", "", true},
      {"1.1.0", "archive", "~", true},
      {"1.1.0", "archive", "~1.2.3-beta", false},  // no range of the graph's form
  };
  for (const auto& c : cases)
    EXPECT_EQ(VersionMeets(c.installed, c.installer, c.requested), c.meets)
        << c.installed << " for " << c.requested;

  auto [range, err] = ParseTildeRange("~1.2");
  // These two checks stop the test, because reading through an empty optional below would be
  // undefined behaviour.
  ASSERT_FALSE(err);
  ASSERT_TRUE(range);
  EXPECT_EQ(range->low.String(), "1.2.0");
  EXPECT_TRUE(range->minorNamed);
  // An empty optional without an error means that no range was asked for, as with a plain version
  // or a bare "~". A number too large to parse is an error instead, so callers have three outcomes
  // to tell apart.
  EXPECT_FALSE(ParseTildeRange("1.2").first);
  EXPECT_FALSE(ParseTildeRange("~").first);
  EXPECT_TRUE(ParseTildeRange("~99999999999999999999").second);
}

TEST(MetadataVersion, LatestInstalledLeavesUnreadableVersionsUnranked) {
  auto local = [](const char* version) {
    LocalPackage lp;
    lp.Id = "a";
    lp.Version = version;
    lp.InstallerType = "archive";
    return lp;
  };
  struct Case {
    std::vector<const char*> versions;
    const char* latest;  // "" for none
    std::vector<const char*> unranked;
  };
  // A lone record is the latest even if its version cannot be read, as there is nothing to rank it
  // against. With several records the unreadable ones are set aside, and if none can be read there
  // is no latest at all.
  const Case cases[] = {
      {{"1.0.0", "2.0.0", "1.5.0"}, "2.0.0", {}},
      {{"2.0", "2.0.0"}, "2.0.0", {}},  // the later of equal versions
      {{"not.a.version"}, "not.a.version", {}},
      {{"not.a.version", "1.0.0", "odd"}, "1.0.0", {"not.a.version", "odd"}},
      {{"x.bad", "y.bad"}, "", {"x.bad", "y.bad"}},
      {{}, "", {}},
  };
  for (const auto& c : cases) {
    std::vector<LocalPackage> records;
    for (const char* v : c.versions) records.push_back(local(v));
    // Pointers are taken only once the records are complete, since a push_back may move the
    // elements and leave earlier pointers dangling.
    std::vector<const LocalPackage*> ptrs;
    for (const auto& r : records) ptrs.push_back(&r);
    auto [latest, unranked] = LatestInstalled(ptrs);
    // A null latest shows as empty text, which is how the table writes "none".
    EXPECT_EQ(latest ? latest->Version : "", c.latest);
    std::vector<std::string> got, want(c.unranked.begin(), c.unranked.end());
    for (const LocalPackage* u : unranked) got.push_back(u->Version);
    // The vectors are compared element by element, so the unranked records must keep their input
    // order.
    EXPECT_EQ(got, want);
  }
}

// Collects what is sent to the global error hook, so the tests can assert both that a message was
// logged and that none was.
class MetadataFindDependency : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = LogErrorFn;
    LogErrorFn = [this](const std::string& m) { errors_.push_back(m); };
  }
  // The hook captures this fixture, so it has to be taken out before the object goes away; a later
  // call would use a dead pointer.
  void TearDown() override { LogErrorFn = saved_; }
  static Dependency Dep(const char* id, const char* version, const char* path = "") {
    Dependency d;
    d.Id = id;
    d.Version = version;
    d.InstallerType = "archive";
    d.Path = path;
    return d;
  }
  std::vector<std::string> errors_;
  LogLineFn saved_;
};

TEST_F(MetadataFindDependency, PicksExactThenBoundaryPrefixThenClosest) {
  struct Case {
    std::vector<const char*> versions;
    const char* wanted;
    const char* picked;  // version of the result, nullptr for none
  };
  // An earlier rule beats a later one: for 3.0 the unversioned entry wins although 2.0 is the
  // closest below. The last row has no answer, since 1.0 is under both candidates and is a prefix
  // of neither, and it causes the one error checked after the loop.
  Case cases[] = {
      {{"1.0"}, "5.0", "1.0"},               // a single candidate, whatever its version
      {{"1.0", "1.0.1"}, "1.0.1", "1.0.1"},  // exact before prefix
      {{"1.0", "2.0"}, "1.0.5", "1.0"},      // prefix at a segment boundary
      {{"1.0", "2.0"}, "1.0-rc1", "1.0"},
      {{"1.1", "1.10"}, "1.10.2", "1.10"},  // 1.1 is no prefix of 1.10
      {{"1.1", "1.10"}, "1.15", "1.10"},    // closest not above
      {{"1.0", "2.0"}, ">=1.0", "2.0"},     // a range searches the newest
      {{"1.0", "2.0"}, ">=1.0 <3.0", "2.0"},
      {{"", "2.0"}, "3.0", ""},  // an unversioned entry fits any request
      {{"", "2.0"}, "2.0", "2.0"},
      {{"2.0", "3.0"}, "~2", "2.0"},
      {{"2.0", "3.0"}, "1.0", nullptr},
  };
  for (const auto& c : cases) {
    EnginesDepsMap m;
    for (const char* v : c.versions) m["archive"].push_back(Dep("a", v));
    // The foreign entry shows that candidates are counted by id: with versions {"1.0"} the list
    // has two entries, yet "a" still has a single candidate.
    m["archive"].push_back(Dep("other", "1.0"));
    Dependency* d = FindDependency(m, "a", c.wanted, "archive");
    if (c.picked == nullptr) {
      EXPECT_EQ(d, nullptr) << c.wanted;
      continue;
    }
    ASSERT_NE(d, nullptr) << c.wanted;
    EXPECT_EQ(d->Version, c.picked) << c.wanted;
    // The result must lie inside the map's own vector, so that a change made through it reaches
    // the map. Such a pointer is lost when the vector reallocates.
    EXPECT_GE(d, m["archive"].data());
    EXPECT_LT(d, m["archive"].data() + m["archive"].size()) << "points into the map's list";
  }
  // Of the twelve lookups only the one without a result may log.
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0],
            "FindDependency: No dependency found for id: a, version: 1.0, engine: archive; engine "
            "deps: [{Id:a Version:2.0 CrossBoundary:[] InstallerType:archive Reference: Path: "
            "Force:false LocalPackage:<nil> PackageType:} {Id:a Version:3.0 CrossBoundary:[] "
            "InstallerType:archive Reference: Path: Force:false LocalPackage:<nil> PackageType:} "
            "{Id:other Version:1.0 CrossBoundary:[] InstallerType:archive Reference: Path: "
            "Force:false LocalPackage:<nil> PackageType:}]");
}

TEST_F(MetadataFindDependency, MissingEngineOrIdAndDependencyCopies) {
  EnginesDepsMap m{{"archive", {Dep("a", "1.0", "/first"), Dep("a", "1.0", "/second")}}};
  EXPECT_EQ(FindDependency(m, "a", "1.0", "conan"), nullptr);
  // This has to come before the lookup of "b", which does log.
  EXPECT_TRUE(errors_.empty()) << "an engine without a list is not an error";

  EXPECT_EQ(FindDependency(m, "b", "1.0", "archive"), nullptr);
  ASSERT_EQ(errors_.size(), 1u);
  // Searching backwards from position 0 is a test for the beginning only, so the rest of the
  // dumped list is left open. An unknown id leaves the version out of the message, unlike a
  // version that fits nothing.
  EXPECT_TRUE(errors_[0].rfind("FindDependency: No dependency found for id: b; engine: archive; "
                               "deps: [{Id:a Version:1.0 ",
                               0) == 0)
      << errors_[0];

  // Both entries are equal but for the path, so this shows that the first one wins.
  EXPECT_EQ(FindDependency(m, "a", "1.0", "archive")->Path, "/first");
  FindDependency(m, "a", "1.0", "archive")->Path = "/changed";
  EXPECT_EQ(m["archive"][0].Path, "/changed");

  std::vector<Dependency> deps = {Dep("a", "1.0", "/x"), Dep("a", "2.0", "/y")};
  // The result is a value and not a pointer into deps, so changing it would leave the list as it
  // is. Since 1.5 lies between 1.0 and 2.0, the closest search gives the first entry, and the
  // exact search below fails.
  auto [copy, err] = SearchDependenciesClosestPackage(deps, "a", "1.5", true);
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(copy.Path, "/x");
  EXPECT_EQ(SearchDependenciesClosestPackage(deps, "a", "1.5", false).second.Message(),
            "package: \"a\"; version \"1.5\" not found in the manifest");
}

}  // namespace
}  // namespace kelt::kelt_core::metadata
