// The dependency graph across engines with engines that count their calls, and the tilde rule.
#include "kelt_core/commands/internal/dep_graph.h"

#include "core_fixture.h"
#include "fake_engines.h"

namespace kelt::kelt_core::commands::testing {
namespace {

// Only id, version and engine are filled; the other fields stay at their defaults. The engine
// lands in InstallerType, which is what the mismatch check at the end of TildeRule is about.
metadata::RecipePackage Req(const std::string& id, const std::string& v,
                            const std::string& engine) {
  metadata::RecipePackage p;
  p.Id = id;
  p.Version = v;
  p.InstallerType = engine;
  return p;
}

// Each row offers `incoming` to a list that already holds `existing` under the same id. An equal
// version, or one above the base inside the tilde range (1.2.5 for ~1.2), is dropped quietly. The
// base itself (1.2.0) and anything lower (1.1.0) is added as a second entry, and 2.0.0 is a
// conflict. A bare "~" accepts 3.0.0 as an addition, while a suffix such as -beta is a format
// error.
TEST(AddNewRecipePkg, TildeRule) {
  struct Case {
    std::string existing, incoming;
    bool added;
    std::string err;
  };
  std::vector<Case> cases = {
      {"1.0.0", "1.0.0", false, ""},
      {"~1.2", "1.2.5", false, ""},
      {"~1.2", "1.2.0", true, ""},
      {"~1.2", "1.1.0", true, ""},
      {"~1.2", "2.0.0", false, "Package t: version 2.0.0 conflicts with the requested range ~1.2"},
      {"~", "3.0.0", true, ""},
      {"~1.2.3-beta", "2.0.0", false,
       "Package t; version: ~1.2.3-beta - version compatibility format error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.existing + " + " + c.incoming);
    std::vector<metadata::RecipePackage> reqs = {Req("t", c.existing, "archive")};
    bool added = false;
    Error err = addNewRecipePkg("archive", reqs, Req("t", c.incoming, "archive"), added);
    EXPECT_EQ(err.Message(), c.err);
    EXPECT_EQ(added, c.added);
    // The list starts with one entry, so size 2 confirms that the flag and the list agree, and
    // size 1 that an error leaves the list as it was.
    EXPECT_EQ(reqs.size(), c.added ? 2u : 1u);
  }
  // With an empty list there is no version to compare, so the error can only come from the engine
  // name passed as first argument differing from the package's own.
  std::vector<metadata::RecipePackage> reqs;
  bool added = false;
  EXPECT_EQ(addNewRecipePkg("archive", reqs, Req("t", "1", "conan"), added).Message(),
            "Engines mismatch during dependencies preparation pkg: t engine: conan but data is for "
            "archive engine");
}

class DepGraphTest : public CoreTest {};

// Only conan is asked for packages at the start. Its answer names cmake as a cross-boundary
// dependency, and the manifest says cmake belongs to archive, so the graph has to go on to
// archive.
TEST_F(DepGraphTest, CrossBoundaryDependenciesAreAskedOfTheirEngine) {
  auto manager = std::make_shared<FakeEngineManager>();
  auto archive = manager->Add("archive");
  auto conan = manager->Add("conan");
  Remake([&](CoreParts& p) { p.engineManager = manager; });
  conan->onDeps = [](const EngineParams& p) {
    metadata::Dependency d;
    d.Id = p.RecipePkgs.at(0).Id;
    d.Version = "1.0";
    d.InstallerType = "conan";
    metadata::Dependency tool;
    tool.Id = "cmake";
    tool.Version = "3.0.0";
    // The same tool is listed twice so that the single archive entry expected below shows
    // duplicates being merged.
    d.CrossBoundary = {tool, tool};
    return std::pair<std::vector<metadata::Dependency>, Error>({d}, Error());
  };
  archive->onDeps = [](const EngineParams& p) {
    std::vector<metadata::Dependency> out;
    for (const auto& r : p.RecipePkgs) {
      metadata::Dependency d;
      d.Id = r.Id;
      d.Version = r.Version;
      d.InstallerType = "archive";
      out.push_back(d);
    }
    return std::pair<std::vector<metadata::Dependency>, Error>(out, Error());
  };
  installParams p;
  p.pkgsByEngine["conan"] = {Req("zlib", "1.0", "conan")};
  metadata::Package cmake;
  cmake.Id = "cmake";
  cmake.Version = "3.0.0";
  cmake.InstallerType = "archive";
  p.manifest = {cmake};
  auto [all, m, err] = buildDependencyGraph(*core_, p);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(conan->depCalls, 1);
  EXPECT_EQ(archive->depCalls, 1);
  ASSERT_EQ(m["archive"].size(), 1u);
  EXPECT_EQ(m["archive"][0].Id, "cmake");
  ASSERT_EQ(m["conan"].size(), 1u);
  // Once handed to their own engine, cross-boundary entries are gone from the dependency that
  // named them.
  EXPECT_TRUE(m["conan"][0].CrossBoundary.empty());

  metadata::Dependency unknown;
  unknown.Id = "nowhere";
  unknown.Version = "9";
  // The second run reuses `p`, whose manifest lists only cmake. No installer type can be found for
  // "nowhere", so the build must report an error instead of leaving the dependency out.
  conan->onDeps = [unknown](const EngineParams&) {
    metadata::Dependency d;
    d.Id = "zlib";
    d.InstallerType = "conan";
    d.CrossBoundary = {unknown};
    return std::pair<std::vector<metadata::Dependency>, Error>({d}, Error());
  };
  auto [all2, m2, err2] = buildDependencyGraph(*core_, p);
  EXPECT_EQ(err2.Message(),
            "Cannot find the installer type for cross-boundary id: nowhere, version: 9");
}

}  // namespace
}  // namespace kelt::kelt_core::commands::testing
