// Update against the HTTPS fixture site: the listing and the update of installed packages
// across the site's versions, through the real install road, uninstall and archive engine.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "installed_fixture.h"
#include "kelt_core/commands/internal/install_run.h"
#include "kelt_core/commands/internal/running.h"
#include "kelt_core/commands/internal/uninstall.h"

namespace kelt::kelt_core::commands {
namespace {

namespace fsys = std::filesystem;
using metadata::LocalPackage;

// Each test starts with tool 1.0.0 and other 1.0.0 installed. installed_ is a snapshot taken in
// SetUp and no update refreshes it, so Tool1() keeps naming the 1.0.0 copy while Tool1Now() and
// Locals() show the present state.
class UpdateSiteTest : public testing::SiteCoreTest {
 protected:
  // The steps build on each other: marker_ goes into hooks_, hooks_ into the catalogue entries,
  // and an entry has to be published before InstallRefs can install it. v11_ and v2_ are only
  // prepared here, so a test must publish again before Update has anything newer to find.
  void SetUp() override {
    SiteCoreTest::SetUp();
    marker_ = kelt::testing::TestHome() + "/preuninstall-ran";
    hooks_ = R"("preuninstall":{"cmd":"$(sh) ok )" + marker_ + R"("})";
    // v1_ and v11_ carry the same hook, so the marker tells that a removal ran, not which version
    // was removed. Tests that remove a copy themselves delete the marker before they rely on its
    // absence.
    v1_ = Tool("tool", "1.0.0", hooks_, R"("compatibleVersion":"1",)");
    v11_ = Tool("tool", "1.1.0", hooks_, R"("compatibleVersion":"1",)");
    // Newer, but it declares itself incompatible with 1.x: never offered to a 1.x install.
    v2_ = Tool("tool", "2.0.0", "", R"("compatibleVersion":"2",)");
    site_.Publish({v1_, Tool("other", "1.0.0")});
    installed_ = InstallRefs({"tool/1.0.0", "other/1.0.0"});
    // Fatal on purpose: Tool1() indexes the first two elements without checking.
    ASSERT_EQ(installed_.size(), 2u);
  }
  // Renders each pair as "old -> new" with "-" for a side that is null. A dependency that was not
  // installed before has no original, so it reads "- -> dep/1.0.0".
  static std::vector<std::string> Pairs(const std::vector<metadata::UpdatePkg>& pairs) {
    std::vector<std::string> out;
    for (const auto& p : pairs)
      out.push_back((p.OriginalPkg ? p.OriginalPkg->Id + "/" + p.OriginalPkg->Version : "-") +
                    " -> " + (p.UpdatedPkg ? p.UpdatedPkg->Id + "/" + p.UpdatedPkg->Version : "-"));
    return out;
  }
  // The order in which InstallRefs returns the two packages is not assumed, only that one of the
  // first two is tool.
  const LocalPackage& Tool1() { return installed_[0].Id == "tool" ? installed_[0] : installed_[1]; }
  // The installed record of tool as the local database has it now.
  LocalPackage Tool1Now() {
    // The first match wins, so this is meaningful only while a single version of tool is
    // installed. With none installed it returns an empty record, whose Path is empty.
    for (const auto& l : Locals())
      if (l.Id == "tool") return l;
    return {};
  }
  // A catalogue entry whose archive is installed as the one copy of its id.
  static std::string Single(std::string entry, bool single) {
    // The entry is edited as text, so it must contain this exact fragment: if find returned npos,
    // replace would throw std::out_of_range.
    const std::string os = R"({"os":"linux",)";
    if (single) entry.replace(entry.find(os), os.size(), os + R"("forceClean":true,)");
    return entry;
  }
  // A catalogue entry whose archive is installed into the fixed folder <cache>/<id>, every
  // version into the same one.
  static std::string Fixed(std::string entry, const std::string& id, bool fixed) {
    // Single() puts the same fragment back in front of its insertion, so the two helpers can be
    // nested. Fixed(Single(e, true), "tool", true) gives
    // {"os":"linux","dir":"tool","forceClean":true, and so on.
    const std::string os = R"({"os":"linux",)";
    if (fixed) entry.replace(entry.find(os), os.size(), os + R"("dir":")" + id + R"(",)");
    return entry;
  }
  // The versions of `id` in the archive cache's record and in the tools registry.
  std::string CacheRecord(const std::string& id) {
    // Versions are joined by a space in the order of the record, so two installed versions read
    // "1.0.0 1.1.0" and an id without entries gives an empty string. The file is read afresh on
    // each call.
    json::Value doc =
        json::Value::parse(kelt::testing::ReadTestFile(KeltDir() + "/installs/archive/local.json"));
    std::string out;
    for (const auto& p : doc["packages"])
      if (p["id"] == id) out += (out.empty() ? "" : " ") + p["version"].get<std::string>();
    return out;
  }
  // Unlike the cache's record, which is one flat list of packages, this file is keyed by id with a
  // list of versions under each. An id that is absent gives an empty string.
  std::string ToolsRecord(const std::string& id) {
    json::Value doc = json::Value::parse(kelt::testing::ReadTestFile(VarnelDir() + "/tools.json"));
    std::string out;
    if (doc.contains(id))
      for (const auto& e : doc[id])
        out += (out.empty() ? "" : " ") + e["version"].get<std::string>();
    return out;
  }

