#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "support/test_env.h"
#include "vask/v_go/local_io.h"
#include "vask/v_go/swap_intent.h"
#include "vask/v_go/uninstall.h"

namespace kelt::vask::v_go {
namespace {

using kelt::testing::MakeTempDir;
using kelt::testing::ReadTestFile;
using kelt::testing::TestHome;
using kelt::testing::WriteTestFile;
namespace fs = std::filesystem;

class VaskUninstall : public ::testing::Test {
 protected:
  void SetUp() override {
    cache_ = MakeTempDir("cache");
  }

  // A record whose folders and files are made on disk.
  VaskLocalPackage& Add(std::string id, std::string version, std::string installPath,
                        std::string downloadFile = "") {
    VaskLocalPackage p;
    p.Id = std::move(id);
    p.Version = std::move(version);
    p.InstallPath = std::move(installPath);
    p.DownloadFile = std::move(downloadFile);
    if (!fs::exists(p.InstallPath)) WriteTestFile(p.InstallPath + "/file", p.Id);
    if (!p.DownloadFile.empty()) WriteTestFile(p.DownloadFile, "archive");
    info_.Packages.push_back(p);
    return info_.Packages.back();
  }
  void Save() { ASSERT_FALSE(WriteLocalInfo(cache_, info_)); }
  std::vector<std::string> Recorded() {
    auto [info, err] = ReadLocalInfo(cache_);
    EXPECT_FALSE(err) << err.Message();
    std::vector<std::string> out;
    for (const auto& p : info.Packages) out.push_back(p.Id + "/" + p.Version);
    return out;
  }

  std::string cache_;
  VaskLocalInfo info_;
};

TEST_F(VaskUninstall, RefusesUnsupportedRequestsAndUnknownPackages) {
  Add("tool", "1.0.0", cache_ + "/tool-v1.0.0/tool");
  Save();
  const std::string before = ReadTestFile(cache_ + "/local.json");
  struct Case {
    bool includeDeps, force;
  } refused[] = {{true, true}, {false, false}, {true, false}};
  for (const auto& c : refused) {
    auto [rec, err] =
        UninstallPackage(cache_, "tool", "1.0.0", c.includeDeps, c.force);
    EXPECT_FALSE(rec);
    EXPECT_EQ(err.Message(),
              "non-forced package removal or total dependency uninstallation are currently not "
              "supported. Cannot uninstall tool 1.0.0 under these conditions");
  }
  auto [rec, err] = UninstallPackage(cache_, "tool", "2.0.0", false, true);
  EXPECT_FALSE(rec);
  EXPECT_EQ(err.Message(), "could not uninstall tool 2.0.0: package tool could not be found");
  EXPECT_EQ(ReadTestFile(cache_ + "/local.json"), before);
  EXPECT_TRUE(fs::exists(cache_ + "/tool-v1.0.0/tool/file"));

  WriteTestFile(cache_ + "/local.json", "{");
  std::tie(rec, err) = UninstallPackage(cache_, "tool", "", false, true);
  EXPECT_EQ(err.Message(),
            "could not uninstall tool : cannot remove package tool : failed to parse local.json: "
            "unexpected end of JSON input");
}

TEST_F(VaskUninstall, SideBySideCopyGoesWithItsVersionFolderHighestFirst) {
  Add("tool", "1.0.0", cache_ + "/tool-v1.0.0/top", cache_ + "/tool-v1.0.0.zip");
  Add("tool", "2.0.0", cache_ + "/tool-v2.0.0/top", cache_ + "/tool-v2.0.0.zip");
  Add("tool", "2.0.0", cache_ + "/tool-v2.0.0-again/top");
  Add("other", "2.0.0", cache_ + "/other-v2.0.0/top");
  Save();

  auto [rec, err] = UninstallPackage(cache_, "tool", "", false, true);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(rec->InstallPath, cache_ + "/tool-v2.0.0/top");
  EXPECT_FALSE(fs::exists(cache_ + "/tool-v2.0.0"));
  EXPECT_FALSE(fs::exists(cache_ + "/tool-v2.0.0.zip"));
  // Every record of that version text goes; the other copy's folder stays (and so leaves
  // the record on the next read only when it is gone from disk).
  EXPECT_EQ(Recorded(), (std::vector<std::string>{"tool/1.0.0", "other/2.0.0"}));
  EXPECT_TRUE(fs::exists(cache_ + "/tool-v2.0.0-again/top/file"));
  EXPECT_TRUE(fs::exists(cache_ + "/tool-v1.0.0/top/file"));
  EXPECT_TRUE(fs::exists(cache_ + "/tool-v1.0.0.zip"));
}

// Two single-version packages whose archives had the same name share the file: it goes with
// the last record that names it. Nothing a removal set aside is left in the cache.
TEST_F(VaskUninstall, AnArchiveAnotherRecordNamesStays) {
  Add("a", "1", cache_ + "/a", cache_ + "/linux.zip");
  Add("b", "2", cache_ + "/b", cache_ + "/linux.zip");
  Save();
  const struct {
    std::string id;
    bool archiveStays;
  } cases[] = {{"a", true}, {"b", false}};
  for (const auto& c : cases) {
    auto [rec, err] = UninstallPackage(cache_, c.id, "", false, true);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_FALSE(fs::exists(cache_ + "/" + c.id));
    EXPECT_EQ(fs::exists(cache_ + "/linux.zip"), c.archiveStays) << c.id;
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(cache_)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"local.json", "local.lock"}));
}

