// The pure steps of manifest generation: the consistency findings, the completion of listed
// records and the duplicate filter.
#include "kelt_cli/cmd/manifest_cmd.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"

namespace kelt::kelt_cli::cmd {
namespace {

std::vector<Package> Pkgs(const std::string& text) {
  std::vector<Package> pkgs;
  Error e = json::Unmarshal(text, pkgs);
  EXPECT_FALSE(e) << e.Message();
  return pkgs;
}

constexpr const char* kAllPlatforms =
    R"([{"os":"windows","arch":"amd64"},{"os":"linux","arch":"amd64"},)"
    R"({"os":"darwin","arch":"amd64"}])";

TEST(VerifyManifest, FindingsInListAndTableOrder) {
  struct Case {
    std::string name, pkgs, findings;
  };
  const std::string all = kAllPlatforms;
  const std::vector<Case> cases = {
      {"clean",
       R"([{"id":"a","installerType":"archive","version":"1.0.0","archives":)" + all +
           R"(},{"id":"c","installerType":"conan","version":"x"}])",
       ""},
      {"missing id, type and version",
       R"([{"installerType":"conan"},{"id":"b"},{"id":"c","installerType":"archive"}])",
       "Package number 0: Id is missed\n"
       "Package b: InstallerType is missed\n"
       "Package c: is archive; and must have version\n"
       "Pkg c: no dependencies and no archives defined\n"
       "Archive pkg: c, Windows AMD64 archive is missed\n"
       "Archive pkg: c, Linux AMD64 archive is missed\n"
       "Archive pkg: c, Darwin AMD64 archive is missed\n"},
      {"loose versions pass, others report the parser",
       R"([{"id":"a","installerType":"archive","version":"v1.2-rc.1+b","archives":)" + all +
           R"(},{"id":"b","installerType":"archive","version":"1.x","archives":)" + all + "}]",
       "Package b, version 1.x: must be Semanitc, parsing error: Invalid Semantic Version\n"},
      {"dependencies in their order; a composite skips the platform checks",
       R"([{"id":"g","installerType":"archive","version":"1.0.0","dependencies":[)"
       R"({"id":"a","version":"2.0"},{"id":"zz"},{"id":"a"},{"id":"a","version":"1.0"}]},)"
       R"({"id":"a","installerType":"conan","version":"1.0"}])",
       "archive composite pkg: g, dependency no version found for id a/2.0\n"
       "archive composite pkg: g, dependency not found: zz\n"},
      {"three equal packages give three findings, searched backwards",
       R"([{"id":"d","installerType":"conan","version":"1"},)"
       R"({"id":"d","installerType":"p2","version":"1"},)"
       R"({"id":"d","installerType":"gitengine","version":"1"},)"
       R"({"id":"d","installerType":"conan","version":"2"}])",
       "pkg d: duplicates: engine1: conan; engine2: gitengine; version: 1\n"
       "pkg d: duplicates: engine1: conan; engine2: p2; version: 1\n"
       "pkg d: duplicates: engine1: p2; engine2: gitengine; version: 1\n"},
      {"an any-platform archive is not compared onwards, but is compared to",
       R"([{"id":"w","installerType":"conan","version":"1"},)"
       R"({"id":"w","installerType":"archive","version":"1","archives":[{"os":"*","arch":"*"}]},)"
       R"({"id":"w","installerType":"p2","version":"1"}])",
       "pkg w: duplicates: engine1: conan; engine2: p2; version: 1\n"
       "pkg w: duplicates: engine1: conan; engine2: archive; version: 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verifyManifestToString(Pkgs(c.pkgs)), c.findings);
  }
}

TEST(CompletePackages, PropertyMapTableAndDefaults) {
  auto pkgs = Pkgs(R"([{"id":"a"},)"
                   R"({"id":"b","installerType":"archive","keltPropertyMap":{"subPackage":"True",)"
                   R"("compatibleVersion":">=1","packageType":"sdk"}},)"
                   R"({"id":"c","subPackage":true,"keltPropertyMap":{"subPackage":"yes"}},)"
                   R"({"id":"d","subPackage":true,"keltPropertyMap":{"subPackage":"0"}},)"
                   R"({"id":"t","packageType":"own"}])");
  completePackages(pkgs, "conan",
                   {{"t", "tools", "t.png"}, {"a", "tools", ""}, {"a", "other", "x.png"}});
  EXPECT_EQ(
      json::Marshal(pkgs),
      R"([{"id":"a","installerType":"conan","packageType":"tools"},)"
      R"({"id":"b","installerType":"archive","packageType":"sdk","compatibleVersion":"\u003e=1",)"
      R"("subPackage":true,"keltPropertyMap":{"compatibleVersion":"\u003e=1",)"
      R"("packageType":"sdk","subPackage":"True"}},)"
      R"({"id":"c","installerType":"conan","packageType":"software","subPackage":true,)"
      R"("keltPropertyMap":{"subPackage":"yes"}},)"
      R"({"id":"d","installerType":"conan","packageType":"software","keltPropertyMap":)"
      R"({"subPackage":"0"}},)"
      R"({"id":"t","installerType":"conan","packageType":"own","keltPropertyMap":)"
      R"({"icon":"t.png"}}])");
}

TEST(DeduplicatePackages, KeepsTheFirstOfEqualPackages) {
  auto pkgs = Pkgs(R"([{"id":"a","version":"1","tags":["x","y"]},{"id":"b"},)"
                   R"({"id":"a","version":"1","tags":["y","x"],"sourceUrl":"elsewhere"},)"
                   R"({"id":"a","version":"2"}])");
  auto out = deduplicatePackages(pkgs);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].Tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(out[1].Id, "b");
  EXPECT_EQ(out[2].Version, "2");
}

}  // namespace
}  // namespace kelt::kelt_cli::cmd