  std::string marker_, hooks_, v1_, v11_, v2_;
  std::vector<LocalPackage> installed_;
};

// Both 1.1.0 and 2.0.0 are newer than the installed 1.0.0. The listing has to pass over the
// highest number, because its compatibleVersion is "2" where the installed one has "1".
TEST_F(UpdateSiteTest, ListingOffersTheNewestCompatibleVersion) {
  // Nothing newer yet.
  auto [none, nerr] = core_->Update({{"list", true}});
  ASSERT_FALSE(nerr) << nerr.Message();
  EXPECT_TRUE(none.empty());

  site_.Publish({v1_, v11_, v2_, Tool("other", "1.0.0")});
  // An id given twice must still yield one pair, and other yields none because its newest
  // published version is the installed one. The last case selects by install folder instead of by
  // id.
  const struct {
    Args args;
    std::vector<std::string> want;
  } cases[] = {
      {{{"list", true}}, {"tool/1.0.0 -> tool/1.1.0"}},
      {{{"list", true}, {"ids", ArgValue::StringList{"tool", "tool"}}},
       {"tool/1.0.0 -> tool/1.1.0"}},
      // Ids are compared exactly; ids not installed pass without a message.
      {{{"list", true}, {"ids", ArgValue::StringList{"tool/1.0.0", "nosuch", "other"}}}, {}},
      {{{"list", true}, {"path", Tool1().Path}}, {"tool/1.0.0 -> tool/1.1.0"}},
  };
  for (const auto& c : cases) {
    auto [pairs, err] = core_->Update(c.args);
    EXPECT_FALSE(err) << ArgsString(c.args) << ": " << err.Message();
    EXPECT_EQ(Pairs(pairs), c.want) << ArgsString(c.args);
  }
  auto [pairs, err] = core_->Update({{"list", true}});
  // Fatal, since the next lines index the first pair and follow its pointer.
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].UpdatedPkg->CompatibleVersion, "1");
  EXPECT_EQ(pairs[0].UpdatedPkg->InstallerType, "archive");
  EXPECT_TRUE(pairs[0].UpdatedPkg->Path.empty()) << "a listing names no folder";

  // A path that does not exist and an existing folder that holds no installed package are told
  // apart by their messages. The test home is the second kind: packages lie further down, not
  // directly at that path.
  EXPECT_EQ(core_->Update({{"list", true}, {"path", Tool1().Path + "-gone"}}).second.Message(),
            "path " + Tool1().Path + "-gone does not exist");
  EXPECT_EQ(core_->Update({{"list", true}, {"path", kelt::testing::TestHome()}}).second.Message(),
            "no pacakges found at " + kelt::testing::TestHome() + " path");
  // Listing changed nothing installed.
  EXPECT_EQ(testing::Ids(Locals()), "other/1.0.0 tool/1.0.0");
}

// A listing installs nothing but may still write to the local database: records without a
// compatible version get one filled in. Tool takes "1" from its catalogue entry; other, published
// without a value here, gets "ANY".
TEST_F(UpdateSiteTest, ListingFillsMissingCompatibleVersions) {
  std::vector<LocalPackage> locals = Locals();
  for (auto& l : locals) l.CompatibleVersion.clear();
  // SaveLocals returns an Error that converts to true on failure, hence the ASSERT_FALSE around a
  // call that must succeed.
  ASSERT_FALSE(core_->util->SaveLocals(locals));
  site_.Publish({v1_, Tool("other", "1.0.0")});
  auto [pairs, err] = core_->Update({{"list", true}});
  ASSERT_FALSE(err) << err.Message();
  for (const auto& l : Locals())
    EXPECT_EQ(l.CompatibleVersion, l.Id == "tool" ? "1" : "ANY") << l.Id;
}

