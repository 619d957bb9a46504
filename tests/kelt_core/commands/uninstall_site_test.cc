// Uninstall of packages installed from the HTTPS fixture site by the real install road:
// preuninstall hooks, desktop shortcuts handed back to the remaining version, the registries.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/record_memo.h"
#include "installed_fixture.h"

namespace kelt::kelt_core::commands {
namespace {

namespace fsys = std::filesystem;
using kelt::testing::ReadTestFile;
using metadata::LocalPackage;

class UninstallSiteTest : public testing::SiteCoreTest {
 protected:
  const LocalPackage& Find(const std::vector<LocalPackage>& l, const std::string& id,
                           const std::string& v) {
    for (const auto& p : l)
      if (p.Id == id && p.Version == v) return p;
    throw std::runtime_error("not installed: " + id + "/" + v);
  }
  std::string Shortcut() { return desktop_ + "/tool tool.desktop"; }
};

TEST_F(UninstallSiteTest, AFailingPreuninstallHookIsReportedAndThePackageStillGoes) {
  site_.Publish(
      {Tool("tool", "1.0.0", R"("preuninstall":{"cmd":"$(sh) fail"})"), Tool("other", "1.0.0")});
  auto installed = InstallRefs({"tool", "other"});
  ASSERT_EQ(installed.size(), 2u);
  const std::string path = Find(Locals(), "tool", "1.0.0").Path;

  // Text mode: the sentence with the notes, and an error so that the command fails.
  auto [text, err] = core_->Uninstall({{"refs", ArgValue::StringList{"tool"}}, {"force", true}});
  EXPECT_EQ(text,
            "Uninstallation encountered issues uninstalling some packages: "
            "preuninstall hook failed for tool: "
            "exit status 3\nthe end of its standard error:\nbad thing\n" +
                LogNote() + "\n")
      << text;
  EXPECT_TRUE(err);
  EXPECT_FALSE(fsys::exists(path));
  EXPECT_EQ(testing::Ids(Locals()), "other/1.0.0");
  EXPECT_NE(Reports().find("Uninstalled tool/1.0.0\n"), std::string::npos) << Reports();
  // The tools registry no longer lists it.
  std::string tools = ReadTestFile(VarnelDir() + "/tools.json");
  EXPECT_EQ(tools.find("\"tool\""), std::string::npos) << tools;
  EXPECT_NE(tools.find("\"other\""), std::string::npos) << tools;

  // Not installed: nothing removed, in both modes.
  EXPECT_EQ(core_->Uninstall({{"refs", ArgValue::StringList{"tool"}}, {"force", true}}).first,
            "Nothing uninstalled");
  auto [js, jerr] =
      core_->Uninstall({{"refs", ArgValue::StringList{"tool"}}, {"force", true}, {"json", true}});
  EXPECT_FALSE(jerr) << jerr.Message();
  EXPECT_EQ(js, "[]");
}

// The running check and the uninstall after it look at each recorded folder once: the tool's
// record, the tools registry, the library's record and the apack scan share the look. A
// record whose folder went by hand is still dropped, and the apack registry still holds the
// packages that stay.
TEST_F(UninstallSiteTest, TheCheckAndTheUninstallLookAtEachRecordedFolderOnce) {
  site_.Publish({Tool("tool", "1.0.0"), Tool("other", "1.0.0"), Tool("third", "1.0.0"),
                 Tool("gone", "1.0.0")});
  ASSERT_EQ(InstallRefs({"tool", "other", "third", "gone"}).size(), 4u);
  const std::vector<LocalPackage> before = Locals();
  fsys::remove_all(Find(before, "gone", "1.0.0").Path);

  RecordScope op;
  auto [running, rerr] = core_->Running({{"refs", ArgValue::StringList{"tool"}}});
  ASSERT_FALSE(rerr) << rerr.Message();
  EXPECT_TRUE(running.empty());
  auto [text, err] = core_->Uninstall({{"refs", ArgValue::StringList{"tool"}}, {"force", true}});
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(text, "Uninstallation complete");
  for (const char* id : {"other", "third"}) {
    const std::string folder = Find(before, id, "1.0.0").Path;
    EXPECT_EQ(op.memo()->Looks(folder), 1) << folder;
  }
  EXPECT_EQ(testing::Ids(Locals()), "other/1.0.0 third/1.0.0");
  const std::string registry = ReadTestFile(KeltDir() + "/apack_registry.json");
  for (const char* id : {"other", "third"})
    EXPECT_NE(registry.find(std::string("\"") + id + "\""), std::string::npos) << registry;
  EXPECT_EQ(registry.find("\"tool\""), std::string::npos) << registry;
}

TEST_F(UninstallSiteTest, RemovingTheNewestHandsTheShortcutBack) {
  site_.Publish({Tool("tool", "1.0.0"), Tool("tool", "1.1.0")});
  ASSERT_EQ(InstallRefs({"tool/1.0.0"}).size(), 1u);
  ASSERT_EQ(InstallRefs({"tool/1.1.0"}).size(), 1u);
  std::vector<LocalPackage> locals = Locals();
  const LocalPackage v1 = Find(locals, "tool", "1.0.0"), v11 = Find(locals, "tool", "1.1.0");
  EXPECT_NE(ReadTestFile(Shortcut()).find("Exec=" + v11.Path), std::string::npos);
  EXPECT_EQ(v11.Shortcuts, std::vector<std::string>{Shortcut()});
  EXPECT_TRUE(v1.Shortcuts.empty());

  auto [js, err] = core_->Uninstall(
      {{"refs", ArgValue::StringList{"tool/1.1.0"}}, {"force", true}, {"json", true}});
  ASSERT_FALSE(err) << err.Message();
  std::vector<LocalPackage> removed;
  ASSERT_FALSE(json::Unmarshal(js, removed)) << js;
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].Version, "1.1.0");
  EXPECT_FALSE(fsys::exists(v11.Path));

