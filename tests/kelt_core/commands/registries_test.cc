// tools.json and sdks.json: exact layouts, rebuilds, the prune rules, SDK grouping and
// concurrent refreshes from several processes.
#include "kelt_core/commands/internal/registries.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "base/process.h"
#include "core_fixture.h"

namespace kelt::kelt_core::commands::testing {
namespace {

using metadata::ToolsPackage;

// Runs SyncTools against a tools.json in the test home, with a program path and version that are
// fixed, so the entry for the tool itself can be compared as exact text.
class ToolsTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    exe_ = kelt::testing::TestHome() + "/bin/kelt";
    kelt::testing::WriteTestFile(exe_, "#!/bin/sh\n");
    UseProgram({exe_, Error()});
  }
  // core_ becomes a Core of version 1.2.3 that records `program` as the tool's own path.
  void UseProgram(std::pair<std::string, Error> program) {
    // The path is handed over while the Core is being built, so changing it takes a new Core; the
    // version is set afterwards, on that new Core.
    Remake([&](CoreParts& p) { p.programPath = std::move(program); });
    core_->SetKeltVersion("1.2.3");
  }
  std::string ToolsFile() { return VarnelDir() + "/tools.json"; }
  // Follows the file's layout of one space per level and ends without a comma or line break, so a
  // test can put it last in the object. It reads exe_, which must therefore be the path given to
  // UseProgram.
  std::string SelfBlock() {
    return " \"kelt-cli\": [\n  {\n   \"version\": \"1.2.3\",\n   \"path\": \"" + exe_ +
           "\",\n   \"type\": \"system\"\n  }\n ]";
  }
  // An installed package whose folder exists (unless `make` is false).
  LocalPackage Pkg(const std::string& id, const std::string& version, const std::string& folder,
                   const std::string& type = "tools", bool make = true) {
    LocalPackage p;
    p.Id = id;
    p.Version = version;
    p.PackageType = type;
    // An empty folder gives an empty path, and make = false gives a path to nothing: the two ways
    // an entry can lack a folder.
    p.Path = folder.empty() ? "" : kelt::testing::TestHome() + "/pkgs/" + folder;
    if (make && !folder.empty()) std::filesystem::create_directories(p.Path);
    return p;
  }
  // An id that is absent and one with an empty list both give an empty result; a test that must
  // tell them apart also has to check count.
  std::vector<std::string> Versions(const ToolsPackagesMap& reg, const std::string& id) {
    std::vector<std::string> out;
    if (auto it = reg.find(id); it != reg.end())
      for (const auto& e : it->second) out.push_back(e.Version);
    return out;
  }

  std::string exe_;
};

TEST_F(ToolsTest, AStartupRefreshOnAnEmptyHomeWritesTheSelfEntry) {
  auto [reg, err] = core_->SyncTools({}, {});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(kelt::testing::ReadTestFile(ToolsFile()), "{\n" + SelfBlock() + "\n}");
  // The lock file stays after the refresh, but no working copy may be left beside the registry.
  EXPECT_FALSE(std::filesystem::exists(VarnelDir() + "/toolsCopy.json"));
  EXPECT_TRUE(std::filesystem::exists(VarnelDir() + "/tools.json.lock"));

  auto pkg = Pkg("alpha", "2.0.0", "alpha");
  // std::tie assigns to the variables declared above, as a second structured binding could not
  // reuse their names. The new id sorts before kelt-cli, so the self block stays last.
  std::tie(reg, err) = core_->SyncTools({pkg}, {});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(kelt::testing::ReadTestFile(ToolsFile()),
            "{\n \"alpha\": [\n  {\n   \"version\": \"2.0.0\",\n   \"path\": \"" + pkg.Path +
                "\",\n   \"type\": \"tools\"\n  }\n ],\n" + SelfBlock() + "\n}");
}