TEST_F(UpdateSiteTest, UpdateInstallsTheNewVersionThenRemovesTheOld) {
  // The new version brings a new dependency: it comes back as a pair of its own.
  site_.Publish(
      {v1_, v2_, Tool("other", "1.0.0"), Tool("dep", "1.0.0"),
       Tool("tool", "1.1.0", hooks_, R"("compatibleVersion":"1","dependencies":[{"id":"dep"}],)")});
  const std::string oldPath = Tool1().Path;
  auto [pairs, err] = core_->Update({{"ids", ArgValue::StringList{"tool"}}});
  ASSERT_FALSE(err) << err.Message();
  // Fatal, because the lines below follow the pointers of the first pair. The order is checked
  // too: the requested update comes first and the dependency it pulled in after it.
  ASSERT_EQ(Pairs(pairs), (std::vector<std::string>{"tool/1.0.0 -> tool/1.1.0", "- -> dep/1.0.0"}));
  EXPECT_EQ(pairs[0].OriginalPkg->Path, oldPath);
  const std::string newPath = pairs[0].UpdatedPkg->Path;
  EXPECT_TRUE(fsys::exists(newPath + "/bin/tool")) << newPath;
  EXPECT_FALSE(fsys::exists(oldPath)) << "the old version is removed";
  // 1.1.0 has the same hook but is not removed in this test, so the marker can only come from the
  // removal of 1.0.0.
  EXPECT_TRUE(fsys::exists(marker_)) << "the old version's preuninstall hook ran";
  EXPECT_EQ(testing::Ids(Locals()), "dep/1.0.0 other/1.0.0 tool/1.1.0");
  // The desktop shortcut now starts the new version.
  EXPECT_NE(kelt::testing::ReadTestFile(desktop_ + "/tool tool.desktop").find(newPath),
            std::string::npos);

  // Nothing newer is left: an empty answer, no error.
  auto [again, aerr] = core_->Update({{"ids", ArgValue::StringList{"tool"}}});
  EXPECT_FALSE(aerr) << aerr.Message();
  EXPECT_TRUE(again.empty());
}

