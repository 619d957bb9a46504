// The renames every replacement is made of, on whatever file system the test's home is on
// (the suite also runs where renameat2's flags are refused): a move to a fresh name never
// replaces, a swap gives each side the other's content, a put-back restores the old content
// whether the place still stands or went.
#include "vask/v_go/rename.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "support/test_env.h"

namespace kelt::vask::v_go {
namespace {

using kelt::testing::MakeTempDir;
using kelt::testing::ReadTestFile;
using kelt::testing::WriteTestFile;
namespace fs = std::filesystem;

// The names in `dir`, sorted and joined.
std::string Names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename());
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

TEST(VaskRename, AMoveToAFreshNameNeverReplaces) {
  const struct {
    std::string what;
    bool folder;  // what stands at the target: an empty folder, else a file
  } cases[] = {{"an empty folder", true}, {"a file", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = MakeTempDir("move");
    WriteTestFile(dir + "/from/v", "new");
    if (c.folder) {
      fs::create_directory(dir + "/to");
    } else {
      WriteTestFile(dir + "/to", "there");
    }
    Error e = MoveToFresh(dir + "/from", dir + "/to");
    ASSERT_TRUE(e);
    EXPECT_TRUE(e.Is(ErrExist())) << e.Message();
    EXPECT_NE(e.Message().find(dir + "/from"), std::string::npos) << e.Message();
    EXPECT_EQ(ReadTestFile(dir + "/from/v"), "new");
    EXPECT_EQ(fs::is_directory(dir + "/to"), c.folder);
  }
  const std::string dir = MakeTempDir("move");
  WriteTestFile(dir + "/from/v", "new");
  ASSERT_FALSE(MoveToFresh(dir + "/from", dir + "/to"));
  EXPECT_EQ(ReadTestFile(dir + "/to/v"), "new");
  EXPECT_FALSE(fs::exists(dir + "/from"));
}

TEST(VaskRename, ASwapAndItsPutBackLeaveOnlyWhatTheyHold) {
  for (bool folders : {true, false}) {
    SCOPED_TRACE(folders ? "folders" : "files");
    const std::string dir = MakeTempDir("swap"), aside = dir + "/aside";
    fs::create_directory(aside);
    auto put = [&](const std::string& p, const std::string& v) {
      WriteTestFile(folders ? p + "/v" : p, v);
    };
    auto get = [&](const std::string& p) { return ReadTestFile(folders ? p + "/v" : p); };
    put(dir + "/place", "old");
    put(aside + "/swapped", "new");
    struct stat old;
    ASSERT_EQ(::lstat((dir + "/place").c_str(), &old), 0);

    ASSERT_FALSE(SwapPlaces(aside + "/swapped", dir + "/place", aside));
    EXPECT_EQ(get(dir + "/place"), "new");
    EXPECT_EQ(get(aside + "/swapped"), "old");
    EXPECT_EQ(Names(aside), "swapped");
    struct stat held;
    ASSERT_EQ(::lstat((aside + "/swapped").c_str(), &held), 0);
    EXPECT_EQ(held.st_ino, old.st_ino);

    // Back over the new content: the new content stays in the aside, and nowhere else.
    ASSERT_FALSE(PutBackPlace(aside + "/swapped", dir + "/place", aside));
    EXPECT_EQ(get(dir + "/place"), "old");
    EXPECT_EQ(Names(dir), "aside place");
    const std::string left = Names(aside);
    ASSERT_EQ(left.find(' '), std::string::npos) << left;
    EXPECT_EQ(get(aside + "/" + left), "new");
    fs::remove_all(aside + "/" + left);

    // Back into a place that went.
    fs::remove_all(dir + "/place");
    put(aside + "/swapped", "old again");
    ASSERT_FALSE(PutBackPlace(aside + "/swapped", dir + "/place", aside));
    EXPECT_EQ(get(dir + "/place"), "old again");
  }
}

// A failure that is not the file system's refusal of a flag is reported, and nothing moves.
TEST(VaskRename, AFailedSwapMovesNothing) {
  const std::string dir = MakeTempDir("swap"), aside = dir + "/aside";
  WriteTestFile(aside + "/swapped/v", "new");
  Error e = SwapPlaces(aside + "/swapped", dir + "/missing", aside);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find(dir + "/missing"), std::string::npos) << e.Message();
  EXPECT_EQ(ReadTestFile(aside + "/swapped/v"), "new");
  EXPECT_EQ(Names(aside), "swapped");
  EXPECT_FALSE(fs::exists(dir + "/missing"));
}

}  // namespace
}  // namespace kelt::vask::v_go
