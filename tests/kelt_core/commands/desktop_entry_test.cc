/*
 * Runs createLinuxShortcut against a real Desktop folder in the test's HOME and compares the files
 * it leaves there, the paths it records in the package and the arguments it hands to gio. The
 * fixture puts a scripted gio ahead of the real one on PATH, so each test chooses how that last
 * step ends. An entry has the form "program:name"; the program is resolved inside the package
 * folder, the .desktop file is written and recorded, and gio is called after that. Path
 * resolution, entry parsing and the test for paths on the Desktop are also checked directly.
 */
#include "kelt_core/commands/internal/desktop_entry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace kelt::kelt_core::commands {
namespace {

namespace fsys = std::filesystem;
using metadata::LocalPackage;
using testing::MakeTempDir;
using testing::ReadTestFile;
using testing::TestHome;
using testing::WriteTestFile;

// A fake "gio" first on PATH that records its arguments one per line and then behaves as
// `body` says.
class DesktopEntryTest : public ::testing::Test {
 protected:
  // The order matters: PATH is saved before it is changed, and bin_ and gioLog_ must be set before
  // FakeGio builds a script from them.
  void SetUp() override {
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    bin_ = MakeTempDir("bin");
    gioLog_ = bin_ + "/gio.log";
    FakeGio("exit 0");
    ::setenv("PATH", (bin_ + ":" + oldPath_).c_str(), 1);
    desktop_ = TestHome() + "/Desktop";
    fsys::create_directories(desktop_);
    // The package folder ends in a fixed "/p" because ProgramPathRules relies on that last
    // element.
    pkgDir_ = MakeTempDir("opt") + "/p";
    WriteTestFile(pkgDir_ + "/bin/tool", "#!/bin/sh\n");
  }
  void TearDown() override { ::setenv("PATH", oldPath_.c_str(), 1); }

  // Rewrites the script, so a test can change gio's behaviour between calls. The log is appended
  // to and is not cleared here, so arguments from earlier calls remain in it.
  void FakeGio(const std::string& body) {
    std::string script = bin_ + "/gio";
    WriteTestFile(script, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\" >> '" + gioLog_ +
                              "'; done\n" + body + "\n");
    ::chmod(script.c_str(), 0755);
  }

  // With an empty label the shortcut takes its name from the entry; a non-empty label overrides
  // that name.
  LocalPackage Pkg(const std::string& label = "") {
    LocalPackage p;
    p.Id = "p";
    p.Version = "1.0.0";
    p.InstallerType = "archive";
    p.Label = label;
    p.Path = pkgDir_;
    return p;
  }

