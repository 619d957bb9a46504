#include "base/record_memo.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace kelt {
namespace {

namespace fsys = std::filesystem;

// An operation looks at a path once, whichever prune or scan asks, and knows whether it is a
// folder; what is missing is looked at each time, and a folder it removes is looked at again.
// Missing means ENOENT, and ENOTDIR too only where the caller asks for it.
TEST(RecordMemoTest, AnOperationLooksAtAPathOnceAndAgainAfterRemovingIt) {
  const std::string dir = testing::MakeTempDir("memo");
  const std::string folder = dir + "/pkg", file = dir + "/file", gone = dir + "/gone";
  fsys::create_directories(folder + "/bin");
  testing::WriteTestFile(file, "x");

  RecordScope op;
  const auto& memo = op.memo();
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(PresentForOperation(folder, false));
    EXPECT_TRUE(PresentForOperation(folder, true));
    int err = -1;
    EXPECT_EQ(FolderForOperation(folder, err), std::optional<bool>(true));
    EXPECT_EQ(err, 0);
    EXPECT_EQ(FolderForOperation(file, err), std::optional<bool>(false));
    EXPECT_FALSE(PresentForOperation(gone, true));
  }
  EXPECT_EQ(memo->Looks(folder), 1);
  EXPECT_EQ(memo->Looks(file), 1);
  EXPECT_EQ(memo->Looks(gone), 3);

  struct Case {
    std::string path;
    bool missingThroughFile, present;
  };
  for (const Case& c : {Case{file + "/below", false, true}, Case{file + "/below", true, false},
                        Case{gone + "/below", false, false}}) {
    EXPECT_EQ(PresentForOperation(c.path, c.missingThroughFile), c.present)
        << c.path << " " << c.missingThroughFile;
  }
  int err = 0;
  EXPECT_FALSE(FolderForOperation(gone, err).has_value());
  EXPECT_EQ(err, ENOENT);

  // Removed by the operation: the next question looks again and sees it gone.
  fsys::remove_all(folder);
  ForgetPresentWithin(folder);
  EXPECT_FALSE(PresentForOperation(folder + "/bin", true));
  EXPECT_FALSE(PresentForOperation(folder, true));
  EXPECT_EQ(memo->Looks(folder), 2);

  // Outside any operation every question is a look of its own.
  RecordMemo::Bind none(nullptr);
  EXPECT_TRUE(PresentForOperation(file, true));
  EXPECT_EQ(memo->Looks(file), 1);
}

}  // namespace
// A record kept as a shared value is found as that very value, not a copy of it (nor a copy
// of the pointer in a new value), while the file is unchanged; a change makes it unknown.
TEST(RecordMemoTest, ASharedRecordIsKeptAsItIs) {
  const std::string file = testing::MakeTempDir("memo-shared") + "/record.json";
  testing::WriteTestFile(file, "{}");
  RecordScope op;
  auto value = std::make_shared<const std::vector<int>>(std::vector<int>{1, 2, 3});
  KeepRecord(file, value);
  std::optional<FileIdentity> id;
  EXPECT_EQ(FindRecord<std::vector<int>>(file, id), value);
  testing::WriteTestFile(file, "{\"changed\": true}");
  EXPECT_EQ(FindRecord<std::vector<int>>(file, id), nullptr);
}

}  // namespace kelt