// Each row fixes how the old and the new version lay out their folders. When both share a folder,
// installing the new one overwrites the old and no separate removal may follow, as it would delete
// the new files. When the folders differ, the old one has to be removed, and only after the
// install.
TEST_F(UpdateSiteTest, TheOldVersionGoesOnlyOnceTheNewOneIsInPlace) {
  const std::string cache = KeltDir() + "/installs/archive";
  const struct {
    std::string name;
    bool oldSingle, newSingle;
    // The old record as an older tool wrote it, without the single-version mark.
    bool legacyRecord;
    bool fixedDir;       // side by side, both versions in one named folder
    std::string newDir;  // below the cache
    bool oldHookRuns;    // false: the install replaced the old copy in place
  } cases[] = {
      {"side by side", false, false, false, false, "tool-v1.1.0/tool", true},
      {"single version", true, true, false, false, "tool", false},
      {"single version, legacy record", true, true, true, false, "tool", false},
      {"side by side to single version", false, true, false, false, "tool", true},
      {"side by side in a fixed folder", false, false, false, true, "tool", false},
  };
  // Returns just the error, so callers can assert on it directly. The ref has no version, which
  // suits a state where one version of tool is installed.
  auto uninstallTool = [this] {
    return core_->Uninstall({{"refs", ArgValue::StringList{"tool"}}, {"force", true}}).second;
  };
  ASSERT_FALSE(uninstallTool());  // each case installs its own old version
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string newDir = cache + "/" + c.newDir;
    // The old version's hook writes into the new version's folder: it runs only once that
    // folder is there.
    const std::string hook = R"("preuninstall":{"cmd":"$(sh) ok )" + newDir + R"(/old-hook-ran"})";
    const std::string v1 =
        Fixed(Single(Tool("tool", "1.0.0", hook, R"("compatibleVersion":"1",)"), c.oldSingle),
              "tool", c.fixedDir);
    // The new version has no hook, so old-hook-ran can come from no other version.
    const std::string v11 =
        Fixed(Single(Tool("tool", "1.1.0", "", R"("compatibleVersion":"1",)"), c.newSingle), "tool",
              c.fixedDir);
    // Only 1.0.0 is on offer while the old version is being installed; 1.1.0 is published after
    // that.
    site_.Publish({v1, Tool("other", "1.0.0")});
    ASSERT_EQ(InstallRefs({"tool/1.0.0"}).size(), 1u);
    // Clearing the mark leaves a record that does not say the copy is replaced in place. The
    // update must still reach the same result as in the row before.
    if (c.legacyRecord) {
      std::vector<LocalPackage> locals = Locals();
      for (auto& l : locals) l.Overwrite = false;
      ASSERT_FALSE(core_->util->SaveLocals(locals));
    }
    // Tool1() would be wrong here: its copy was uninstalled before the loop, and this case has
    // installed another one.
    const std::string oldPath = Tool1Now().Path;

    site_.Publish({v1, v11, Tool("other", "1.0.0")});
    auto [pairs, err] = core_->Update({{"ids", ArgValue::StringList{"tool"}}});
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(Pairs(pairs), std::vector<std::string>{"tool/1.0.0 -> tool/1.1.0"});
    EXPECT_EQ(pairs[0].UpdatedPkg->Path, newDir);
    EXPECT_EQ(kelt::testing::ReadTestFile(newDir + "/bin/tool"), "#!/bin/sh\necho tool 1.1.0\n");
    // The old folder must be gone unless it is also the new one. With "single version" both paths
    // are <cache>/tool, so it has to exist; side by side they differ, so it must not.
    EXPECT_EQ(fsys::exists(oldPath), oldPath == newDir) << oldPath;
    EXPECT_EQ(fsys::exists(newDir + "/old-hook-ran"), c.oldHookRuns);
    // The local database, the cache's record and the tools registry are separate stores, and an
    // update has to leave all three naming 1.1.0 alone.
    EXPECT_EQ(testing::Ids(Locals()), "other/1.0.0 tool/1.1.0");
    EXPECT_EQ(CacheRecord("tool"), "1.1.0");
    EXPECT_EQ(ToolsRecord("tool"), "1.1.0");
    // Nothing of the old version is left in the cache, its archive included.
    for (const auto& e : fsys::directory_iterator(cache)) {
      // The name has to begin with "tool", because other 1.0.0 stays installed and may rightly
      // leave its own 1.0.0 entries in the cache.
      const std::string name = e.path().filename().string();
      EXPECT_FALSE(name.rfind("tool", 0) == 0 && name.find("1.0.0") != std::string::npos) << name;
    }

    // The next case needs a clean start: a leftover folder would make its existence checks pass
    // for the wrong reason.
    ASSERT_FALSE(uninstallTool());
    ASSERT_FALSE(fsys::exists(newDir));
  }
}

// One package fails and another succeeds in a single call, so Update returns both a pair and an
// error. Callers cannot take an error to mean that nothing was changed.
TEST_F(UpdateSiteTest, OnlyPackagesWhoseNewVersionInstalledLoseTheirOldVersion) {
  // The new archive of tool does not match its check; that of other does.
  std::string broken = v11_;
  // Overwrites the first eight characters of the hash with zeros. The length stays the same and
  // the entry stays well formed, so the failure comes from comparing the archive with its hash.
  const std::string check = "\"signature\":\"sha256-";
  broken.replace(broken.find(check) + check.size(), 8, "00000000");
  site_.Publish({v1_, broken, Tool("other", "1.0.0"), Tool("other", "1.2.0")});
  std::vector<std::vector<std::string>> removals;
  // Wraps the real removal instead of replacing it: the refs are recorded and the uninstall still
  // takes place, so the records checked below reflect a true removal.
  core_->steps.doUninstall = [this, &removals](uninstallParams& p) {
    removals.push_back(p.refs);
    return uninstallRefs(*core_, p);
  };
  auto [pairs, err] = core_->Update({{"all", true}});
  EXPECT_EQ(Pairs(pairs), std::vector<std::string>{"other/1.0.0 -> other/1.2.0"});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("install pkg tool/1.1.0: hash mismatch"), std::string::npos)
      << "the install's own error is kept: " << err.Message();
  EXPECT_NE(err.Message().find("tool/1.1.0 was not installed; tool/1.0.0 stays installed\n"),
            std::string::npos)
      << err.Message();
  EXPECT_EQ(err.Message().find("other/"), std::string::npos) << err.Message();
  // Exactly one removal call with one ref, and the ref includes the version. By then other 1.2.0
  // is installed as well, so a bare "other" would not say which copy is meant.
  EXPECT_EQ(removals, std::vector<std::vector<std::string>>{{"other/1.0.0"}});

  EXPECT_EQ(testing::Ids(Locals()), "other/1.2.0 tool/1.0.0");
  EXPECT_TRUE(fsys::exists(Tool1().Path + "/bin/tool"));
  EXPECT_FALSE(fsys::exists(marker_)) << "tool's preuninstall hook did not run";
  EXPECT_EQ(CacheRecord("tool"), "1.0.0");
  EXPECT_EQ(CacheRecord("other"), "1.2.0");
  EXPECT_EQ(ToolsRecord("tool"), "1.0.0");
  EXPECT_EQ(ToolsRecord("other"), "1.2.0");
}