  locals = Locals();
  ASSERT_EQ(testing::Ids(locals), "tool/1.0.0");
  EXPECT_EQ(locals[0].Shortcuts, std::vector<std::string>{Shortcut()});
  EXPECT_NE(ReadTestFile(Shortcut()).find("Exec=" + v1.Path), std::string::npos)
      << ReadTestFile(Shortcut());

  // The last version takes its shortcut with it.
  auto [text, lerr] = core_->Uninstall({{"refs", ArgValue::StringList{"tool"}}, {"force", true}});
  EXPECT_FALSE(lerr) << lerr.Message();
  EXPECT_EQ(text, "Uninstallation complete");
  EXPECT_FALSE(fsys::exists(Shortcut()));
}

TEST_F(UninstallSiteTest, AllRemovesEveryPackageButTheEngines) {
  site_.Publish({Tool("tool", "1.0.0"), Tool("other", "1.0.0")});
  ASSERT_EQ(InstallRefs({"tool", "other"}).size(), 2u);
  // An engine's record lives under the engines folder: it stays.
  LocalPackage engine = testing::Installed(KeltDir() + "/engines", "eng", "1.0.0", "archive");
  std::vector<LocalPackage> locals = Locals();
  locals.push_back(engine);
  ASSERT_FALSE(core_->util->SaveLocals(locals));

  auto [text, err] = core_->Uninstall({{"all", true}});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(text, "Uninstallation complete");
  EXPECT_EQ(testing::Ids(Locals()), "eng/1.0.0");
  EXPECT_TRUE(fsys::exists(engine.Path));
  std::string tools = ReadTestFile(VarnelDir() + "/tools.json");
  EXPECT_EQ(tools.find("\"tool\""), std::string::npos) << tools;
}

}  // namespace
}  // namespace kelt::kelt_core::commands
