/*
 * Exercises replacing a file through a copy that is written beside it and then renamed over it.
 * WriteFileAtomic does the whole sequence at once, while AtomicFile exposes it as Create, Write,
 * Close and Rename, with the destructor clearing an unfinished copy. The tests check that the
 * target holds either its old or its new content, that no copy is left behind, and that whatever
 * already occupies the copy's name is not written through.
 */
#include "base/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/test_env.h"

namespace kelt {
namespace {

bool Exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

TEST(AtomicFile, ReplacesWholeFileAndLeavesNoCopy) {
  std::string dir = testing::MakeTempDir();
  std::string path = dir + "/local.json", copy = dir + "/local.json.copy";
  ASSERT_TRUE(WriteFileAtomic(path, copy, "first").ok());
  EXPECT_EQ(testing::ReadTestFile(path), "first");
  // A stale copy from an interrupted writer is simply overwritten.
  testing::WriteTestFile(copy, "stale stale stale stale");
  ASSERT_TRUE(WriteFileAtomic(path, copy, "[]").ok());
  EXPECT_EQ(testing::ReadTestFile(path), "[]");
  EXPECT_FALSE(Exists(copy));
}

TEST(AtomicFile, FailedStepLeavesOriginalAndNoCopy) {
  std::string dir = testing::MakeTempDir();
  std::string path = dir + "/local.json", copy = dir + "/local.json.copy";
  testing::WriteTestFile(path, "original");

  // Create fails: the copy's folder is missing.
  Error e = WriteFileAtomic(path, dir + "/gone/copy", "new");
  // The copy is opened before the target is touched, so a failure here leaves the original as it
  // was.
  EXPECT_EQ(e.Message(), "open " + dir + "/gone/copy: no such file or directory");
  EXPECT_EQ(testing::ReadTestFile(path), "original");

  // Rename fails: the target is a folder that is not empty.
  std::string target = dir + "/target";
  testing::WriteTestFile(target + "/keep", "x");
  e = WriteFileAtomic(target, copy, "new");
  EXPECT_TRUE(e);
  // rfind with position 0 is a prefix test. The system's reason is left open, as a rename onto a
  // folder can fail with different codes.
  EXPECT_EQ(e.Message().rfind("rename " + copy + " " + target + ": ", 0), 0u) << e.Message();
  EXPECT_FALSE(Exists(copy));
  EXPECT_EQ(testing::ReadTestFile(target + "/keep"), "x");

  // A writer that gives up after writing (its error path) removes the copy.
  {
    // The inner scope matters: f is destroyed at its end without a Rename, and that must remove
    // the half-written copy.
    AtomicFile f(path, copy);
    ASSERT_TRUE(f.Create().ok());
    ASSERT_TRUE(f.Write("half").ok());
    EXPECT_TRUE(Exists(copy));
  }
  EXPECT_FALSE(Exists(copy));
  EXPECT_EQ(testing::ReadTestFile(path), "original");
}

TEST(AtomicFile, StepsInOrderWithCallerMode) {
  std::string dir = testing::MakeTempDir();
  std::string path = dir + "/tools.json", copy = dir + "/toolsCopy.json";
  testing::WriteTestFile(path, "{}");
  // A fixed umask makes the mode check repeatable: 022 clears only write bits of group and others,
  // which 0640 does not have, so 0640 must arrive whole. A stricter umask in the environment could
  // take away the group's read bit.
  mode_t old = ::umask(022);
  AtomicFile f(path, copy, 0640);
  ASSERT_TRUE(f.Create().ok());
  ASSERT_TRUE(f.Write("{\"a\":").ok());
  ASSERT_TRUE(f.Write("1}").ok());
  ASSERT_TRUE(f.Close().ok());
  EXPECT_EQ(testing::ReadTestFile(path), "{}");  // untouched until the rename
  ASSERT_TRUE(f.Rename().ok());
  ::umask(old);
  EXPECT_EQ(testing::ReadTestFile(path), "{\"a\":1}");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_FALSE(Exists(copy));
}

// Whatever stands at the copy's name is replaced by a fresh copy, never written through: the
// file a link names keeps its content, and so does a file the copy shares its inode with.
TEST(AtomicFile, WhatStandsAtTheCopysNameIsReplaced) {
  using Make = void (*)(const std::string& copy, const std::string& victim);
  // The makers return void because ASSERT_EQ leaves its function with a plain return. That ends
  // only the maker, not the test around it.
  const std::pair<const char*, Make> cases[] = {
      {"link to a file",
       [](const std::string& c, const std::string& v) {
         ASSERT_EQ(::symlink(v.c_str(), c.c_str()), 0);
       }},
      {"link to nothing",
       [](const std::string& c, const std::string& v) {
         // Opening this link for writing with O_CREAT would create the missing file, which the
         // check for the ".none" name would catch.
         ASSERT_EQ(::symlink((v + ".none").c_str(), c.c_str()), 0);
       }},
      {"second name of a file",
       [](const std::string& c, const std::string& v) {
         // Both names share one inode, so truncating the copy in place would empty the victim too.
         ASSERT_EQ(::link(v.c_str(), c.c_str()), 0);
       }},
      {"read-only stale copy",
       [](const std::string& c, const std::string&) {
         testing::WriteTestFile(c, "stale");
         // Mode 0400 stops an ordinary user from opening the file for writing, but removing it
         // needs write permission on the folder alone.
         ASSERT_EQ(::chmod(c.c_str(), 0400), 0);
       }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    std::string dir = testing::MakeTempDir();
    std::string path = dir + "/user.vnconf", copy = dir + "/user.vnconf.copy";
    std::string victim = testing::MakeTempDir("outside") + "/.bashrc";
    testing::WriteTestFile(victim, "keep");
    make(copy, victim);
    Error e = WriteFileAtomic(path, copy, "new");
    EXPECT_FALSE(e) << e.Message();
    EXPECT_EQ(testing::ReadTestFile(path), "new");
    EXPECT_EQ(testing::ReadTestFile(victim), "keep");
    EXPECT_FALSE(Exists(victim + ".none"));
    struct stat st;
    // lstat looks at the name itself. stat would follow a dangling link and fail even if the link
    // were still there.
    EXPECT_NE(::lstat(copy.c_str(), &st), 0);
  }
}

TEST(AtomicFile, AFolderAtTheCopysNameIsAnError) {
  std::string dir = testing::MakeTempDir();
  std::string path = dir + "/tools.json", copy = dir + "/toolsCopy.json";
  testing::WriteTestFile(path, "original");
  testing::WriteTestFile(copy + "/inside", "x");
  Error e = WriteFileAtomic(path, copy, "new");
  EXPECT_EQ(e.Message(), "remove " + copy + ": is a directory");
  EXPECT_EQ(testing::ReadTestFile(path), "original");
  EXPECT_EQ(testing::ReadTestFile(copy + "/inside"), "x");
}

}  // namespace
}  // namespace kelt
