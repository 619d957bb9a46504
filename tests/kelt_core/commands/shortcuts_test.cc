/*
 * Checks which installed version of a package owns a desktop shortcut, by calling the shortcut
 * functions directly on package records built by the fixture. The functions change the record
 * vectors they are given in place and can also save to the local database, so the tests look at
 * the vectors, the database, the .desktop file and the log. One record at a time lists the file:
 * an install moves it to the newest version, and an uninstall hands it back.
 */
#include "kelt_core/commands/internal/shortcuts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "effects_fixture.h"
#include "kelt_core/commands/internal/post_process.h"
#include "kelt_core/commands/internal/registries.h"

namespace kelt::kelt_core::commands {
namespace {

namespace fsys = std::filesystem;
using kelt::testing::ReadTestFile;
using kelt::testing::WriteTestFile;
using metadata::LocalPackage;
using testing::EffectsTest;

// The value is a path inside the package folder, a colon and a label: here Exec becomes the
// package path plus /bin/tool, and the file is Tool.desktop.
const std::vector<std::string> kTags{"shortcut:linux=bin/tool:Tool"};

class ShortcutsTest : public EffectsTest {
 protected:
  void SetUp() override {
    EffectsTest::SetUp();
    // The registries are not this test's subject.
    core_->steps.syncTools = [](const std::vector<LocalPackage>&,
                                const std::vector<LocalPackage>&) {
      return std::make_pair(std::make_shared<const metadata::ToolsPackagesMap>(), Error());
    };
    // The name comes from the tag's label and holds no version, so versions tagged with kTags
    // compete for this one file.
    file_ = desktop_ + "/Tool.desktop";
  }
  std::vector<LocalPackage> Locals() {
    auto [l, err] = core_->util->ReadLocals();
    EXPECT_FALSE(err) << err.Message();
    return l;
  }
  // Returns a reference into l, so with a temporary such as Locals() the result must be used
  // within the same statement.
  const LocalPackage& Find(const std::vector<LocalPackage>& l, const std::string& v) {
    for (const auto& p : l)
      if (p.Version == v) return p;
    throw std::runtime_error("no version " + v);
  }
  // Expects an Exec= line. For "Exec=/x" and a newline, at is 0 and the newline is at 7, so 7 - 0
  // - 5 = 2 characters are kept.
  std::string ExecLine() {
    std::string t = ReadTestFile(file_);
    size_t at = t.find("Exec=");
    return t.substr(at + 5, t.find('\n', at) - at - 5);
  }
  std::string file_;
};

TEST_F(ShortcutsTest, NewestVersionCarriesTheShortcutThroughInstallsAndUninstalls) {
  LocalPackage v1 = Installed("p", "1.0.0", "", kTags), v2 = Installed("p", "2.0.0", "", kTags);
  std::string errs;
  std::vector<LocalPackage> inst{v1};
  doPostProcessing(*core_, inst, {}, errs);
  ASSERT_EQ(errs, "");
  EXPECT_EQ(ExecLine(), v1.Path + "/bin/tool");
  EXPECT_EQ(Find(Locals(), "1.0.0").Shortcuts, std::vector<std::string>{file_});

  inst = {v2};
  doPostProcessing(*core_, inst, Locals(), errs);
  ASSERT_EQ(errs, "");
  EXPECT_EQ(ExecLine(), v2.Path + "/bin/tool");
  std::vector<LocalPackage> locals = Locals();
  // The old record no longer names the file that now belongs to 2.0.0.
  EXPECT_TRUE(Find(locals, "1.0.0").Shortcuts.empty());
  EXPECT_EQ(Find(locals, "2.0.0").Shortcuts, std::vector<std::string>{file_});

  // Uninstalling the older version leaves the newer one's shortcut alone.
  ASSERT_FALSE(removeAndUpdateShortcuts(*core_, {"p/1.0.0"}, locals));
  EXPECT_EQ(ExecLine(), v2.Path + "/bin/tool");

  // Uninstalling the newest gives the shortcut back to the highest remaining tagged version.
  LocalPackage v15 = Installed("p", "1.5.0", "", kTags);
  LocalPackage v17 = Installed("p", "1.7.0");  // untagged: never a candidate
  // 1.0.0 can still be found after its uninstall above, because the call edits Shortcuts but
  // leaves the records in the list.
  locals = {Find(locals, "1.0.0"), v15, v17, Find(locals, "2.0.0")};
  ASSERT_FALSE(core_->util->SaveLocals(locals));
  // A ref without a version and one that matches no record are logged and passed over, without an
  // error. Of 1.0.0 and 1.5.0, the tagged versions left, 1.5.0 gets the file.
  ASSERT_FALSE(removeAndUpdateShortcuts(*core_, {"p/2.0.0", "p", "q/1.0.0"}, locals));
  EXPECT_EQ(ExecLine(), v15.Path + "/bin/tool");
  EXPECT_EQ(Find(Locals(), "1.5.0").Shortcuts, std::vector<std::string>{file_});
  EXPECT_TRUE(Find(Locals(), "2.0.0").Shortcuts.empty());
  std::string log = Logged();
  EXPECT_NE(log.find("WARNING: incomplete ref p: "), std::string::npos);
  EXPECT_NE(log.find("WARNING: local package not found for ref q/1.0.0"), std::string::npos);
}

TEST_F(ShortcutsTest, OlderInstallIsSkippedAndReinstallWritesAgain) {
  LocalPackage v1 = Installed("p", "1.0.0", "", kTags), v2 = Installed("p", "2.0.0", "", kTags);
  WriteTestFile(file_, "stale");
  v2.Shortcuts = {file_};
  std::vector<LocalPackage> locals{v2};
  std::vector<LocalPackage> inst{v1};
  ASSERT_FALSE(updateInstalledShortcuts(*core_, inst, locals));
  EXPECT_EQ(ReadTestFile(file_), "stale");
  EXPECT_TRUE(inst[0].Shortcuts.empty());
  EXPECT_NE(Logged().find("INFO: A newer or same version 2.0.0 of package p is installed, "
                          "skipping shortcut creation for version 1.0.0"),
            std::string::npos);

  inst = {v2};
  inst[0].Shortcuts.clear();
  ASSERT_FALSE(updateInstalledShortcuts(*core_, inst, locals));
  EXPECT_NE(ReadTestFile(file_), "stale");
  EXPECT_EQ(inst[0].Shortcuts, std::vector<std::string>{file_});
  EXPECT_TRUE(locals[0].Shortcuts.empty());
}

TEST_F(ShortcutsTest, CiModeTouchesNothing) {
  ::setenv("KELT_CI", "true", 1);
  LocalPackage v1 = Installed("p", "1.0.0", "", kTags);
  WriteTestFile(file_, "kept");
  v1.Shortcuts = {file_};
  std::vector<LocalPackage> locals{v1};
  // Without CI mode both calls would act: 2.0.0 is newer than the recorded 1.0.0, and removing
  // 1.0.0 leaves no other record to take the file.
  std::vector<LocalPackage> inst{Installed("p", "2.0.0", "", kTags)};
  // The errors are kept and checked only after unsetenv, so that a failed assertion can't leave CI
  // mode on for later tests.
  Error a = updateInstalledShortcuts(*core_, inst, locals);
  Error b = removeAndUpdateShortcuts(*core_, {"p/1.0.0"}, locals);
  ::unsetenv("KELT_CI");
  EXPECT_FALSE(a);
  EXPECT_FALSE(b);
  EXPECT_EQ(ReadTestFile(file_), "kept");
  EXPECT_EQ(locals[0].Shortcuts, std::vector<std::string>{file_});
  EXPECT_FALSE(fsys::exists(gioLog_));
}

TEST_F(ShortcutsTest, TagsAndVersionChoice) {
  LocalPackage p = Installed("p", "1.0.0", "",
                             {"shortcut:linux=bin/a:A", "x-shortcut:linux=bin/b:B=ignored",
                              "shortcut:linux", "shortcut:linux=", "shortcut:windows=bin/c:C"});
  // The tag is found even after other text (x-), and the value stops at a second =. An empty value
  // is dropped, and a tag with no = is dropped with a logged error.
  EXPECT_EQ(getPackageShortcuts(p, kShortcutTag), (std::vector<std::string>{"bin/a:A", "bin/b:B"}));
  p.InstallerType = "conan";
  EXPECT_TRUE(getPackageShortcuts(p, kShortcutTag).empty());
  EXPECT_NE(Logged().find("ERROR: wrong shortcut tag format: shortcut:linux for pkg p"),
            std::string::npos);

  auto pkg = [](std::string v, bool tagged) {
    LocalPackage l;
    l.Id = "p";
    l.Version = std::move(v);
    if (tagged) l.Tags = {"t"};
    return l;
  };
  LocalPackage newest = pkg("2.0.0", true);
  // want is an index into locals, or -1 for no candidate. Of the equal 1.5.0 entries at 1 and 2
  // the first wins; the untagged 1.9.0 loses to 1.0.0; versions that can't be read, are empty or
  // are above 2.0.0 don't count, nor does the newest itself.
  struct Case {
    std::vector<LocalPackage> locals;
    int want;
  } cases[] = {
      {{pkg("1.0.0", true), pkg("1.5.0", true), pkg("1.5.0", true), newest}, 1},
      {{pkg("1.9.0", false), pkg("1.0.0", true), newest}, 1},
      {{pkg("bad", true), pkg("", true), pkg("3.0.0", true), newest}, -1},
      {{newest}, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(findPrevVersionIndex(c.locals, newest), c.want);
}

TEST_F(ShortcutsTest, RemovalDeletesOnlyDesktopFilesAndCreationNeedsTheFolder) {
  std::string precious = kelt::testing::TestHome() + "/precious.txt";
  WriteTestFile(precious, "mine");
  WriteTestFile(file_, "x");
  LocalPackage p = Installed("p", "1.0.0");
  p.Shortcuts = {precious, file_, desktop_ + "/gone.desktop"};
  std::vector<LocalPackage> locals{p};
  // Only the path outside the Desktop folder gives an error: the exact message shows that the
  // missing gone.desktop adds nothing, and file_ is still deleted after the refusal.
  Error e = removeShortcuts(*core_, p, locals);
  EXPECT_EQ(e.Message(), "ERROR: failed to remove shortcut " + precious +
                             ": not a file directly inside the Desktop folder\n");
  EXPECT_EQ(ReadTestFile(precious), "mine");
  EXPECT_FALSE(fsys::exists(file_));
  EXPECT_TRUE(locals[0].Shortcuts.empty());

  p.Path = kelt::testing::TestHome() + "/nope";
  EXPECT_EQ(createShortcuts(*core_, p, {"bin/tool:T"}).Message(),
            "can not create shortcut for p/1.0.0: path " + p.Path + " is wrong");
}

}  // namespace
}  // namespace kelt::kelt_core::commands
