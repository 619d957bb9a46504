/*
 * Installs one package from a served manifest, then requests two others from that manifest that
 * resolve to the same folder, and checks that each request fails and changes nothing. The refused
 * requests run one after the other against the same installed package, so the second also covers
 * what the first might have left.
 */
#include <gtest/gtest.h>

#include "kelt_engine_fixture.h"

namespace kelt::kelt_engines::kelt_engine::testing {
namespace {

using KeltEnginePlacement = KeltEngineFixture;
using kelt::testing::ReadTestFile;

// A site package whose `dir`, or whose single-version id, names another package's folder
// installs nothing: the other package keeps its program and its record.
TEST_F(KeltEnginePlacement, APackageCannotTakeAnotherPackagesFolder) {
  auto [smallUrl, smallHash] = ServeArchive("/site-pkgs/small.zip", {{"small/bin/small", "mine"}});
  // The member path is the same as in small.zip, so an overwrite would show as "evil" where "mine"
  // is expected.
  auto [evilUrl, evilHash] = ServeArchive("/site-pkgs/evil.zip", {{"small/bin/small", "evil"}});
  auto entry = [&](const std::string& id, const std::string& extra, const std::string& url,
                   const std::string& hash) {
    return R"({"id":")" + id + R"(","name":")" + id + R"(","version":"1.0.0",)" + extra +
           R"("os":"linux","arch":"amd64","url":")" + url + R"(","hash":")" + hash + R"("})";
  };
  // fxo names small-v1.0.0 in `dir`, while the last package has that name as its id, so comparing
  // ids alone would not reveal either clash.
  Distro({R"({"id":"one","featureLevel":1,"packages":[)" + entry("small", "", smallUrl, smallHash) +
          "," + entry("fxo", R"("dir":"small-v1.0.0","forceClean":true,)", evilUrl, evilHash) +
          "," + entry("small-v1.0.0", R"("forceClean":true,)", evilUrl, evilHash) + "]}"});
  EngineParams params;
  params.Refs = {"small/1.0.0"};
  auto [pkgs, err] = engine_->InstallPackages(params);
  ASSERT_FALSE(err) << err.Message();
  // Ends the test unless there is exactly one record, since the next line reads element 0.
  ASSERT_EQ(Recorded().size(), 1u);
  const auto small = Recorded()[0];
  const std::string program = small.InstallPath + "/bin/small";
  ASSERT_EQ(ReadTestFile(program), "mine");

  for (const std::string ref : {"fxo/1.0.0", "small-v1.0.0/1.0.0"}) {
    SCOPED_TRACE(ref);
    params.Refs = {ref};
    std::tie(pkgs, err) = engine_->InstallPackages(params);
    EXPECT_TRUE(pkgs.empty());
    EXPECT_NE(err.Message().find("would write into the folder of small 1.0.0"), std::string::npos)
        << err.Message();
    EXPECT_EQ(ReadTestFile(program), "mine");
    auto recs = Recorded();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].Id, "small");
    EXPECT_EQ(recs[0].InstallPath, small.InstallPath);
  }
}

}  // namespace
}  // namespace kelt::kelt_engines::kelt_engine::testing