// Replacing the file by a rename would change its inode and writing it in place would change its
// time, so both are compared, down to the nanosecond.
TEST_F(ToolsTest, AFileNeedingNoChangeIsLeftUntouched) {
  auto pkg = Pkg("alpha", "2.0.0", "alpha");
  ASSERT_FALSE(core_->SyncTools({pkg}, {}).second);
  struct stat before {};
  ASSERT_EQ(::stat(ToolsFile().c_str(), &before), 0);
  auto [reg, err] = core_->SyncTools({pkg}, {});
  ASSERT_FALSE(err);
  // A refresh with no packages at all must leave the file alone too, as alpha is already stored
  // and its folder still exists.
  ASSERT_FALSE(core_->SyncTools({}, {}).second);
  struct stat after {};
  ASSERT_EQ(::stat(ToolsFile().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(Versions(reg, "alpha"), std::vector<std::string>{"2.0.0"});
}

// The bad texts fail at different depths: no JSON, an object whose value is no list, a list at the
// top, and a number as version. Each must give a fresh file and no error to the caller, with a
// line in the log.
TEST_F(ToolsTest, ACorruptFileIsRebuilt) {
  for (const std::string bad : {"not json", "{\"a\": 5}", "[1,2]", "{\"a\": [{\"version\": 3}]}"}) {
    SCOPED_TRACE(bad);
    kelt::testing::WriteTestFile(ToolsFile(), bad);
    auto [reg, err] = core_->SyncTools({}, {});
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(kelt::testing::ReadTestFile(ToolsFile()), "{\n" + SelfBlock() + "\n}");
  }
  EXPECT_NE(Logged().find("tools.json parsing error; file will be removed; "), std::string::npos);
}

// The stored lists hold, in turn, an extra id key, an old version, a duplicate and no entry at
// all. The first already has the right version, path and type, so comparing those alone would miss
// it.
TEST_F(ToolsTest, TheSelfEntryIsRepaired) {
  const std::string fresh = "{\n" + SelfBlock() + "\n}";
  for (const std::string& stored : std::vector<std::string>{
           "{\"kelt-cli\":[{\"id\":\"kelt-cli\",\"version\":\"1.2.3\",\"path\":\"" + exe_ +
               "\",\"type\":\"system\"}]}",
           "{\"kelt-cli\":[{\"version\":\"0.9.0\",\"path\":\"" + exe_ + "\",\"type\":\"system\"}]}",
           "{\"kelt-cli\":[{\"version\":\"1.2.3\",\"path\":\"" + exe_ +
               "\",\"type\":\"system\"},{\"version\":\"1.2.3\",\"path\":\"" + exe_ +
               "\",\"type\":\"system\"}]}",
           std::string("{\"kelt-cli\":[]}"),
       }) {
    SCOPED_TRACE(stored);
    kelt::testing::WriteTestFile(ToolsFile(), stored);
    ASSERT_FALSE(core_->SyncTools({}, {}).second);
    EXPECT_EQ(kelt::testing::ReadTestFile(ToolsFile()), fresh);
  }
}

// Entries of one id that share a folder are reduced to one, the highest version; entries in
// folders of their own all stay. An unreadable version loses to a readable one in the same folder,
// and among unreadable ones the first is kept.
TEST_F(ToolsTest, PruneRules) {
  struct Case {
    const char* name;
    std::vector<LocalPackage> added;
    std::vector<LocalPackage> removed;
    std::vector<std::string> want;  // versions of "a" in order
  };
  // Pkg creates the folders while this table is being built, so they exist before the first sync;
  // only the folder "gone" does not. In the letter case entry "a" and "A" can be two real folders,
  // yet they count as one and 3.0.0 wins.
  std::vector<Case> cases = {
      {"missing folder leaves no entry", {Pkg("a", "1.0.0", "gone", "tools", false)}, {}, {}},
      {"empty path leaves no entry", {Pkg("a", "1.0.0", "")}, {}, {}},
      {"same folder keeps the highest",
       {Pkg("a", "1.0.0", "a"), Pkg("a", "2.0.0", "a")},
       {},
       {"2.0.0"}},
      {"same folder, highest first",
       {Pkg("a", "2.0.0", "a"), Pkg("a", "1.0.0", "a")},
       {},
       {"2.0.0"}},
      {"same folder by letter case",
       {Pkg("a", "1.0.0", "a"), Pkg("a", "3.0.0", "A")},
       {},
       {"3.0.0"}},
      {"different folders keep both",
       {Pkg("a", "1.0.0", "a1"), Pkg("a", "2.0.0", "a2")},
       {},
       {"1.0.0", "2.0.0"}},
      {"an unreadable version in a folder of its own stays",
       {Pkg("a", "not.a.version!", "a1"), Pkg("a", "2.0.0", "a2")},
       {},
       {"not.a.version!", "2.0.0"}},
      {"an unreadable version gives way in its folder",
       {Pkg("a", "not.a.version!", "a1"), Pkg("a", "1.0.0", "a1")},
       {},
       {"1.0.0"}},
      {"of unreadable versions in one folder the first stays",
       {Pkg("a", "not.a.version!", "a1"), Pkg("a", "also.bad", "a1")},
       {},
       {"not.a.version!"}},
      {"an unreadable version alone stays",
       {Pkg("a", "not.a.version!", "a1")},
       {},
       {"not.a.version!"}},
      {"removal takes the entry away",
       {Pkg("a", "1.0.0", "a1"), Pkg("a", "2.0.0", "a2")},
       {Pkg("a", "1.0.0", "a1")},
       {"2.0.0"}},
      {"the last removal takes the id away",
       {Pkg("a", "1.0.0", "a1")},
       {Pkg("a", "1.0.0", "a1")},
       {}},
  };
  // Folders a1 and a5 differ, so without the flag both versions would stay; Overwrite is what
  // drops 1.0.0.
  auto overwriting = Pkg("a", "5.0.0", "a5");
  overwriting.Overwrite = true;
  cases.push_back(
      {"overwrite replaces the list", {Pkg("a", "1.0.0", "a1"), overwriting}, {}, {"5.0.0"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Entries already stored are carried into the next sync, so each case has to start without a
    // file.
    std::filesystem::remove(ToolsFile());
    // Removals take effect after additions: a package in both lists ends up absent, which the two
    // removal cases depend on.
    auto [reg, err] = core_->SyncTools(c.added, c.removed);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(Versions(reg, "a"), c.want);
    // An id that loses its last entry must leave the map, not stay with an empty list; Versions
    // alone cannot show the difference.
    EXPECT_EQ(reg.count("a"), c.want.empty() ? 0u : 1u);
    // What was returned is what was written.
    ToolsPackagesMap stored;
    ASSERT_FALSE(json::Unmarshal(kelt::testing::ReadTestFile(ToolsFile()), stored));
    EXPECT_EQ(stored, reg);
  }
}

TEST_F(ToolsTest, AFolderThatVanishedIsPrunedOnTheNextRefresh) {
  auto pkg = Pkg("a", "1.0.0", "a1");
  ASSERT_FALSE(core_->SyncTools({pkg}, {}).second);
  // The package is not passed as removed afterwards, so the missing folder is the only reason for
  // its entry to go.
  std::filesystem::remove_all(pkg.Path);
  auto [reg, err] = core_->SyncTools({}, {});
  ASSERT_FALSE(err);
  EXPECT_EQ(reg.count("a"), 0u);
  EXPECT_EQ(kelt::testing::ReadTestFile(ToolsFile()), "{\n" + SelfBlock() + "\n}");
}

// The lookup error ends the sync before anything is written, so even the valid package a leaves no
// file behind.
TEST_F(ToolsTest, AFailedLookupOfTheProgramWritesNothing) {
  UseProgram({"", Error::New("no proc")});
  auto [reg, err] = core_->SyncTools({Pkg("a", "1.0.0", "a1")}, {});
  EXPECT_EQ(err.Message(), "sync tools: failed to get executable path: no proc");
  EXPECT_FALSE(std::filesystem::exists(ToolsFile()));
}

// The program's name decides here: with kelt_unit_tests as the executable, no kelt-cli entry is
// added.
TEST_F(ToolsTest, InATestProgramTheSelfEntryIsLeftAlone) {
  exe_ = kelt::testing::TestHome() + "/bin/kelt_unit_tests";
  kelt::testing::WriteTestFile(exe_, "");
  UseProgram({exe_, Error()});
  auto [reg, err] = core_->SyncTools({}, {});
  ASSERT_FALSE(err);
  EXPECT_EQ(reg.count("kelt-cli"), 0u);
  EXPECT_FALSE(std::filesystem::exists(ToolsFile()));  // nothing changed, nothing written
  auto pkg = Pkg("a", "1.0.0", "a1");
  ASSERT_FALSE(core_->SyncTools({pkg}, {}).second);
  ASSERT_FALSE(core_->SyncTools({}, {pkg}).second);
  // Once its last entry is removed the file is kept as an empty object, not deleted.
  EXPECT_EQ(kelt::testing::ReadTestFile(ToolsFile()), "{}");
}

// Run by TwoProcessesSyncingAtOnceLoseNothing in child processes of this program.
TEST(ToolsChild, Sync) {
  // Both variables are set by the parent test. In an ordinary run of the whole program they are
  // absent, and the test skips itself.
  const char* home = std::getenv("KELT_TOOLS_CHILD_HOME");
  const char* prefix = std::getenv("KELT_TOOLS_CHILD_PREFIX");
  if (home == nullptr || prefix == nullptr) GTEST_SKIP() << "run by its parent test";
  ::setenv("HOME", home, 1);
  // The order matters: HOME is changed first, then the config state is reset, and only then is the
  // Core made, so that it works in the parent's test home.
  kelt_libs::util::internal::ResetConfigStateForTest();
  auto core = NewCore();
  // Each round is a full sync of one package, so the two processes have 25 chances each to get in
  // each other's way; a single call with 25 packages would hardly test that.
  for (int i = 0; i < 25; ++i) {
    LocalPackage p;
    p.Id = std::string(prefix) + std::to_string(i);
    p.Version = "1.0.0";
    p.Path = std::string(home) + "/pkgs/" + p.Id;
    auto [reg, err] = core->SyncTools({p}, {});
    ASSERT_FALSE(err) << err.Message();
  }
}

TEST_F(ToolsTest, TwoProcessesSyncingAtOnceLoseNothing) {
  // All 50 folders are made before a child starts, because an entry whose folder is missing would
  // be pruned and look like a lost update.
  for (const char* prefix : {"left", "right"})
    for (int i = 0; i < 25; ++i)
      std::filesystem::create_directories(kelt::testing::TestHome() + "/pkgs/" + prefix +
                                          std::to_string(i));
  std::vector<std::unique_ptr<proc::Cmd>> children;
  for (const char* prefix : {"left", "right"}) {
    // /proc/self/exe starts this same test program again, and the filter limits the child to the
    // one test meant for it.
    auto cmd = std::make_unique<proc::Cmd>(
        "/proc/self/exe", std::vector<std::string>{"--gtest_filter=ToolsChild.Sync"});
    cmd->SetEnv(proc::EnvironWith({"KELT_TOOLS_CHILD_HOME=" + kelt::testing::TestHome(),
                                   std::string("KELT_TOOLS_CHILD_PREFIX=") + prefix}));
    ASSERT_FALSE(cmd->Start());
    children.push_back(std::move(cmd));
  }
  // Waiting begins only after both children have been started, so they run side by side. A failed
  // check in a child makes its exit status non-zero, which Wait reports here.
  for (auto& c : children) EXPECT_FALSE(c->Wait());
  ToolsPackagesMap stored;
  ASSERT_FALSE(json::Unmarshal(kelt::testing::ReadTestFile(ToolsFile()), stored));
  // If one process wrote back a list it had read before the other's change, some of these 50 ids
  // would be missing.
  for (const char* prefix : {"left", "right"})
    for (int i = 0; i < 25; ++i)
      EXPECT_EQ(stored.count(prefix + std::to_string(i)), 1u) << prefix << i;
}

// --- SDKs ---------------------------------------------------------------------------------

class SDKsTest : public CoreTest {
 protected:
  std::string SDKsFile() { return VarnelDir() + "/sdks.json"; }
  // The tag under sdkLtsTag is plain text and gives the SDK record its id; a root without it gives
  // no record.
  LocalPackage Root(const std::string& version, const std::string& label = "") {
    LocalPackage p;
    p.Id = kZeSDKRootId;
    p.Version = version;
    p.Label = label;
    p.PackageType = "sdk";
    p.InstallerType = "archive";
    p.Path = "/opt/sdk/" + version;
    p.KeltPropertyMap = {{"sdkLtsTag", version}};
    return p;
  }
  // Extensions name their SDKs under the plural key sdkLtsTags, as list text such as "['1.0.0',
  // '2.0.0']", so one extension can belong to several.
  LocalPackage Ext(const std::string& id, const std::string& tags) {
    LocalPackage p;
    p.Id = id;
    p.Version = "0.1.0";
    p.PackageType = "tools";
    p.InstallerType = "archive";
    p.KeltPropertyMap = {{"sdkLtsTags", tags}};
    return p;
  }
  // Joins id, version and label into one text, so a comparison also covers the order and which of
  // two equal roots was kept. Empty parts leave the separators, as in "mine@:".
  static std::vector<std::string> Ids(const ZeSDK& rec) {
    std::vector<std::string> ids;
    for (const auto& e : rec.Extensions) ids.push_back(e.Id + "@" + e.Version + ":" + e.Label);
    return ids;
  }
};

// The list is given but empty, which differs from std::nullopt: GetSDKs takes the latter to mean
// the installed packages.
TEST_F(SDKsTest, NoSDKWritesAnEmptyList) {
  auto [records, err] = core_->SyncSDKs(std::vector<LocalPackage>{}, kZeSDKRootId);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(records.empty());
  EXPECT_EQ(kelt::testing::ReadTestFile(SDKsFile()), "[]");
  EXPECT_TRUE(std::filesystem::exists(VarnelDir() + "/sdks.json.lock"));
  EXPECT_FALSE(std::filesystem::exists(VarnelDir() + "/sdks.json.copy"));
}

// The root is also the first entry of its own extensions. The record's label is made from the
// version because the root has none, and the extension's icon is copied out of its property map.
TEST_F(SDKsTest, OneRootWithAnExtensionIsWrittenExactly) {
  auto root = Root("1.0.0");
  auto ext = Ext("ext-a", "['1.0.0']");
  ext.Label = "Ext A";
  ext.KeltPropertyMap["icon"] = "a.png";
  ext.Dependencies = {{"zendrel-sdk", "1.0.0"}};
  auto [records, err] = core_->SyncSDKs(std::vector<LocalPackage>{root, ext}, kZeSDKRootId);
  ASSERT_FALSE(err) << err.Message();
  // Packages without dependencies get [], while the dependency entry itself, which has only an id
  // and a version, gets null for its lists and its map. Readers of the file meet both forms.
  const std::string want = R"([
 {
  "id": "1.0.0",
  "label": "Zendrel SDK 1.0.0",
  "description": "Varnel Zendrel SDK 1.0.0",
  "extensions": [
   {
    "id": "zendrel-sdk",
    "version": "1.0.0",
    "label": "",
    "description": "",
    "icon": "",
    "packageType": "sdk",
    "keltPropertyMap": {
     "sdkLtsTag": "1.0.0"
    },
    "installerType": "archive",
    "installations": null,
    "dependencies": [],
    "path": "/opt/sdk/1.0.0",
    "subPackage": false,
    "hidden": false,
    "userAdded": false
   },
   {
    "id": "ext-a",
    "version": "0.1.0",
    "label": "Ext A",
    "description": "",
    "icon": "a.png",
    "packageType": "tools",
    "keltPropertyMap": {
     "icon": "a.png",
     "sdkLtsTags": "['1.0.0']"
    },
    "installerType": "archive",
    "installations": null,
    "dependencies": [
     {
      "id": "zendrel-sdk",
      "version": "1.0.0",
      "label": "",
      "description": "",
      "icon": "",
      "packageType": "",
      "keltPropertyMap": null,
      "installerType": "",
      "installations": null,
      "dependencies": null,
      "path": "",
      "subPackage": false,
      "hidden": false,
      "userAdded": false
     }
    ],
    "path": "",
    "subPackage": false,
    "hidden": false,
    "userAdded": false
   }
  ]
 }
])";
  EXPECT_EQ(kelt::testing::ReadTestFile(SDKsFile()), want);
}

TEST_F(SDKsTest, GroupingRules) {
  struct Case {
    const char* name;
    std::vector<LocalPackage> pkgs;
    std::map<std::string, std::vector<std::string>> want;  // record id -> extensions
  };
  auto rootWithoutTags = Root("3.0.0");
  rootWithoutTags.KeltPropertyMap.clear();
  std::vector<Case> cases = {
      {"extensions before their root end up after it",
       {Ext("x", "['1.0.0']"), Ext("y", "['1.0.0', '2.0.0']"), Root("1.0.0"),
        Ext("z", "['1.0.0']")},
       {{"1.0.0", {"zendrel-sdk@1.0.0:", "x@0.1.0:", "y@0.1.0:", "z@0.1.0:"}}}},
      {"an extension of two roots is in both",
       {Root("1.0.0"), Root("2.0.0"), Ext("y", "['1.0.0', '2.0.0']")},
       {{"1.0.0", {"zendrel-sdk@1.0.0:", "y@0.1.0:"}},
        {"2.0.0", {"zendrel-sdk@2.0.0:", "y@0.1.0:"}}}},
      {"a second root of one version keeps the extensions",
       {Root("1.0.0", "first"), Ext("x", "['1.0.0']"), Root("1.0.0", "second"),
        Ext("z", "['1.0.0']")},
       {{"1.0.0", {"zendrel-sdk@1.0.0:second", "x@0.1.0:", "z@0.1.0:"}}}},
      {"a root without tags and an orphan extension give nothing",
       {rootWithoutTags, Ext("x", "['9.0.0']"), Ext("untagged", "")},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto records = CreateZeSDKsFromLocalPackages(c.pkgs, kZeSDKRootId);
    std::map<std::string, std::vector<std::string>> got;
    // The map is keyed by record id, so the order of the records themselves is not compared.
    for (const auto& r : records) got[r.Id] = Ids(r);
    EXPECT_EQ(got, c.want);
  }
}

// The stored file has two SDKs, each with a generated and a user-added extension. Only 1.0.0 still
// has a root: there mine is kept after the root and generated is dropped, as no package brings it
// back. The 7.0.0 record goes entirely, its user-added extension included.
TEST_F(SDKsTest, UserAddedExtensionsSurviveWhileTheirRootStays) {
  ZeSDK kept;
  kept.Id = "1.0.0";
  SDKPackage mine;
  mine.Id = "mine";
  mine.UserAdded = true;
  SDKPackage generated;
  generated.Id = "generated";
  kept.Extensions = {generated, mine};
  ZeSDK gone = kept;
  gone.Id = "7.0.0";
  kelt::testing::WriteTestFile(SDKsFile(), json::Marshal(std::vector<ZeSDK>{kept, gone}));

  auto [records, err] = core_->SyncSDKs(std::vector<LocalPackage>{Root("1.0.0")}, kZeSDKRootId);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(Ids(records[0]), (std::vector<std::string>{"zendrel-sdk@1.0.0:", "mine@:"}));
}

// With std::nullopt the packages come from the local database, which is why the root is saved
// there first.
TEST_F(SDKsTest, AbsentListReadsTheInstalledPackages) {
  auto root = Root("4.0.0");
  root.Path = kelt::testing::MakeTempDir("sdk");
  ASSERT_FALSE(core_->util->SaveLocals({root}));
  auto [records, err] = core_->GetSDKs(std::nullopt, kZeSDKRootId);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Id, "4.0.0");
  EXPECT_FALSE(std::filesystem::exists(SDKsFile()));  // GetSDKs writes nothing
}

// Unlike tools.json, this file is not rebuilt when it cannot be parsed: it may hold user-added
// extensions, which the installed packages could not restore.
TEST_F(SDKsTest, AMalformedFileIsAClearErrorAndStays) {
  kelt::testing::WriteTestFile(SDKsFile(), "{broken");
  auto [records, err] = core_->SyncSDKs(std::vector<LocalPackage>{Root("1.0.0")}, kZeSDKRootId);
  EXPECT_EQ(
      err.Message().rfind("unable to read and parse sdks.json " + SDKsFile() + " with error: ", 0),
      0u)
      << err.Message();
  EXPECT_EQ(kelt::testing::ReadTestFile(SDKsFile()), "{broken");
}

// core_ holds the lock until the end of the test, so the other Core could never get it. Its Cancel
// comes before the sync and is what ends the wait, and IsCancelled must still recognise the error
// behind the added prefix.
TEST_F(SDKsTest, SyncWaitsForTheCoreLockAndGivesUpOnCancel) {
  auto [release, err] = core_->lockCore();
  ASSERT_FALSE(err);
  auto other = NewCore();
  EXPECT_FALSE(other->Cancel());
  auto [records, serr] = other->SyncSDKs(std::vector<LocalPackage>{}, kZeSDKRootId);
  EXPECT_EQ(serr.Message(), "SyncSDKs: core lock error: cancelled");
  EXPECT_TRUE(IsCancelled(serr));
  release();
}

// Only quoted items count: "[['1.0.0', 2.0.0]]" gives 1.0.0 alone and "[1.0.0]" gives nothing,
// while a quoted item needs no brackets around it.
TEST(SDKTags, ListTexts) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"", {}},
      {"  []  ", {}},
      {"['1.0.0']", {"1.0.0"}},
      {"['1.0.0', '2.0.0']", {"1.0.0", "2.0.0"}},
      {"[['1.0.0', 2.0.0]]", {"1.0.0"}},
      {"'3.0.0'", {"3.0.0"}},
      {"[1.0.0]", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseSDKArrayString(c.text), c.want) << c.text;
  EXPECT_EQ(sdkLtsTags({{"sdkLtsTag", "5.0.0"}}), std::vector<std::string>{"5.0.0"});
  // The plural key wins when both are present. When it is there but empty, as in the check after
  // this one, the result is an empty list.
  EXPECT_EQ(sdkLtsTags({{"sdkLtsTags", "['6.0.0']"}, {"sdkLtsTag", "5.0.0"}}),
            std::vector<std::string>{"6.0.0"});
  EXPECT_TRUE(sdkLtsTags({{"sdkLtsTags", ""}}).empty());
}

}  // namespace
}  // namespace kelt::kelt_core::commands::testing