// Once the new version is installed, neither a failed removal nor a cancel undoes it. Both
// versions remain in place, and the result holds the finished pair together with an error that
// explains the leftover copy.
TEST_F(UpdateSiteTest, AnOldVersionStaysBesideTheNewOneWhenItsRemovalFailsOrIsCancelled) {
  site_.Publish({v1_, v11_, Tool("other", "1.0.0")});
  const struct {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {"the removal fails",
       [this] {
         // Fails without calling the engine, so the files and records of the old version are
         // untouched.
         core_->steps.doUninstall = [](uninstallParams&) {
           return std::pair<std::string, Error>{"", Error::New("the engine refused")};
         };
       },
       "the engine refused\n"
       "tool/1.0.0 could not be removed and stays installed beside tool/1.1.0\n"},
      {"a cancel comes once the install is done",
       [this] {
         // The real install finishes and its result is kept before Cancel is called. Update
         // therefore receives a successful install and meets the cancel only afterwards, ahead of
         // the removal.
         core_->steps.doInstall = [this](installParams& p) {
           auto done = doInstall(*core_, p);
           Error ce = core_->Cancel();
           EXPECT_FALSE(ce) << ce.Message();
           return done;
         };
       },
       "tool/1.1.0 is installed; tool/1.0.0 stays installed beside it as the update was "
       "cancelled\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto [pairs, err] = core_->Update({{"ids", ArgValue::StringList{"tool"}}});
    EXPECT_EQ(Pairs(pairs), std::vector<std::string>{"tool/1.0.0 -> tool/1.1.0"});
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_EQ(testing::Ids(Locals()), "other/1.0.0 tool/1.0.0 tool/1.1.0");
    EXPECT_EQ(CacheRecord("tool"), "1.0.0 1.1.0");
    EXPECT_TRUE(fsys::exists(Tool1().Path + "/bin/tool"));
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_TRUE(fsys::exists(pairs[0].UpdatedPkg->Path + "/bin/tool"));
    EXPECT_FALSE(fsys::exists(marker_)) << "the old version's preuninstall hook did not run";

    // Back to the old version alone for the next case.
    core_->steps.doInstall = [this](installParams& p) { return doInstall(*core_, p); };
    // Both steps are put back before the cleanup below, whichever one the case replaced, so that
    // no stub carries over into the next case.
    core_->steps.doUninstall = [this](uninstallParams& p) { return uninstallRefs(*core_, p); };
    // The version is spelled out because two versions of tool are installed and 1.0.0 has to
    // survive for the next case.
    ASSERT_FALSE(
        core_->Uninstall({{"refs", ArgValue::StringList{"tool/1.1.0"}}, {"force", true}}).second);
    fsys::remove(marker_);  // written by the new version's hook
  }
}

TEST_F(UpdateSiteTest, NoCleanupKeepsTheOldVersionAndPathSelectsOnePackage) {
  site_.Publish({v1_, v11_, Tool("other", "1.0.0"), Tool("other", "1.2.0")});
  // A newer version of other is published too, so the single pair below shows that path narrows
  // the update to the package in that folder.
  auto [pairs, err] = core_->Update({{"path", Tool1().Path}, {"noCleanup", true}});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Pairs(pairs), std::vector<std::string>{"tool/1.0.0 -> tool/1.1.0"});
  EXPECT_EQ(testing::Ids(Locals()), "other/1.0.0 tool/1.0.0 tool/1.1.0");
  EXPECT_TRUE(fsys::exists(Tool1().Path));
  EXPECT_FALSE(fsys::exists(marker_));
}

