/*
 * Checks the package search, the group search and the version parsing beneath them, on site lists
 * built in memory and on sites read over HTTP from a fixture server. A table of cases goes through
 * MakeSites into the package search, and each result is compared with either a package name or an
 * exact error text. The group test runs several requests over one shared list, since groups ignore
 * the platform and return a partial result with a conversion error. The HTTP test has to set the
 * root distro address before it searches without a list, and later swaps the served answer for a
 * 404.
 */
#include "vask/v_pkg/search.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/fixture_server.h"
#include "vask/v_pkg/remote.h"

namespace kelt::vask::v_pkg {

using kelt::testing::FixtureServer;
using v_api::VaskGroup;
using v_api::VaskPackage;
using v_api::VaskSite;

namespace {

// One package of a fixture site: its name tells which one the search picked.
struct P {
  // The table rows fill this struct by position, so the order of the fields matters. {"a",
  // "1.0.0"} leaves the platform empty, has no tags and takes the id "tool", which is the id the
  // cases search for.
  std::string name;
  std::string version;
  // Empty os and arch together mean any platform. An os without an arch does not pass, as the case
  // with "linux" and "" expects.
  std::string os = "";
  std::string arch = "";
  std::vector<std::string> tags = {};
  std::string id = "tool";
};

// Sites as Site() leaves them: packages sorted.
std::vector<VaskSite> MakeSites(const std::vector<std::vector<P>>& spec) {
  std::vector<VaskSite> sites;
  for (const auto& ps : spec) {
    VaskSite s;
    for (const auto& p : ps) {
      VaskPackage pkg;
      pkg.Id = p.id;
      pkg.Name = p.name;
      pkg.Version = p.version;
      pkg.Os = p.os;
      pkg.Arch = p.arch;
      pkg.Tags = p.tags;
      s.Packages.push_back(pkg);
      // Each package also yields a group with the same id, name and version. Os, arch and tags are
      // not carried over, so a group search can pick an entry whose package the platform filter
      // rejects.
      VaskGroup g;
      g.Id = p.id;
      g.Name = p.name;
      g.Version = p.version;
      s.Groups.push_back(g);
    }
    // Only the packages are sorted; groups keep the order of the spec, which CompositeGroups
    // depends on. The stable sort leaves packages that compare equal in spec order, so the winner
    // among them is predictable.
    std::stable_sort(s.Packages.begin(), s.Packages.end(), v_api::PackageLess);
    sites.push_back(std::move(s));
  }
  return sites;
}

}  // namespace

// Ranking runs over the whole site list, not site by site. Among equal versions the later
// candidate wins: 1.0.0 in the second site beats 1.0.0 in the first, and 1.0.0+b beats 1.0.0+a in
// sorted order. An empty request is the exception, as it stops at the first empty version even
// when an earlier site offers 9.0.0.
TEST(VaskSearch, ClosestPackage) {
  struct Case {
    const char* what;
    // The outer list holds sites, the inner ones their packages. The order of the sites is part of
    // a case, because it decides ties.
    std::vector<std::vector<P>> sites;
    // An empty text or a lone "~" asks for the latest, "~1.2" sets a lower bound without an upper
    // one, and other texts have to equal the package's version text. With 1.1.0, 1.2.0 and 2.5.0
    // on offer, "~1.2" therefore finds 2.5.0.
    std::string request;
    // Lets an exact request without a text match fall back to the highest version above it: 1.2.0
    // against 1.1.0, 1.3.0 and 1.4.0 gives 1.4.0, not the nearer 1.3.0. An empty package version
    // is kept only when nothing else fits.
    bool closest = false;
    // A package tagged a and b passes a request for a; an untagged one fails it, even with a
    // higher version.
    std::vector<std::string> tags = {};
    // Left empty, these keep the platform of the running machine. The case that wants "here" has
    // no override and expects linux with amd64, so the table presumes such a host.
    std::string os = "", arch = "";
    std::string want;  // the name of the package found, or the error
  };
  // The expected messages differ in punctuation by the path that fails, so copy them exactly.
  // "~1.x" misses the pattern and has a semicolon after the id; "~99999999999999999999" fits the
  // pattern but is too large for 64 bits, and has a comma. A package version that does not convert
  // is reported with a colon after "version" for latest and without one for a tilde.
  const std::vector<Case> cases = {
      {"empty request: first empty version in site order",
       {{{"high", "9.0.0"}}, {{"e1", ""}, {"x", "1.0.0"}}, {{"e2", ""}}},
       "",
       false,
       {},
       "",
       "",
       "e1"},
      {"empty request without empty versions: the highest",
       {{{"a", "1.0.0"}, {"b", "2.0.0"}, {"c", "1.5.0"}}},
       "",
       false,
       {},
       "",
       "",
       "b"},
      {"~ alone is latest; an empty version is no text match then",
       {{{"e", ""}, {"a", "1.0.0"}}},
       "~",
       false,
       {},
       "",
       "",
       "a"},
      {"tilde bound has no upper limit",
       {{{"a", "1.1.0"}, {"b", "1.2.0"}, {"c", "2.5.0"}}},
       "~1.2",
       false,
       {},
       "",
       "",
       "c"},
      {"tilde bound above everything",
       {{{"a", "1.1.0"}}},
       "~1.2",
       false,
       {},
       "",
       "",
       "Package: tool; version: ~1.2 not found"},
      {"tilde pre-release below its bound",
       {{{"a", "1.0.0-rc1"}}},
       "~1",
       false,
       {},
       "",
       "",
       "Package: tool; version: ~1 not found"},
      {"tilde that does not fit the pattern",
       {{{"a", "1.0.0"}}},
       "~1.x",
       false,
       {},
       "",
       "",
       "Package tool; version: ~1.x - version compatibility format error"},
      {"tilde bound that does not parse",
       {{{"a", "1.0.0"}}},
       "~99999999999999999999",
       false,
       {},
       "",
       "",
       "Package tool, version: ~99999999999999999999 - version compatibility format error"},
      {"exact request without closest",
       {{{"a", "1.1.0"}, {"b", "1.3.0"}}},
       "1.2.0",
       false,
       {},
       "",
       "",
       "Package: tool; version: 1.2.0 not found"},
      {"exact request with closest",
       {{{"a", "1.1.0"}, {"b", "1.3.0"}, {"c", "1.4.0"}}},
       "1.2.0",
       true,
       {},
       "",
       "",
       "c"},
      {"exact is text: v1.0.0 is not 1.0.0",
       {{{"a", "v1.0.0"}}},
       "1.0.0",
       false,
       {},
       "",
       "",
       "Package: tool; version: 1.0.0 not found"},
      {"exact text match wins over a higher version met earlier",
       {{{"hi", "2.0.0"}}, {{"exact", "1.0.0"}, {"hi2", "3.0.0"}}},
       "1.0.0",
       true,
       {},
       "",
       "",
       "exact"},
      {"closest keeps an empty version when nothing fits",
       {{{"e", ""}}},
       "1.0.0",
       true,
       {},
       "",
       "",
       "e"},
      {"closest replaces an empty version by a fitting one",
       {{{"e", ""}, {"a", "2.0.0"}}},
       "1.0.0",
       true,
       {},
       "",
       "",
       "a"},
      {"latest does not skip pre-releases",
       {{{"a", "1.0.0"}, {"b", "2.0.0-beta"}, {"c", "1.9.0"}}},
       "",
       false,
       {},
       "",
       "",
       "b"},
      {"the word latest is no request",
       {{{"a", "1.0.0"}}},
       "latest",
       false,
       {},
       "",
       "",
       "Package tool; version: latest - version conversion error"},
      {"equal versions: the later site wins",
       {{{"s1", "1.0.0"}}, {{"s2", "1.0.0"}}},
       "",
       false,
       {},
       "",
       "",
       "s2"},
      {"equal versions under a tilde: the later site wins",
       {{{"s1", "1.0.0"}}, {{"s2", "1.0.0"}}},
       "~1",
       false,
       {},
       "",
       "",
       "s2"},
      {"build metadata takes no part: later in sorted order wins",
       {{{"b", "1.0.0+b"}, {"a", "1.0.0+a"}}},
       "",
       false,
       {},
       "",
       "",
       "b"},
      {"four-part versions rank by the fourth number, not by text order",
       {{{"ten", "5.0.0.10"}, {"nine", "5.0.0.9"}}},
       "",
       false,
       {},
       "",
       "",
       "ten"},
      {"four-part versions across sites",
       {{{"ten", "5.0.0.10"}}, {{"nine", "5.0.0.9"}}},
       "~5",
       false,
       {},
       "",
       "",
       "ten"},
      {"four-part closest request keeps its fourth number",
       {{{"nine", "5.0.0.9"}, {"eleven", "5.0.0.11"}}},
       "5.0.0.10",
       true,
       {},
       "",
       "",
       "eleven"},
      {"a missing fourth number reads as 0 beside one that has it",
       {{{"ten", "5.0.0.10"}}, {{"three", "5.0.0"}, {"nine", "5.0.0.9"}}},
       "",
       false,
       {},
       "",
       "",
       "ten"},
      {"a three-part version below a four-part one of the same three numbers",
       {{{"four", "5.0.0.3"}}, {{"three", "5.0.0"}}},
       "",
       false,
       {},
       "",
       "",
       "four"},
      {"a closest three-part request takes the four-part version above it",
       {{{"zero", "4.9.9"}, {"nine", "5.0.0.9"}}},
       "5.0.0",
       true,
       {},
       "",
       "",
       "nine"},
      {"unconvertible version under latest",
       {{{"a", "1.0.0"}, {"bad", "bad"}}},
       "",
       false,
       {},
       "",
       "",
       "Package: tool version: bad, conversion error: Version bad, has wrong format"},
      {"unconvertible version under a tilde",
       {{{"a", "1.0.0"}, {"bad", "bad"}}},
       "~1",
       false,
       {},
       "",
       "",
       "Package: tool version bad, conversion error: Version bad, has wrong format"},
      {"an exact request never converts package versions",
       {{{"bad", "bad"}, {"a", "1.0.0"}}},
       "1.0.0",
       false,
       {},
       "",
       "",
       "a"},
      {"other ids are ignored",
       {{{"o", "9.0.0", "", "", {}, "other"}, {"a", "1.0.0"}}},
       "",
       false,
       {},
       "",
       "",
       "a"},
      {"ids match with their letter case",
       {{{"o", "1.0.0", "", "", {}, "Tool"}}},
       "",
       false,
       {},
       "",
       "",
       "Package: tool; version:  not found"},
      {"any-platform and this platform pass",
       {{{"any", "1.0.0"},
         {"here", "2.0.0", "linux", "amd64"},
         {"win", "3.0.0", "windows", "amd64"},
         {"arm", "4.0.0", "linux", "arm64"}}},
       "",
       false,
       {},
       "",
       "",
       "here"},
      {"naming only the OS never passes",
       {{{"half", "1.0.0", "linux", ""}}},
       "",
       false,
       {},
       "",
       "",
       "Package: tool; version:  not found"},
      {"overrides replace this platform",
       {{{"here", "2.0.0", "linux", "amd64"}, {"win", "1.0.0", "windows", "arm64"}}},
       "",
       false,
       {},
       "windows",
       "arm64",
       "win"},
      {"required tags all present",
       {{{"ab", "1.0.0", "", "", {"a", "b"}}, {"none", "2.0.0"}}},
       "",
       false,
       {"a"},
       "",
       "",
       "ab"},
      {"untagged package fails a tag requirement",
       {{{"none", "2.0.0"}}},
       "",
       false,
       {"a"},
       "",
       "",
       "Package: tool; version:  not found"},
      {"empty site list finds nothing",
       {},
       "1.0.0",
       true,
       {},
       "",
       "",
       "Package: tool; version: 1.0.0 not found"},
  };
  for (const auto& c : cases) {
    // The search takes a pointer to a mutable list, so each case builds its own and cannot affect
    // the next.
    auto sites = MakeSites(c.sites);
    auto [pkg, err] = SearchClosestPackageWithOverride("tool", c.request, c.tags, c.closest, &sites,
                                                       c.os, c.arch);
    // Name and error share the one field, so a search that fails where a package is wanted shows
    // up as a text mismatch, and so does the reverse.
    if (err) {
      EXPECT_EQ(err.Message(), c.want) << c.what;
      EXPECT_FALSE(pkg.has_value()) << c.what;
    } else {
      // An ASSERT leaves the whole test, so the cases after a failure here do not run; in return
      // the dereference below never meets an empty result.
      ASSERT_TRUE(pkg.has_value()) << c.what;
      EXPECT_EQ(pkg->Name, c.want) << c.what;
    }
  }
}

TEST(VaskSearch, CompositeGroups) {
  // Groups have no platform: a "windows" package's group is still a candidate.
  auto sites = MakeSites(
      {{{"g1", "1.0.0", "windows", "amd64"}, {"g2", "2.0.0"}, {"bad", "x.y"}, {"g3", "3.0.0"}}});
  // Groups are visited in spec order: g1 (1.0.0) fits the bound, g2 (2.0.0) replaces it, then x.y
  // does not convert and ends the walk before g3 (3.0.0) is reached. That is why g2 comes back and
  // not g3.
  auto [g, err] = SearchClosestCompositePackage("tool", "~1", &sites, false);
  EXPECT_EQ(err.Message(),
            "Package: tool version x.y, conversion error: Version x.y, has wrong format");
  ASSERT_TRUE(g.has_value());  // the best group before the bad one comes with the error
  EXPECT_EQ(g->Name, "g2");

  // An empty request stops at the same group, but its message has a colon after "version", as in
  // the package search.
  auto [g0, err0] = SearchClosestCompositePackage("tool", "", &sites, false);
  EXPECT_EQ(err0.Message(),
            "Package: tool version: x.y, conversion error: Version x.y, has wrong format");
  EXPECT_EQ(g0->Name, "g2");

  auto [g1, err1] = SearchClosestCompositePackage("tool", "1.0.0", &sites, false);
  ASSERT_TRUE(err1.ok());
  EXPECT_EQ(g1->Name, "g1");

  // No group has this text. The walk also gets past x.y without a conversion error, because an
  // exact request compares texts only. The message begins with "Package group", unlike that of the
  // package search.
  auto [g2, err2] = SearchClosestCompositePackage("tool", "1.5.0", &sites, false);
  EXPECT_EQ(err2.Message(), "Package group: tool; version: 1.5.0 not found");
  EXPECT_FALSE(g2.has_value());

  // A malformed bound yields no group at all, whereas the conversion error above carries the best
  // one so far.
  auto [g3, err3] = SearchClosestCompositePackage("tool", "~1.x", &sites, false);
  EXPECT_EQ(err3.Message(), "Package tool; version: ~1.x - version compatibility format error");
  EXPECT_FALSE(g3.has_value());

  // The package search gives nothing with its conversion error.
  auto [p, perr] = SearchClosestPackageWithOverride("tool", "~1", {}, false, &sites, "", "");
  EXPECT_FALSE(perr.ok());
  EXPECT_FALSE(p.has_value());
}

TEST(VaskSearch, WithoutASiteListTheSitesAreRead) {
  FixtureServer srv;
  // Neither package names a platform, so this test gives the same result on any host. The
  // addresses are relative on purpose.
  srv.Serve("/site.json", R"({"packages":[{"id":"tool","version":"1.0.0","url":"t.zip"},
      {"id":"tool","version":"1.2.0","url":"t12.zip"}],"groups":[{"id":"grp","version":"2.0.0"}]})");
  srv.Serve("/distro.json", R"({"sites":[{"url":"site.json"}]})");
  // A search without a list starts from this address, so it has to be set first.
  SetRootDistroUrl(srv.Url("/distro.json"));
  auto [pkg, err] = SearchClosestPackageWithOverride("tool", "", {}, false, nullptr, "", "");
  ASSERT_TRUE(err.ok()) << err.Message();
  // 1.2.0 wins over 1.0.0, and its relative "t12.zip" comes back as a full address on the server.
  EXPECT_EQ(pkg->Url, srv.Url("/t12.zip"));
  // The bound is inclusive: "~2" becomes 2.0.0 and the group at exactly 2.0.0 passes.
  auto [grp, gerr] = SearchClosestCompositePackage("grp", "~2", nullptr, false);
  ASSERT_TRUE(gerr.ok()) << gerr.Message();
  EXPECT_EQ(grp->Version, "2.0.0");

  // An empty list is not an absent one.
  std::vector<VaskSite> none;
  // The server still offers "tool" at this point, so "not found" shows that an empty list is
  // searched as given and not replaced by a read.
  auto [p0, e0] = SearchClosestPackageWithOverride("tool", "", {}, false, &none, "", "");
  EXPECT_EQ(e0.Message(), "Package: tool; version:  not found");

  // The sites were read successfully before, yet the next searches report the 404: a search
  // without a list reads the distro again. The error joins the status line and the body.
  srv.ServeStatus("/distro.json", 404, "gone", "text/plain");
  auto [p1, e1] = SearchClosestPackageWithOverride("tool", "", {}, false, nullptr, "", "");
  EXPECT_EQ(e1.Message(), "404 Not Found - gone");
  auto [g1, ge1] = SearchClosestCompositePackage("grp", "", nullptr, false);
  EXPECT_EQ(ge1.Message(), "404 Not Found - gone");
}

