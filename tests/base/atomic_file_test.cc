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
  EXPECT_EQ(e.Message(), "open " + dir + "/gone/copy: no such file or directory");
  EXPECT_EQ(testing::ReadTestFile(path), "original");

  // Rename fails: the target is a folder that is not empty.
  std::string target = dir + "/target";
  testing::WriteTestFile(target + "/keep", "x");
  e = WriteFileAtomic(target, copy, "new");
  EXPECT_TRUE(e);
  EXPECT_EQ(e.Message().rfind("rename " + copy + " " + target + ": ", 0), 0u) << e.Message();
  EXPECT_FALSE(Exists(copy));
  EXPECT_EQ(testing::ReadTestFile(target + "/keep"), "x");

  // A writer that gives up after writing (its error path) removes the copy.
  {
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

}  // namespace
}  // namespace kelt