// An old version whose fixed folder the new version took is not kept by --no-cleanup:
// nothing of it is left, so neither record names it.
TEST_F(UpdateSiteTest, NoCleanupKeepsNoOldVersionWhoseFolderTheNewOneTook) {
  // SetUp installed tool without a fixed folder, so that copy has to go before one that uses the
  // shared folder can be installed.
  ASSERT_FALSE(core_->Uninstall({{"refs", ArgValue::StringList{"tool"}}, {"force", true}}).second);
  fsys::remove(marker_);  // written by the removal just made
  const std::string v1 = Fixed(v1_, "tool", true), v11 = Fixed(v11_, "tool", true);
  site_.Publish({v1, Tool("other", "1.0.0")});
  ASSERT_EQ(InstallRefs({"tool/1.0.0"}).size(), 1u);
  site_.Publish({v1, v11, Tool("other", "1.0.0")});
  auto [pairs, err] = core_->Update({{"ids", ArgValue::StringList{"tool"}}, {"noCleanup", true}});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Pairs(pairs), std::vector<std::string>{"tool/1.0.0 -> tool/1.1.0"});
  const std::string folder = KeltDir() + "/installs/archive/tool";
  // With noCleanup the old record would normally stay. Here it would point to a folder that now
  // holds the files of 1.1.0, so a later uninstall of 1.0.0 could delete the new version.
  EXPECT_EQ(Tool1Now().Path, folder);
  EXPECT_EQ(kelt::testing::ReadTestFile(folder + "/bin/tool"), "#!/bin/sh\necho tool 1.1.0\n");
  EXPECT_EQ(testing::Ids(Locals()), "other/1.0.0 tool/1.1.0");
  EXPECT_EQ(CacheRecord("tool"), "1.1.0");
  EXPECT_EQ(ToolsRecord("tool"), "1.1.0");
  EXPECT_FALSE(fsys::exists(marker_)) << "no removal ran";
}

TEST_F(UpdateSiteTest, AllUpdatesEveryPackageAndARunningProgramRefuses) {
  site_.Publish({v1_, v11_, Tool("other", "1.0.0"), Tool("other", "1.2.0")});
  // Replaces the function that prints to stderr with one that discards its text, which keeps the
  // test log quiet.
  running::printStderrFn = [](std::string_view) {};
  // A program of the package runs: refused before anything changes.
  const std::string prog = Tool1().Path + "/bin/pkgsleep";
  // The program has to lie inside the package's folder to count as one of its own, so a copy of
  // sleep is run from there.
  fsys::copy_file("/bin/sleep", prog);
  proc::Cmd child(prog, {"300"});
  ASSERT_FALSE(child.Start());
  bool seen = false;
  // Start may return before the process shows up in a scan. The loop polls up to 500 times with 10
  // ms between tries, about five seconds, and stops at the first hit.
  for (int i = 0; i < 500 && !seen; ++i) {
    auto [rp, rerr] = core_->Running({});
    seen = !rp.empty();
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(seen);
  auto [refused, rerr] = core_->Update({{"all", true}});
  EXPECT_EQ(rerr.Message().rfind("cannot update package(s) as they are currently in use:\n", 0), 0u)
      << rerr.Message();
  EXPECT_TRUE(refused.empty());
  // The process must be ended and reaped before the next call, or the running check would refuse
  // that one as well.
  EXPECT_FALSE(child.Signal(SIGKILL));
  (void)child.Wait();  // killed just now

  auto [pairs, err] = core_->Update({{"all", true}});
  ASSERT_FALSE(err) << err.Message();
  std::vector<std::string> got = Pairs(pairs);
  // The order of the pairs is not part of what is checked here, so they are sorted before the
  // comparison.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got,
            (std::vector<std::string>{"other/1.0.0 -> other/1.2.0", "tool/1.0.0 -> tool/1.1.0"}));
  EXPECT_EQ(testing::Ids(Locals()), "other/1.2.0 tool/1.1.0");
}

}  // namespace
}  // namespace kelt::kelt_core::commands
