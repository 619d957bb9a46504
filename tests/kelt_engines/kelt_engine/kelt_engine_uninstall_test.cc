#include <gtest/gtest.h>

#include <filesystem>

#include "kelt_engine_fixture.h"

namespace kelt::kelt_engines::kelt_engine::testing {
namespace {

using kelt::testing::MakeTempDir;
using kelt::testing::WriteTestFile;
namespace stdfs = std::filesystem;

class KeltEngineUninstall : public KeltEngineFixture {
 protected:
  // Installs the packages and gives their records as the local database would hold them.
  std::vector<LocalPackage> Install(const std::vector<std::string>& ids) {
    EngineParams params;
    for (const auto& id : ids) {
      params.Manifest.push_back(Served(id, "1.0"));
      params.Refs.push_back(id + "/1.0");
    }
    auto [pkgs, err] = engine_->InstallPackages(params);
    EXPECT_FALSE(err) << err.Message();
    for (auto& p : pkgs) p.PackageType = "tools";
    return pkgs;
  }
  std::pair<std::vector<LocalPackage>, Error> Uninstall(std::vector<std::string> refs,
                                                        std::vector<LocalPackage> locals,
                                                        bool force) {
    EngineParams params;
    params.Refs = std::move(refs);
    params.LocalPkgs = std::move(locals);
    params.Force = force;
    return engine_->UninstallPackages(params);
  }
};

TEST_F(KeltEngineUninstall, ForcedRemovalByTheLibraryAndTheFallbackOtherwise) {
  auto locals = Install({"a", "b"});
  ASSERT_EQ(locals.size(), 2u);
  auto [removed, err] = Uninstall({"a/1.0/extra"}, locals, true);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].Id, "a");
  EXPECT_EQ(removed[0].PackageType, "tools");
  EXPECT_FALSE(stdfs::exists(locals[0].Path));

  // Not forced: the library refuses and the recorded folder goes by the fallback.
  auto [fallback, ferr] = Uninstall({"b", "ghost/2.0"}, locals, false);
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_TRUE(fallback[0].DeepEqual(locals[1]));
  EXPECT_FALSE(stdfs::exists(locals[1].Path));
  EXPECT_TRUE(ferr.Message().rfind("failed to uninstall ghost/2.0: ", 0) == 0) << ferr.Message();
  EXPECT_TRUE(stdfs::exists(CacheDir()));
}

TEST_F(KeltEngineUninstall, FallbackNeverRemovesFoldersOutsideTheCacheTheCacheOrSharedFolders) {
  auto locals = Install({"kept"});
  const std::string precious = MakeTempDir("precious");
  WriteTestFile(precious + "/data", "x");
  LocalPackage outside = locals[0];
  outside.Id = "outside";
  outside.Path = precious;
  LocalPackage cache = locals[0];
  cache.Id = "cache";
  cache.Path = CacheDir() + "/";
  LocalPackage parent = locals[0];
  parent.Id = "parent";
  parent.Path = stdfs::path(locals[0].Path).parent_path().string();
  std::vector<LocalPackage> db = {locals[0], outside, cache, parent};
  auto [removed, err] = Uninstall({"outside", "cache", "parent"}, db, false);
  EXPECT_TRUE(removed.empty());
  EXPECT_TRUE(stdfs::exists(precious + "/data"));
  EXPECT_TRUE(stdfs::exists(locals[0].Path));
  EXPECT_TRUE(stdfs::exists(CacheDir() + "/local.json"));
  const std::string msg = err.Message();
  EXPECT_NE(msg.find("error removing folder " + precious + ": "), std::string::npos) << msg;
  EXPECT_NE(msg.find("error removing folder " + cache.Path + ": "), std::string::npos) << msg;
  EXPECT_NE(msg.find("error removing folder " + parent.Path + ": "), std::string::npos) << msg;
}

// A package of another engine with the same id and version is neither taken for the archive
// package nor removed by its fallback.
TEST_F(KeltEngineUninstall, RecordsOfOtherEnginesWithTheSameIdAreLeftAlone) {
  struct Case {
    const char* name;
    bool inside;  // the other engine's folder lies inside the archive package's folder
  } cases[] = {{"beside", false}, {"inside", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto locals = Install({"a"});
    ASSERT_EQ(locals.size(), 1u);
    LocalPackage other = locals[0];
    other.InstallerType = "conan";
    other.PackageType = "library";
    other.DownloadFile = "";
    other.Path = c.inside ? locals[0].Path + "/conan-data" : CacheDir() + "/conan-a";
    WriteTestFile(other.Path + "/data", "x");
    auto [removed, err] = Uninstall({"a"}, {other, locals[0]}, false);
    EXPECT_TRUE(stdfs::exists(other.Path + "/data"));
    if (c.inside) {
      EXPECT_TRUE(removed.empty());
      EXPECT_NE(err.Message().find("error removing folder " + locals[0].Path + ": "),
                std::string::npos)
          << err.Message();
      stdfs::remove_all(locals[0].Path);
    } else {
      ASSERT_FALSE(err) << err.Message();
      ASSERT_EQ(removed.size(), 1u);
      EXPECT_TRUE(removed[0].DeepEqual(locals[0]));
      EXPECT_FALSE(stdfs::exists(locals[0].Path));
      stdfs::remove_all(other.Path);
    }
  }
}

TEST_F(KeltEngineUninstall, InvalidReferenceAndCancelStillReportWhatWasRemoved) {
  auto locals = Install({"a", "b"});
  auto [removed, err] = Uninstall({"a/1.0", "/b"}, locals, true);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(err.Message(), "invalid ref: /b");

  ASSERT_FALSE(engine_->Cancel(true));
  auto [none, cerr] = Uninstall({"b/1.0"}, locals, true);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(IsCancelled(cerr));
  EXPECT_TRUE(stdfs::exists(locals[1].Path));
}

TEST_F(KeltEngineUninstall, ACustomCacheFolderServesAFreshProcess) {
  Settings({{"archiveCacheFolder", "elsewhere"}});
  auto locals = Install({"a"});
  ASSERT_TRUE(path::IsWithin(path::Join(KeltDir(), "elsewhere"), locals[0].Path));
  // A fresh process: nothing set the library's cache folder yet.
  vask::v_go::SetDownloadCacheDirectory("");
  KeltEngine fresh(util_, system_, vask_);
  auto [removed, err] = fresh.UninstallPackages([&] {
    EngineParams p;
    p.Refs = {"a/1.0"};
    p.Force = true;
    p.LocalPkgs = std::vector<LocalPackage>{};
    return p;
  }());
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].PackageType, "");
  EXPECT_FALSE(stdfs::exists(locals[0].Path));
}

}  // namespace
}  // namespace kelt::kelt_engines::kelt_engine::testing