  // Directory iteration has no defined order, so the names are sorted before they are compared.
  std::vector<std::string> DesktopFiles() {
    std::vector<std::string> names;
    for (const auto& e : fsys::directory_iterator(desktop_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string oldPath_, bin_, gioLog_, desktop_, pkgDir_;
};

// The comparison covers the whole text, including the missing newline after the last line. For
// "bin/tool:My Tool", Exec is the full program path and Path is the folder that holds the program.
TEST_F(DesktopEntryTest, WritesExactFileAndMarksItTrusted) {
  LocalPackage pkg = Pkg();
  ASSERT_FALSE(createLinuxShortcut(pkg, {"bin/tool:My Tool"}));
  std::string file = desktop_ + "/My Tool.desktop";
  EXPECT_EQ(ReadTestFile(file), "[Desktop Entry]\nName=My Tool\nExec=" + pkgDir_ +
                                    "/bin/tool\nPath=" + pkgDir_ +
                                    "/bin\nTerminal=false\nType=Application\nVersion=1.0");
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the owner's bits are compared; group and other bits are left out of the check.
  EXPECT_EQ(st.st_mode & 0700, 0700u);
  EXPECT_EQ(ReadTestFile(gioLog_), "set\n" + file + "\nmetadata::trusted\ntrue\n");
  EXPECT_EQ(pkg.Shortcuts, std::vector<std::string>{file});
}

// The label replaces the name of both entries, so they share one file. It also lets the bare
// "bin/tool" through, which without a label is refused because its name would contain a slash.
TEST_F(DesktopEntryTest, LabelNamesTheFileAndReplacesAnOldOne) {
  WriteTestFile(desktop_ + "/Tool Suite.desktop", "old");
  LocalPackage pkg = Pkg("Tool Suite");
  ASSERT_FALSE(createLinuxShortcut(pkg, {"bin/tool:My Tool", "bin/tool"}));
  EXPECT_EQ(DesktopFiles(), std::vector<std::string>{"Tool Suite.desktop"});
  EXPECT_NE(ReadTestFile(desktop_ + "/Tool Suite.desktop").find("Name=Tool Suite\n"),
            std::string::npos);
  // Both entries wrote the same file; both are recorded.
  EXPECT_EQ(pkg.Shortcuts.size(), 2u);
}

// The joined path is tried first and comes back normalised, so "bin//./tool" gives bin/tool. The
// last row shows that the fallback path is returned even when nothing exists there;
// createLinuxShortcut is what reports it.
TEST_F(DesktopEntryTest, ProgramPathRules) {
  WriteTestFile(pkgDir_ + "/solo", "x");
  struct Case {
    std::string pkgDir, text, want;
  } cases[] = {
      {pkgDir_, "bin/tool", pkgDir_ + "/bin/tool"},
      {pkgDir_, "bin//./tool", pkgDir_ + "/bin/tool"},
      // The folder itself already ends with the text.
      {pkgDir_, "p", pkgDir_},
      // Not at the joined path, but its file name is directly in the folder.
      {pkgDir_, "missing/solo", pkgDir_ + "/solo"},
      {pkgDir_, "missing/none", pkgDir_ + "/none"},
  };
  for (const Case& c : cases) EXPECT_EQ(getUnixAppPath(c.pkgDir, c.text), c.want) << c.text;

  // Text with more than one colon is not split: all of "a:b:c" serves as both program and name.
  LocalPackage pkg = Pkg();
  EXPECT_EQ(parseShortcutPathAndName("a:b:c", pkg),
            (std::pair<std::string, std::string>{"a:b:c", "a:b:c"}));
  EXPECT_EQ(parseShortcutPathAndName("bin/tool:T", pkg),
            (std::pair<std::string, std::string>{"bin/tool", "T"}));

  // The message names the fallback path, <package>/none, and not the missing/none that was asked
  // for.
  Error e = createLinuxShortcut(pkg, {"missing/none:T"});
  EXPECT_EQ(e.Message(), "Cannot create shortcut - path does not exist: " + pkgDir_ + "/none");
  EXPECT_EQ(createLinuxShortcut(pkg, {}).Message(), "Shortcut list is empty");
  EXPECT_TRUE(DesktopFiles().empty());
}

// Rows with a label test the label as a file name, and rows without one test the entry. The last
// row has an acceptable name, but its program climbs two levels from <HOME>/opt-N/p to HOME; that
// program is created first, so the row does not fail just because the target is absent.
TEST_F(DesktopEntryTest, RefusesHostileNamesAndProgramsOutsideThePackage) {
  WriteTestFile(TestHome() + "/outside/tool", "x");
  struct Case {
    std::string label, entry;
  } cases[] = {
      {"../evil", "bin/tool"},
      {"a/b", "bin/tool"},
      {".", "bin/tool"},
      {"..", "bin/tool"},
      {"a\nb", "bin/tool"},
      {"x\rExec=/bin/sh", "bin/tool"},
      {"", "bin/tool:../../x"},
      {"", "bin/tool"},  // bare path: its "/" is in the name
      {"", "../../outside/tool:Out"},
  };
  for (const Case& c : cases) {
    LocalPackage pkg = Pkg(c.label);
    Error e = createLinuxShortcut(pkg, {c.entry});
    EXPECT_TRUE(e) << c.label << " " << c.entry;
    EXPECT_TRUE(pkg.Shortcuts.empty());
  }
  EXPECT_TRUE(DesktopFiles().empty());
  // Nothing appeared beside Desktop in the home folder either.
  std::vector<std::string> top;
  for (const auto& e : fsys::directory_iterator(TestHome())) top.push_back(e.path().filename());
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top.size(), 4u);  // Desktop, bin-N, opt-N, outside
  EXPECT_FALSE(fsys::exists(TestHome() + "/evil.desktop"));
}

// Two layers of escaping meet on the Exec line. Inside quotes "$" needs a backslash, and the
// desktop file's own string rules double that backslash, so run$1 is written as run\\$1. The Path
// line is a plain value, so its blank stays unquoted.
TEST_F(DesktopEntryTest, PathWithBlankIsQuotedOnTheExecLine) {
  std::string dir = MakeTempDir("my apps") + "/p";
  WriteTestFile(dir + "/bin/run$1", "x");
  LocalPackage pkg = Pkg();
  pkg.Path = dir;
  ASSERT_FALSE(createLinuxShortcut(pkg, {"bin/run$1:Run"}));
  std::string text = ReadTestFile(desktop_ + "/Run.desktop");
  EXPECT_NE(text.find("\nExec=\"" + dir + "/bin/run\\\\$1\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nPath=" + dir + "/bin\n"), std::string::npos) << text;
}

// The first script fails by exit status. The other two exit with 0 but print FAILED or ERROR, so a
// zero status alone does not count as success, and output on stderr is examined as well.
TEST_F(DesktopEntryTest, FailedTrustStepStillRecordsTheFile) {
  std::string file = desktop_ + "/T.desktop";
  struct Case {
    std::string gio, wantPrefix;
  } cases[] = {
      {"exit 1", "Failure setting trust attribute on file '" + file + "'. Reason: exit status 1"},
      {"echo 'gio: Setting attribute FAILED'", "Failure setting trust attribute on file '" + file +
                                                   "'. Output: gio: Setting attribute FAILED\n"},
      {"echo oops >&2; echo 'ERROR' >&2",
       "Failure setting trust attribute on file '" + file + "'. Output: oops\nERROR\n"},
  };
  for (const Case& c : cases) {
    FakeGio(c.gio);
    LocalPackage pkg = Pkg();
    Error e = createLinuxShortcut(pkg, {"bin/tool:T", "bin/tool:U"});
    EXPECT_EQ(e.Message(), c.wantPrefix);
    // The file is recorded before gio runs, so a failure there still leaves the caller knowing
    // what was written.
    EXPECT_EQ(pkg.Shortcuts, std::vector<std::string>{file});
    EXPECT_TRUE(fsys::exists(file));
    EXPECT_FALSE(fsys::exists(desktop_ + "/U.desktop"));  // later entries are not done
  }

  // No gio on the search path at all.
  ::setenv("PATH", MakeTempDir("empty").c_str(), 1);
  LocalPackage pkg = Pkg();
  Error e = createLinuxShortcut(pkg, {"bin/tool:T"});
  EXPECT_EQ(e.Message(),
            "Failed to find app 'gio' on PATH. Reason: exec: \"gio\": executable "
            "file not found in $PATH");
  EXPECT_EQ(pkg.Shortcuts, std::vector<std::string>{file});
}

// Writing through the link would overwrite the target's "keep", so the link itself has to give way
// to a regular file.
TEST_F(DesktopEntryTest, ALinkAtTheFileNameIsReplacedNotFollowed) {
  std::string target = TestHome() + "/precious";
  WriteTestFile(target, "keep");
  ASSERT_EQ(::symlink(target.c_str(), (desktop_ + "/T.desktop").c_str()), 0);
  LocalPackage pkg = Pkg();
  ASSERT_FALSE(createLinuxShortcut(pkg, {"bin/tool:T"}));
  EXPECT_EQ(ReadTestFile(target), "keep");
  EXPECT_FALSE(fsys::is_symlink(desktop_ + "/T.desktop"));

  // Only an absolute path directly inside the Desktop folder qualifies. A subfolder, a ".." that
  // leads out, a file elsewhere in HOME and a relative path are all turned down.
  EXPECT_TRUE(isDesktopFilePath(desktop_ + "/T.desktop"));
  EXPECT_FALSE(isDesktopFilePath(desktop_ + "/sub/T.desktop"));
  EXPECT_FALSE(isDesktopFilePath(desktop_ + "/../precious"));
  EXPECT_FALSE(isDesktopFilePath(target));
  EXPECT_FALSE(isDesktopFilePath("Desktop/T.desktop"));
}

}  // namespace
}  // namespace kelt::kelt_core::commands
