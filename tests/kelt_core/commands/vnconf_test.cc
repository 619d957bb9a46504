/*
 * Checks how .vnconf files, which are TOML, are read, merged, written and tied into a project.
 * Reading yields a tree plus a separate map of comments; includes are then merged into the tree,
 * and the encoder turns it back into text. prepareVnConf runs the whole path: it builds a fragment
 * from installed archive packages, merges it with the fragment found for conan, writes the result
 * below autogen and names that file in user.vnconf. Most results are compared byte for byte, so a
 * change in spacing or key order shows up here.
 */
#include "kelt_core/commands/internal/vnconf.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kelt_libs/util/system.h"
#include "kelt_libs/util/util.h"
#include "support/test_env.h"

namespace kelt::kelt_core::commands {
namespace {

namespace fsys = std::filesystem;
using metadata::LocalPackage;
using testing::MakeTempDir;
using testing::ReadTestFile;
using testing::WriteTestFile;

class VnConfTest : public ::testing::Test {
 protected:
  // The configuration state lives outside the Util object, so a new fixture alone would not clear
  // what an earlier test left behind.
  void SetUp() override { kelt_libs::util::internal::ResetConfigStateForTest(); }
  kelt_libs::util::System sys_;
  kelt_libs::util::Util util_;
};

vnConfData Parse(std::string_view text) { return toml::parse(text); }

TEST_F(VnConfTest, ReadsIncludesOneLevelAndCapturesComments) {
  std::string dir = MakeTempDir("ctx");
  // One include is relative and the other absolute: the first is looked up from the folder of the
  // including file, the second is taken as it is.
  std::string abs = MakeTempDir("abs") + "/abs.vnconf";
  WriteTestFile(dir + "/main.vnconf", "include = [\"sub/a.vnconf\", \"" + abs +
                                          "\"]\n"
                                          "[core]\n"
                                          "tool-path = [\n"
                                          "  \"/opt/one\",  # first tool\n"
                                          "  \"C:\\\\win\\\\tool\" # windows tool\n"
                                          "]\n"
                                          "name = \"/opt/named\" # named\n");
  WriteTestFile(dir + "/sub/a.vnconf",
                "include = [\"third.vnconf\"]\n[core]\ntool-path = [\"/opt/two\"]\n");
  // Never read: includes are followed one level only (it would not even parse).
  WriteTestFile(dir + "/sub/third.vnconf", "this is not toml");
  WriteTestFile(abs, "[mivra]\nsdk-package-path = \"/opt/sdk\"\n");

  auto [data, comments, err] = readVnConf(dir + "/main.vnconf", false, sys_);
  ASSERT_FALSE(err) << err.Message();
  // Comments are keyed by the value on their line, not by its key, and the value is unescaped
  // first: "C:\\win\\tool" in the file is looked up as C:\win\tool.
  EXPECT_EQ(comments, (vnConfComments{{"/opt/one", "first tool"},
                                      {"C:\\win\\tool", "windows tool"},
                                      {"/opt/named", "named"}}));
  auto [merged, ierr] = resolveInclusions(data, dir + "/main.vnconf", sys_);
  ASSERT_FALSE(ierr) << ierr.Message();
  // The include key is gone from the merged tree, and the included tool-path item follows those of
  // the main file instead of replacing them.
  EXPECT_EQ(encodeVnConf(merged),
            "[core]\n"
            "name = \"/opt/named\"\n"
            "tool-path = [\n"
            "  \"/opt/one\",\n"
            "  \"C:\\\\win\\\\tool\",\n"
            "  \"/opt/two\"\n"
            "]\n"
            "\n"
            "[mivra]\n"
            "sdk-package-path = \"/opt/sdk\"\n");
  // Strings are collected from plain values such as name as well as from arrays, whatever their
  // key.
  EXPECT_EQ(allProbablePaths(merged), (std::set<std::string>{"/opt/named", "/opt/one", "/opt/two",
                                                             "/opt/sdk", "C:\\win\\tool"}));
}

TEST_F(VnConfTest, ReadErrors) {
  std::string dir = MakeTempDir("bad");
  std::string f = dir + "/x.vnconf";
  struct Case {
    std::string text, want;
  } cases[] = {
      {"include = \"a.vnconf\"\n", ".vnconf at " + dir +
                                       " has include entry that isn't even an array (got "
                                       "a.vnconf of type string)"},
      {"include = [\"a.vnconf\", 5]\n",
       ".vnconf at " + dir +
           " has include entry that isn't an actual string array (got [a.vnconf 5] of type "
           "[]interface {})"},
      {"include = [\"missing.vnconf\"]\n",
       "error loading include file missing.vnconf: .vnconf file " + dir +
           "/missing.vnconf does not exist"},
  };
  for (const Case& c : cases) {
    WriteTestFile(f, c.text);
    auto [data, comments, err] = readVnConf(f, false, sys_);
    // Reading succeeds for all of these texts, as they are valid TOML. The faults lie in the
    // include entry and surface only when the inclusions are resolved.
    ASSERT_FALSE(err);
    auto [merged, ierr] = resolveInclusions(data, f, sys_);
    EXPECT_EQ(ierr.Message(), c.want);
  }
  WriteTestFile(f, "[core\n");
  auto [d1, c1, e1] = readVnConf(f, false, sys_);
  // Only the start of the message is compared, because the rest is the parser's own wording.
  EXPECT_EQ(e1.Message().rfind("failed to load .vnconf file at " + f + ": toml: line 1", 0), 0u)
      << e1.Message();
  auto [d2, c2, e2] = readVnConf(dir + "/none.vnconf", false, sys_);
  EXPECT_EQ(e2.Message(), ".vnconf file " + dir + "/none.vnconf does not exist");
}

TEST_F(VnConfTest, MergeRules) {
  vnConfData first = Parse(
      "s = \"one\"\nt = {a = 1, keep = true}\narr = [\"x\"]\ntab = {k = 1}\nstr = \"stays\"\n");
  vnConfData second = Parse(
      "s = \"two\"\nt = {a = 2, b = 3}\narr = [\"y\"]\ntab = \"replaces the table\"\n"
      "str = {k = 1}\nnew = [1]\n");
  // Kept for comparison: mergeMaps takes a pointer to the first tree but must not modify it.
  vnConfData before = first;
  vnConfData m = mergeMaps(&first, second);
  EXPECT_EQ(first, before);
  // The second tree wins for scalars, so s becomes "two". Arrays are joined, and tables are merged
  // key by key: t gets a = 2 and b = 3 and retains keep. When the kinds differ it depends on the
  // direction: a string replaces the table tab, but a table does not replace the string str.
  EXPECT_EQ(encodeVnConf(m),
            "arr = [\n  \"x\",\n  \"y\"\n]\nnew = [\n  1\n]\ns = \"two\"\nstr = \"stays\"\n"
            "tab = \"replaces the table\"\n\n[t]\na = 2\nb = 3\nkeep = true\n");
  // A null first tree counts as empty, so the result equals the second.
  EXPECT_EQ(mergeMaps(nullptr, second), second);
}

TEST_F(VnConfTest, WriterLayoutAndEscaping) {
  vnConfData d = Parse(
      "zz = 1.5\n\"odd key\" = \"it's\"\nq = \"a\\\"b\\nc\"\nempty = []\nnested = [[\"a\"], []]\n"
      "[[arr]]\nx = 1\n[[arr]]\ny = 2\n[t]\n[t.u]\nk = false\n");
  std::string text = encodeVnConf(d);
  // Plain values come first in key order, then arrays of tables, then tables, since a value
  // written after a [header] would belong to that table. A key with a space is quoted, an empty
  // array stays on one line, and [t] is written although it holds nothing but a subtable.
  EXPECT_EQ(text,
            "empty = []\n"
            "nested = [\n"
            "  [\n"
            "    \"a\"\n"
            "  ],\n"
            "  []\n"
            "]\n"
            "\"odd key\" = \"it's\"\n"
            "q = \"a\\\"b\\nc\"\n"
            "zz = 1.5\n"
            "\n"
            "[[arr]]\n"
            "x = 1\n"
            "\n"
            "[[arr]]\n"
            "y = 2\n"
            "\n"
            "[t]\n"
            "[t.u]\n"
            "k = false\n");
  // What is written reads back as the same tree.
  EXPECT_EQ(Parse(text), d);
}

struct Fixture {
  std::string vn, proj;
  std::vector<LocalPackage> installed;
};

// The default download name is not empty for a reason: a package without one is left out of the
// generated file, which the "nodl" entry of MakeFixture relies on.
LocalPackage Archive(std::string id, std::string type, std::string path,
                     std::vector<std::string> tags = {}, std::string download = "a.zip") {
  LocalPackage p;
  p.Id = std::move(id);
  p.Version = "1.0.0";
  p.InstallerType = "archive";
  p.PackageType = std::move(type);
  p.Path = std::move(path);
  p.Tags = std::move(tags);
  p.DownloadFile = std::move(download);
  return p;
}

Fixture MakeFixture() {
  Fixture f{MakeTempDir("vn"), MakeTempDir("proj"), {}};
  f.installed = {
      Archive("a", "apack", "/opt/k/a"),
      Archive("s", "sdk", "\\\\?\\/opt/k/sdk"),
      Archive("gcc", "toolchain", "/opt/k/gcc", {"other", "vnconf:x=1;toolchain=gcc"}),
      Archive("untagged", "toolchain", "/opt/k/untagged"),
      Archive("nodl", "tools", "/opt/k/nodl", {}, ""),
      Archive("a2", "tools", "/opt/k/a"),
  };
  // This package has no path of its own here; its settings come from the conan.vnconf written
  // below.
  LocalPackage conan;
  conan.Id = "zlib";
  conan.InstallerType = "conan";
  f.installed.push_back(conan);
  WriteTestFile(f.vn + "/conan.vnconf",
                "[core]\n"
                "tool-path = [\n"
                "  \"/opt/conan/tool\", # conan tool\n"
                "  \"\\\\\\\\?\\\\/opt/conan/unc\", # unc tool\n"
                "]\n"
                "[conan]\n"
                "name = \"say \\\"hi\\\"\"\n");
  return f;
}

// Calls prepareVnConf three times on the same project folder, and each call builds on the files
// left by the one before.
TEST_F(VnConfTest, GeneratesMergedFileAndUserConfByteForByte) {
  Fixture f = MakeFixture();
  std::string errs;
  ASSERT_FALSE(prepareVnConf(util_, sys_, f.vn, f.proj, "project.toml", errs, f.installed));
  EXPECT_EQ(errs, "");
  EXPECT_EQ(ReadTestFile(f.vn + "/archive.vnconf"),
            "[core]\ntool-path = [\n  \"/opt/k/a\"\n]\n\n"
            "[mivra]\nsdk-package-path = [\n  \"\\\\\\\\?\\\\/opt/k/sdk\"\n]\n\n"
            "[toolchain]\ngcc = \"/opt/k/gcc\"\n");
  // Comments from the conan fragment survive the merge and are set four spaces after the item. Its
  // tool paths come before those of the archive packages.
  const std::string generated =
      "# Generated by the .vnconf exporter. Modifications will be overwritten.\n"
      "[conan]\n"
      "name = \"say \\\"hi\\\"\"\n"
      "\n"
      "[core]\n"
      "tool-path = [\n"
      "  \"/opt/conan/tool\",    # conan tool\n"
      "  \"/opt/conan/unc\",    # unc tool\n"
      "  \"/opt/k/a\"\n"
      "]\n"
      "\n"
      "[mivra]\n"
      "sdk-package-path = [\n"
      "  \"/opt/k/sdk\"\n"
      "]\n"
      "\n"
      "[toolchain]\n"
      "gcc = \"/opt/k/gcc\"\n";
  EXPECT_EQ(ReadTestFile(f.proj + "/autogen/project.vnconf"), generated);
  // No file with this suffix may remain beside the result.
  EXPECT_FALSE(fsys::exists(f.proj + "/autogen/project.vnconf.with_comments"));
  const std::string user =
      "# Generated by .vnconf exporter.\ninclude = [\n  \"autogen/project.vnconf\"\n]";
  EXPECT_EQ(ReadTestFile(f.proj + "/user.vnconf"), user);

  // The same recipe again: same file, user.vnconf untouched.
  ASSERT_FALSE(prepareVnConf(util_, sys_, f.vn, f.proj, "project.lock", errs, f.installed));
  EXPECT_EQ(ReadTestFile(f.proj + "/autogen/project.vnconf"), generated);
  EXPECT_EQ(ReadTestFile(f.proj + "/user.vnconf"), user);

  // Another recipe in the same folder adds a second item.
  ASSERT_FALSE(prepareVnConf(util_, sys_, f.vn, f.proj, "a.b.toml", errs, f.installed));
  EXPECT_TRUE(fsys::exists(f.proj + "/autogen/a.b.vnconf"));
  EXPECT_EQ(ReadTestFile(f.proj + "/user.vnconf"),
            "# Generated by .vnconf exporter.\ninclude = [\n  \"autogen/project.vnconf\", \n"
            "  \"autogen/a.b.vnconf\",\n]\n");
  // Still TOML, naming both files.
  toml::table t = toml::parse_file(f.proj + "/user.vnconf");
  // The expected text above has uneven commas and spaces, so the file is also parsed to show that
  // both includes can be read.
  EXPECT_EQ(t["include"].as_array()->size(), 2u);
}

TEST_F(VnConfTest, UnreadableFragmentIsReportedAndLeftOut) {
  Fixture f = MakeFixture();
  WriteTestFile(f.vn + "/conan.vnconf", "[broken\n");
  std::string errs;
  // A broken fragment does not fail the call. It is reported through errs, while the returned
  // Error stays empty and the file is written from the remaining packages.
  ASSERT_FALSE(prepareVnConf(util_, sys_, f.vn, f.proj, "p.toml", errs, f.installed));
  EXPECT_EQ(errs.rfind("failed to read VNConf file for conan: failed to load .vnconf file at " +
                           f.vn + "/conan.vnconf: toml: line 1",
                       0),
            0u)
      << errs;
  std::string text = ReadTestFile(f.proj + "/autogen/p.vnconf");
  EXPECT_NE(text.find("gcc = \"/opt/k/gcc\""), std::string::npos);
  EXPECT_EQ(text.find("conan"), std::string::npos);

  std::string none = f.proj + "/none";
  // The target folder is not created on demand; a missing one is returned as an Error.
  EXPECT_EQ(prepareVnConf(util_, sys_, f.vn, none, "p.toml", errs, f.installed).Message(),
            "non-existent target directory for updated VNConf file at " + none);
}

TEST_F(VnConfTest, UserConfEdits) {
  // An entry counts as present when its path is equivalent, so "./autogen//p.vnconf" is enough,
  // while a longer name that merely contains it is not. In the two cases with an error the file
  // must stay as it was.
  struct Case {
    std::string name, before, after, err;
  } cases[] = {
      {"no include, top-level keys only", "# mine\nx = 1",
       "# mine\nx = 1\n\ninclude = [\n  "
       "\"autogen/p.vnconf\"\n]\n",
       ""},
      {"no include, a table", "x = 1\n[core]\ny = 2\n",
       "x = 1\ninclude = [\n  \"autogen/p.vnconf\"\n]\n\n[core]\ny = 2\n", ""},
      {"last item with a comment", "include = [\n  \"a.vnconf\" # mine\n]\n",
       "include = [\n  \"a.vnconf\", # mine\n  \"autogen/p.vnconf\",\n]\n", ""},
      {"already there, written differently", "include = [\n  \"./autogen//p.vnconf\",\n]\n",
       "include = [\n  \"./autogen//p.vnconf\",\n]\n", ""},
      {"a longer name that contains the entry", "include = [\n  \"old/autogen/p.vnconf.bak\",\n]\n",
       "include = [\n  \"old/autogen/p.vnconf.bak\",\n  \"autogen/p.vnconf\",\n]\n", ""},
      {"one-line array", "include = [\"a.vnconf\"]\n", "include = [\"a.vnconf\"]\n",
       "%s error:  include array items shall be placed on the separate lines"},
      {"unclosed array", "include = [\n  \"a.vnconf\",\n", "include = [\n  \"a.vnconf\",\n",
       "%s is corrupted, include array is not properly defined"},
  };
  for (const Case& c : cases) {
    std::string dir = MakeTempDir("u");
    std::string user = dir + "/user.vnconf";
    WriteTestFile(user, c.before);
    // Without an include array, a new one must go in front of the first table header. Placed after
    // [core], the key would belong to that table and would not be found at the top level.
    Error e = updateUserConf(dir, dir + "/autogen/p.vnconf");
    std::string want = c.err;
    // The path of the temporary folder is known only at run time, so the table holds %s in its
    // place.
    if (auto at = want.find("%s"); at != std::string::npos) want.replace(at, 2, user);
    EXPECT_EQ(e.Message(), want) << c.name;
    EXPECT_EQ(ReadTestFile(user), c.after) << c.name;
  }
}

TEST_F(VnConfTest, CommentsAndPrefixes) {
  // For a value that occurs twice the later comment wins, so "/x" has "three". Trailing spaces of
  // a comment are kept but the carriage return is not, and a line without a comment adds no entry.
  EXPECT_EQ(collectComments("a = \"/x\" # one\n  \"/y\", # two  \r\nb = \"/x\" # three\n"
                            "plain = \"/z\"\n\"\\\\\\\\?\\\\C:\\\\p\" # unc\n",
                            true),
            (vnConfComments{{"/x", "three"}, {"/y", "two  "}, {"C:\\p", "unc"}}));
  // Outer spaces are trimmed only together with the prefix. Text without the prefix comes back
  // unchanged, spaces included.
  EXPECT_EQ(removeUncPrefix("  \\\\?\\C:\\x "), "C:\\x");
  EXPECT_EQ(removeUncPrefix(" /x "), " /x ");
  // A value runs to the next semicolon and may itself contain "=", so toolchain=gcc=9;b gives
  // "gcc=9". The search goes on to the second tag when the first lacks the parameter.
  EXPECT_EQ(findParamInTagSlice({"vnconf:a=1", "vnconf:toolchain=gcc=9;b"}, "vnconf", "toolchain"),
            "gcc=9");
  // The part before the colon must match in full: neither "vnconfx:" nor a tag without a prefix
  // counts, and no match gives an empty string.
  EXPECT_EQ(findParamInTagSlice({"vnconfx:toolchain=a", "toolchain=b"}, "vnconf", "toolchain"), "");
}

}  // namespace
}  // namespace kelt::kelt_core::commands