// An archive installed as it is (its record names it as both archive and install), or lying
// in the folder that goes: it leaves with the folder, and the removal succeeds.
TEST_F(VaskUninstall, AnArchiveInsideTheRemovedFolderGoesWithIt) {
  const struct {
    std::string install, archive, gone;
  } cases[] = {
      {cache_ + "/tool.emz", cache_ + "/tool.emz", cache_ + "/tool.emz"},
      {cache_ + "/tool-v1.0.0/tool.emz", cache_ + "/tool-v1.0.0/tool.emz", cache_ + "/tool-v1.0.0"},
      {cache_ + "/tool-v2.0.0/top", cache_ + "/tool-v2.0.0/tool.zip", cache_ + "/tool-v2.0.0"},
  };
  for (const auto& c : cases) {
    VaskLocalInfo info;
    VaskLocalPackage p;
    p.Id = "tool";
    p.Version = "1.0.0";
    p.InstallPath = c.install;
    p.DownloadFile = c.archive;
    if (c.install != c.archive) WriteTestFile(c.install + "/file", "tool");
    WriteTestFile(c.archive, "archive");
    info.Packages.push_back(p);
    ASSERT_FALSE(WriteLocalInfo(cache_, info));
    auto [rec, err] = UninstallPackage(cache_, "tool", "", false, true);
    ASSERT_FALSE(err) << c.install << ": " << err.Message();
    EXPECT_FALSE(fs::exists(c.gone)) << c.install;
    EXPECT_TRUE(Recorded().empty()) << c.install;
  }
}

TEST_F(VaskUninstall, SharedFoldersLoseOnlyTheRemovedPackagesOwnContent) {
  // Two ids in one install folder: only the record's Content and ContentArray go.
  const std::string shared = cache_ + "/shared";
  auto& a = Add("a", "1", shared);
  a.Content = "a-dir";
  a.ContentArray = {shared + "/a-file", "a-rel"};
  Add("b", "1", shared);
  for (auto f : {"/a-dir/x", "/a-file", "/a-rel/y", "/b-file"}) WriteTestFile(shared + f, "");
  // Two ids below one child of the cache: only the own install path goes.
  Add("c", "1", cache_ + "/tools/c");
  Add("d", "1", cache_ + "/tools/d");
  Save();

  auto [rec, err] = UninstallPackage(cache_, "a", "1", false, true);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(fs::exists(shared + "/a-dir"));
  EXPECT_FALSE(fs::exists(shared + "/a-file"));
  EXPECT_FALSE(fs::exists(shared + "/a-rel"));
  EXPECT_TRUE(fs::exists(shared + "/b-file"));
  EXPECT_TRUE(fs::exists(shared + "/file"));

  std::tie(rec, err) = UninstallPackage(cache_, "c", "1", false, true);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(fs::exists(cache_ + "/tools/c"));
  EXPECT_TRUE(fs::exists(cache_ + "/tools/d/file"));
  EXPECT_EQ(Recorded(), (std::vector<std::string>{"b/1", "d/1"}));
}