TEST(VaskSearch, VersionTexts) {
  struct Case {
    std::string text;
    std::string want;  // the version, or the error
  };
  const Case cases[] = {
      {"", "0.0.0"},
      {"v1.2", "1.2.0"},
      {"1.2.3-rc.1+b7", "1.2.3-rc.1+b7"},
      {"5.0.0.12", "5.0.0"},
      {"1.2.3_rc", "1.2.3"},
      {"1x2y3", "1.2.3"},  // the separators may be any character
      {"1.2", "1.2.0"},
      {"abc", "Version abc, has wrong format"},
      {"1.2_x", "Version 1.2_x, has wrong format"},
  };
  for (const auto& c : cases) {
    auto [v, err] = pkgSemVer(c.text);
    EXPECT_EQ(err ? err.Message() : v.String(), c.want) << c.text;
  }
  auto [v, err] = semVerWithoutQualifier("10.20.30.40");
  EXPECT_EQ(v.String(), "10.20.30");

  // The number after the tilde becomes the lower bound in checkVer, with missing parts set to 0:
  // "~5" gives 5.0.0 and "~5.2" gives 5.2.0.
  auto [tilde, terr] = prepareSearch("id", "~5");
  EXPECT_TRUE(tilde.useTilda);
  EXPECT_EQ(tilde.checkVer.String(), "5.0.0");
  auto [t2, e2] = prepareSearch("id", "~5.2");
  EXPECT_EQ(t2.checkVer.String(), "5.2.0");
  auto [t3, e3] = prepareSearch("id", "~5.2.1");
  EXPECT_EQ(t3.checkVer.String(), "5.2.1");
  // Without a number there is no bound to compare with, so the request turns into a search for the
  // latest and useTilda stays off.
  auto [l, le] = prepareSearch("id", "~");
  EXPECT_TRUE(l.searchLatest);
  EXPECT_FALSE(l.useTilda);
}

}  // namespace kelt::vask::v_pkg
