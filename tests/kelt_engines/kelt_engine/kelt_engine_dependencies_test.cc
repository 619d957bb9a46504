/*
 * Checks how the engine turns the packages a recipe asks for into an ordered dependency list. The
 * tests fill an EngineParams with a manifest and recipe entries, call GetDependencies, and examine
 * the list or the error it returns. A requested package comes first, then what lies below each
 * dependency, then that dependency. Packages of another installer type are kept out of the list
 * and attached to the package that names them.
 */
#include <gtest/gtest.h>

#include "kelt_engine_fixture.h"

namespace kelt::kelt_engines::kelt_engine::testing {
namespace {

using KeltEngineDependencies = KeltEngineFixture;
using kelt_core::metadata::RecipePackage;

RecipePackage Req(const std::string& id, const std::string& version, bool force = false) {
  RecipePackage r;
  r.Id = id;
  r.Version = version;
  r.Force = force;
  return r;
}

// Keeps list order, so one comparison covers content and order; paths and cross-boundary lists
// need checks of their own.
std::vector<std::string> Ids(const std::vector<Dependency>& deps) {
  std::vector<std::string> out;
  for (const auto& d : deps) out.push_back(d.Id + "/" + d.Version);
  return out;
}

// a/1 is followed by what b needs, d/1, and then b/1; the conan packages c and e are attached to a
// and b instead. x/1 then finds d listed already and adds y/1, whose link back to x ends there
// because x is in the list too.
TEST_F(KeltEngineDependencies, OrderCrossBoundaryListsSharedDependenciesAndCycles) {
  EngineParams params;
  params.Manifest = {
      Pkg("a", "1", "", "", {{"b", "1"}, {"c", "1"}}),
      Pkg("b", "1", "", "", {{"d", "1"}, {"e", "1"}}),
      Pkg("c", "1", "", "", {}, "conan"),
      Pkg("d", "1", "", ""),
      Pkg("e", "1", "", "", {}, "conan"),
      Pkg("x", "1", "", "", {{"d", "1"}, {"y", "1"}}),
      Pkg("y", "1", "", "", {{"x", "1"}}),
  };
  params.RecipePkgs = {Req("a", "1"), Req("x", "1")};
  // An empty list differs from an unset one: it says nothing is installed, and the engine does not
  // read its own database.
  params.LocalPkgs = std::vector<LocalPackage>{};
  auto [deps, err] = engine_->GetDependencies(params);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Ids(deps), (std::vector<std::string>{"a/1", "d/1", "b/1", "x/1", "y/1"}));
  ASSERT_EQ(deps[0].CrossBoundary.size(), 1u);
  EXPECT_EQ(deps[0].CrossBoundary[0].Id, "c");
  EXPECT_EQ(deps[0].CrossBoundary[0].InstallerType, "conan");
  ASSERT_EQ(deps[2].CrossBoundary.size(), 1u);
  EXPECT_EQ(deps[2].CrossBoundary[0].Id, "e");
  EXPECT_TRUE(deps[3].CrossBoundary.empty());
}

TEST_F(KeltEngineDependencies, TildeRangesUseTheSitesWhenThereAreSomeAndTheManifestOtherwise) {
  EngineParams params;
  params.Manifest = {Pkg("top", "1.0", "", "", {{"lib", "~1.2"}, {"any", "~"}}),
                     Pkg("lib", "1.2.0", "", ""), Pkg("any", "3.0", "", "")};
  params.RecipePkgs = {Req("top", "1.0")};
  params.LocalPkgs = std::vector<LocalPackage>{};
  // No package sites: the manifest's answer stands.
  auto [local, lerr] = engine_->GetDependencies(params);
  ASSERT_FALSE(lerr) << lerr.Message();
  EXPECT_EQ(Ids(local), (std::vector<std::string>{"top/1.0", "lib/1.2.0", "any/3.0"}));

  // The site's lib 1.4.0 also satisfies ~1.2 and now wins over the manifest's 1.2.0. The site has
  // no entry for any, so that range still ends at the manifest's 3.0.
  Distro({R"({"id":"one","featureLevel":1,"packages":[)" + SitePkg("lib", "1.4.0") + "]}"});
  auto [remote, rerr] = engine_->GetDependencies(params);
  ASSERT_FALSE(rerr) << rerr.Message();
  EXPECT_EQ(Ids(remote), (std::vector<std::string>{"top/1.0", "lib/1.4.0", "any/3.0"}));
}

TEST_F(KeltEngineDependencies, MissingPackagesNameWhatIsMissing) {
  EngineParams params;
  params.LocalPkgs = std::vector<LocalPackage>{};
  params.Manifest = {Pkg("top", "1.0", "", "", {{"mid", "1"}}),
                     Pkg("mid", "1", "", "", {{"deep", "2"}})};
  params.RecipePkgs = {Req("top", "1.0")};
  EXPECT_EQ(engine_->GetDependencies(params).second.Message(),
            "keltEngine: package deep/2 not found in manifest");
  params.RecipePkgs = {Req("nowhere", "1.0")};
  EXPECT_EQ(engine_->GetDependencies(params).second.Message(),
            "keltEngine: package nowhere/1.0 not found");
  // A configured site, even one without packages, changes the error: the search for a requested
  // package now ends at the remotes.
  Distro({R"({"id":"one","featureLevel":1,"packages":[]})"});
  EXPECT_EQ(engine_->GetDependencies(params).second.Message(),
            "keltEngine: cannot find archive package 'nowhere/1.0' on remotes");
}

TEST_F(KeltEngineDependencies, LinksToInstalledPackagesUnlessForcedAndStopsWhenCancelled) {
  LocalPackage installed;
  installed.Id = "a";
  installed.Version = "1";
  installed.InstallerType = "archive";
  installed.Path = kelt::testing::MakeTempDir("a1");
  installed.PackageType = "tools";
  ASSERT_FALSE(util_->SaveLocals({installed}));
  EngineParams params;
  params.Manifest = {Pkg("a", "1", "", "")};
  params.RecipePkgs = {Req("a", "1")};
  // No installed packages given: the engine reads the database itself.
  auto [linked, err] = engine_->GetDependencies(params);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(linked.size(), 1u);
  EXPECT_EQ(linked[0].Path, installed.Path);

  // A forced entry is not linked to the installed copy, so its path stays empty.
  params.RecipePkgs = {Req("a", "1", true)};
  auto [forced, ferr] = engine_->GetDependencies(params);
  ASSERT_FALSE(ferr);
  EXPECT_EQ(forced[0].Path, "");

  // Cancelling before the call is enough: GetDependencies finds the flag raised and returns no
  // list, only the cancelled error.
  ASSERT_FALSE(engine_->Cancel(true));
  auto [none, cerr] = engine_->GetDependencies(params);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(IsCancelled(cerr));
}

// Chains longer than any stack could recurse through, in which each package needs the one or
// the two before it: every package is listed once, in the order of the depth-first flattening.
TEST_F(KeltEngineDependencies, LongChainsResolveInFlatteningOrder) {
  // With two links per package the number of paths grows like the Fibonacci numbers, so walking
  // shared packages again on each path would not finish.
  for (int before : {1, 2}) {
    SCOPED_TRACE(before);
    constexpr int kChain = 20000;
    auto id = [](int i) { return "p" + std::to_string(i); };
    std::vector<Package> manifest;
    for (int i = 0; i < kChain; ++i) {
      std::vector<DependencyManifest> deps;
      // The second condition cuts the links at the start of the chain: with before = 2, p5 needs
      // p4 and p3, p1 needs only p0, and p0 nothing.
      for (int k = 1; k <= before && i - k >= 0; ++k) deps.push_back({id(i - k), "1"});
      manifest.push_back(Pkg(id(i), "1", "", "", deps));
    }
    EngineParams params;
    params.Manifest = std::move(manifest);
    params.RecipePkgs = {Req(id(kChain - 1), "1")};
    params.LocalPkgs = std::vector<LocalPackage>{};
    auto [deps, err] = engine_->GetDependencies(params);
    ASSERT_FALSE(err) << err.Message();
    // The top, then the flattening of its first dependency (all below it, nearest first),
    // then that dependency itself.
    std::vector<std::string> want{id(kChain - 1) + "/1"};
    // The top is p19999 and its first dependency p19998, so the loop runs from p19997 down to p0.
    // With two links, the top's second dependency p19997 is listed by then, so both rounds expect
    // the same list.
    for (int i = kChain - 3; i >= 0; --i) want.push_back(id(i) + "/1");
    want.push_back(id(kChain - 2) + "/1");
    EXPECT_EQ(Ids(deps), want);
  }
}

// The catalogue's entries of one id are searched in catalogue order among entries of other
// ids: an exact version, the newest for none, a missing version deep in a tree.
TEST_F(KeltEngineDependencies, EntriesOfAnIdAreFoundAmongOthersAsInTheWholeList) {
  EngineParams params;
  params.Manifest = {
      Pkg("lib", "1.0", "", "", {{"leaf", "1"}}),
      Pkg("top", "1", "", "", {{"lib", "1.0"}, {"mid", ""}}),
      Pkg("lib", "2.0", "", ""),
      Pkg("mid", "1", "", "", {{"lib", ""}}),
      Pkg("leaf", "1", "", "", {}, "conan"),
      Pkg("mid", "3", "", "", {{"lib", "2.0"}, {"leaf", "1"}}),
      Pkg("deep", "1", "", "", {{"mid", "1"}, {"leaf", "9"}}),
      Pkg("high", "1", "", "", {{"deep", "1"}}),
  };
  params.RecipePkgs = {Req("top", "1")};
  params.LocalPkgs = std::vector<LocalPackage>{};
  auto [deps, err] = engine_->GetDependencies(params);
  ASSERT_FALSE(err) << err.Message();
  // mid is asked for without a version, so mid/3 is chosen, and its lib/2.0 comes just before it.
  // Both versions of lib stay in the list, since the version is part of what makes an entry
  // distinct.
  EXPECT_EQ(Ids(deps), (std::vector<std::string>{"top/1", "lib/1.0", "lib/2.0", "mid/3"}));
  ASSERT_EQ(deps[1].CrossBoundary.size(), 1u);
  EXPECT_EQ(deps[1].CrossBoundary[0].Id, "leaf");
  ASSERT_EQ(deps[3].CrossBoundary.size(), 1u);
  EXPECT_EQ(deps[3].CrossBoundary[0].Id, "leaf");

  // The path is high, deep, leaf/9. The manifest has leaf/1, but an exact version does not fall
  // back to another one.
  params.RecipePkgs = {Req("high", "1")};
  EXPECT_EQ(engine_->GetDependencies(params).second.Message(),
            "keltEngine: package leaf/9 not found in manifest");
}

}  // namespace
}  // namespace kelt::kelt_engines::kelt_engine::testing