// Two versions of one id recorded at one folder (a shared "dir" of an older record): removing
// one drops its record and leaves the folder, whose files are the other's too.
TEST_F(VaskUninstall, AFolderAnotherVersionIsRecordedAtStaysForIt) {
  const std::string shared = cache_ + "/shared";
  Add("sh", "1.0.0", shared);
  Add("sh", "2.0.0", shared);
  WriteTestFile(shared + "/bin/tool", "2");
  Save();

  auto [rec, err] = UninstallPackage(cache_, "sh", "1.0.0", false, true);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadTestFile(shared + "/bin/tool"), "2");
  EXPECT_TRUE(fs::exists(shared + "/file"));
  EXPECT_EQ(Recorded(), (std::vector<std::string>{"sh/2.0.0"}));
}

// Nothing outside the cache is removed: a record pointing there goes, its files stay.
TEST_F(VaskUninstall, PathsOutsideTheCacheAreNeverRemoved) {
  const std::string outside = MakeTempDir("outside");
  Add("ext", "1", outside + "/pkg/inner", outside + "/pkg.zip");
  // Begins with the cache's text without lying below it.
  Add("near", "1", cache_ + "-sibling/pkg");
  // Reaches outside through a link inside the cache.
  fs::create_symlink(outside, cache_ + "/door");
  Add("through", "1", cache_ + "/door/pkg2", cache_ + "/door/pkg2.zip");
  // A folder of the cache that is itself a link: the link goes, not what it points to.
  fs::create_symlink(outside + "/pkg", cache_ + "/linked-v1");
  Add("linked", "1", cache_ + "/linked-v1");
  Save();
  struct Case {
    std::string id, refused;
  } cases[] = {
      {"ext", outside + "/pkg.zip: outside the archive cache " + cache_ + "; refusing to remove " +
                  outside + "/pkg/inner: outside the archive cache " + cache_},
      {"near", cache_ + "-sibling/pkg: outside the archive cache " + cache_},
      // Its folder in the cache is the link, which goes itself.
      {"through", cache_ + "/door/pkg2.zip: outside the archive cache " + cache_},
      {"linked", ""},
  };
  for (const auto& c : cases) {
    auto [rec, err] = UninstallPackage(cache_, c.id, "", false, true);
    if (c.refused.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_EQ(err.Message(),
                "could not uninstall " + c.id + " : refusing to remove " + c.refused);
    }
  }
  EXPECT_EQ(Recorded(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(fs::symlink_status(cache_ + "/linked-v1")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(cache_ + "/door")));
  for (const std::string& kept :
       {outside + "/pkg/inner/file", outside + "/pkg.zip", cache_ + "-sibling/pkg/file",
        outside + "/pkg2/file", outside + "/pkg2.zip"})
    EXPECT_TRUE(fs::exists(kept)) << kept;
}

TEST_F(VaskUninstall, NeverRemovesProtectedFoldersOrEscapesItsRoot) {
  fs::create_directories(TestHome() + "/.varnel");
  WriteTestFile(TestHome() + "/precious", "");
  const std::string varnel = TestHome() + "/.varnel";
  const std::string kept = cache_ + "/kept-pkg";
  Add("kept", "1", kept);
  struct Case {
    bool withKept;  // the other package's record is in the list
    std::string installPath, content;
    std::vector<std::string> contentArray;
    std::string error;  // expected start
  } cases[] = {
      {false, "/", "", {}, "refusing to remove /: outside the archive cache"},
      {false, TestHome(), "", {}, "refusing to remove " + TestHome() + ": outside the archive"},
      {false, varnel, "", {}, "refusing to remove " + varnel + ": outside the archive cache"},
      {false, cache_ + "/..", "", {}, "refusing to remove " + TestHome() + ": outside the"},
      // Shared folders (a second id at the same path): content must stay below its root.
      {true, kept, "..", {}, "refusing to remove " + cache_ + ": outside " + kept},
      {true,
       kept,
       "",
       {"../../precious"},
       "refusing to remove " + TestHome() + "/precious: outside"},
      {true, kept, "", {cache_}, "refusing to remove " + cache_ + ": outside " + cache_},
  };
  for (const auto& c : cases) {
    VaskLocalInfo info;
    if (c.withKept) info = info_;
    VaskLocalPackage p;
    p.Id = "bad";
    p.Version = "1";
    p.InstallPath = c.installPath;
    p.Content = c.content;
    p.ContentArray = c.contentArray;
    info.Packages.push_back(p);
    auto [rec, err] = removePackageWithLocalInfo(cache_, p.Id, "", info, {});
    EXPECT_FALSE(rec) << c.installPath;
    EXPECT_EQ(err.Message().substr(0, c.error.size()), c.error) << err.Message();
    // The record goes all the same; nothing else does.
    EXPECT_EQ(info.Count(), c.withKept ? 1u : 0u);
    EXPECT_TRUE(fs::exists(TestHome() + "/precious"));
    EXPECT_TRUE(fs::exists(kept + "/file"));
    EXPECT_TRUE(fs::exists(cache_ + "/local.json"));
  }

  // A folder that holds another package's install path is never taken with it.
  VaskLocalInfo info = info_;
  VaskLocalPackage p;
  p.Id = "parent";
  p.InstallPath = TestHome();
  info.Packages.push_back(p);
  ASSERT_FALSE(
      removePackageWithLocalInfo(cache_, "parent", "", info, {}).second);
  EXPECT_TRUE(fs::exists(kept + "/file"));

  // A record installed straight into the cache takes only its archive with it.
  info = info_;
  p.Id = "flat";
  p.InstallPath = cache_ + "/";
  p.DownloadFile = cache_ + "/flat.zip";
  WriteTestFile(p.DownloadFile, "");
  info.Packages.push_back(p);
  auto [rec, err] = removePackageWithLocalInfo(cache_, "flat", "", info, {});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(fs::exists(p.DownloadFile));
  EXPECT_TRUE(fs::exists(kept + "/file"));
}

// A folder on the way to another package's folder that cannot be read keeps files of the
// package in place: nothing goes and the package stays recorded, whole.
TEST_F(VaskUninstall, AnUnreadableFolderAroundAKeptOneKeepsThePackageWhole) {
  WriteTestFile(cache_ + "/sv/own.txt", "own");
  WriteTestFile(cache_ + "/elsewhere/plug/file", "plug");
  ASSERT_EQ(::symlink((cache_ + "/elsewhere").c_str(), (cache_ + "/sv/ext").c_str()), 0);
  Add("sv", "1", cache_ + "/sv");
  Add("plug", "1", cache_ + "/sv/ext/plug");
  Save();
  auto [rec, err] = UninstallPackage(cache_, "sv", "1", false, true);
  EXPECT_FALSE(rec);
  EXPECT_NE(err.Message().find("open " + cache_ + "/sv/ext"), std::string::npos) << err.Message();
  EXPECT_EQ(Recorded(), (std::vector<std::string>{"sv/1", "plug/1"}));
  EXPECT_EQ(ReadTestFile(cache_ + "/sv/own.txt"), "own");
  EXPECT_TRUE(fs::exists(cache_ + "/sv/ext/plug/file"));
}

// A removal around another package's folder that waits for the caller's record: finished,
// the old files go; undone (the caller's record could not be written), or killed and settled
// by a caller's record that still names the package, it is back whole in both places.
TEST_F(VaskUninstall, ARemovalAroundAKeptFolderWaitsForTheCallersRecord) {
  enum class Then { kFinish, kUndo, kKilledStillNamed, kKilledDropped };
  for (Then then : {Then::kFinish, Then::kUndo, Then::kKilledStillNamed, Then::kKilledDropped}) {
    SCOPED_TRACE(static_cast<int>(then));
    info_ = VaskLocalInfo{};
    fs::remove_all(cache_);
    WriteTestFile(cache_ + "/ov/share/own.txt", "own");
    Add("ov", "1", cache_ + "/ov");
    Add("plug", "1", cache_ + "/ov/plug/inner");
    Save();
    const bool killed = then == Then::kKilledStillNamed || then == Then::kKilledDropped;
    if (killed) {
      // Killed while it waits: the intent's lock goes with the process, its files stay.
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        PendingReplacements left;
        auto [gone, err] =
            UninstallPackage(cache_, "ov", "1", false, true, &left);
        ::_exit(!err && left.size() == 1 ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    PendingReplacements pending;
    if (!killed) {
      auto [rec, err] =
          UninstallPackage(cache_, "ov", "1", false, true, &pending);
      ASSERT_FALSE(err) << err.Message();
      ASSERT_EQ(pending.size(), 1u);
    }
    EXPECT_EQ(Recorded(), std::vector<std::string>{"plug/1"});
    EXPECT_FALSE(fs::exists(cache_ + "/ov/share"));
    EXPECT_EQ(ReadTestFile(cache_ + "/ov/plug/inner/file"), "plug");
    bool back = false;
    switch (then) {
      case Then::kFinish:
        pending.front()->Finish();
        break;
      case Then::kUndo:
        EXPECT_FALSE(pending.front()->Undo());
        back = true;
        break;
      case Then::kKilledStillNamed:
      case Then::kKilledDropped: {
        const bool named = then == Then::kKilledStillNamed;
        EXPECT_TRUE(RepairInterruptedSwaps(cache_, [named](const VaskLocalPackage& r) {
                      return std::optional<bool>(named && r.Id == "ov");
                    }).ok());
        back = named;
        break;
      }
    }
    const std::vector<std::string> both = {"plug/1", "ov/1"}, inner = {"plug/1"};
    EXPECT_EQ(Recorded(), back ? both : inner);
    EXPECT_EQ(fs::exists(cache_ + "/ov/share/own.txt"), back);
    EXPECT_EQ(ReadTestFile(cache_ + "/ov/plug/inner/file"), "plug");
    for (const auto& e : fs::directory_iterator(cache_))
      EXPECT_NE(e.path().filename().string().rfind("local.json.intent", 0), 0u) << e.path();
  }
}

TEST_F(VaskUninstall, FailuresAreCombinedAndTheRecordIsWrittenAnyway) {
  // A download "file" that cannot be removed, and a folder that may not be.
  const std::string varnel = TestHome() + "/.varnel";
  Add("bad", "1", varnel, cache_ + "/bad.zip/inner");
  info_.Packages.back().DownloadFile = cache_ + "/bad.zip";
  Add("good", "1", cache_ + "/good");
  Save();
  auto [rec, err] = UninstallPackage(cache_, "bad", "1", false, true);
  EXPECT_FALSE(rec);
  EXPECT_EQ(err.Message(), "could not uninstall bad 1: remove " + cache_ +
                               "/bad.zip: directory not empty; refusing to remove " + varnel +
                               ": outside the archive cache " + cache_);
  EXPECT_EQ(Recorded(), (std::vector<std::string>{"good/1"}));
  EXPECT_TRUE(fs::exists(cache_ + "/bad.zip/inner"));
}

// A record that cannot be dropped keeps its package: the files come back from where the
// removal set them aside.
TEST_F(VaskUninstall, ARecordThatCannotBeDroppedKeepsItsFiles) {
  Add("tool", "1.0.0", cache_ + "/tool-v1.0.0/tool", cache_ + "/tool-v1.0.0.zip");
  Save();
  VaskLocalInfo info = info_;
  WriteTestFile(cache_ + "/local.json", "{");
  auto [rec, err] = removePackageWithLocalInfo(cache_, "tool", "", info, {});
  EXPECT_FALSE(rec);
  EXPECT_NE(err.Message().find("unexpected end of JSON input"), std::string::npos) << err.Message();
  EXPECT_EQ(ReadTestFile(cache_ + "/tool-v1.0.0/tool/file"), "tool");
  EXPECT_EQ(ReadTestFile(cache_ + "/tool-v1.0.0.zip"), "archive");
  EXPECT_EQ(info.Packages.size(), 1u);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(cache_)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"local.json", "local.lock", "tool-v1.0.0",
                                            "tool-v1.0.0.zip"}));
}

}  // namespace
}  // namespace kelt::vask::v_go
