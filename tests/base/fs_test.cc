/*
 * Runs fs::ReadRegularFile on real file system entries made in temporary folders. The first test
 * is driven by a table: a case builds its entry, returns the path to read, and states the text or
 * the error expected under a 64-byte bound. The second test passes only a path, so the default
 * bound applies, and covers a missing file and both sides of that bound.
 */
#include "base/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "support/test_env.h"

namespace kelt {
namespace {

// What a project may put where a configuration file is expected, and what the reader says.
TEST(ReadRegularFile, OnlyRegularFilesWithinTheBound) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& dir)> make;  // returns the path to read
    bool follow_links;
    std::string text;   // read when no error
    // Empty means the read must succeed; otherwise the whole message must equal the path followed
    // by this text.
    std::string error;  // after the path
  };
  // Shared by two cases that differ only in follow_links, so the flag alone decides between "y"
  // and a refusal.
  auto linkToRegular = [](const std::string& d) {
    testing::WriteTestFile(d + "/real", "y");
    std::filesystem::create_symlink(d + "/real", d + "/a");
    return d + "/a";
  };
  const Case cases[] = {
      {"regular file",
       [](const std::string& d) {
         testing::WriteTestFile(d + "/a.vnconf", "x = 1\n");
         return d + "/a.vnconf";
       },
       true, "x = 1\n", ""},
      {"exactly the bound",
       [](const std::string& d) {
         testing::WriteTestFile(d + "/a", std::string(64, 'x'));
         return d + "/a";
       },
       true, std::string(64, 'x'), ""},
      {"one byte beyond the bound",
       [](const std::string& d) {
         testing::WriteTestFile(d + "/a", std::string(65, 'x'));
         return d + "/a";
       },
       true, "", " is larger than 64 bytes"},
      {"link to a regular file, followed", linkToRegular, true, "y", ""},
      {"link to a regular file, not followed", linkToRegular, false, "",
       " is a symbolic link, not a regular file"},
      {"named pipe",
       [](const std::string& d) {
         // Nothing ever writes to this pipe, so a plain blocking open for reading would hang the
         // test.
         EXPECT_EQ(::mkfifo((d + "/p").c_str(), 0644), 0);
         return d + "/p";
       },
       true, "", " is a named pipe, not a regular file"},
      {"link to a device",
       [](const std::string& d) {
         // The device never reaches an end of file, so the expected error must come from its type,
         // not its size.
         std::filesystem::create_symlink("/dev/zero", d + "/z");
         return d + "/z";
       },
       true, "", " is a character device, not a regular file"},
      {"folder", [](const std::string& d) { return d; }, true, "",
       " is a folder, not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Called once per case because names repeat: create_symlink throws if "a" already exists.
    const std::string file = c.make(testing::MakeTempDir());
    auto [text, err] = fs::ReadRegularFile(file, 64, c.follow_links);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(text, c.text);
    } else {
      EXPECT_EQ(err.Message(), file + c.error);
      // A refused read hands back no partial text, not even the first 64 of 65 bytes.
      EXPECT_TRUE(text.empty());
    }
  }
}

TEST(ReadRegularFile, MissingFileAndTheDefaultBound) {
  const std::string dir = testing::MakeTempDir();
  auto [none, nerr] = fs::ReadRegularFile(dir + "/none");
  EXPECT_TRUE(IsNotExist(nerr)) << nerr.Message();

  const std::string big = dir + "/big";
  testing::WriteTestFile(big, "");
  // Growing an empty file gives it the size, one byte over the bound, without writing the content
  // here.
  std::filesystem::resize_file(big, fs::kMaxProjectFileSize + 1);
  auto [text, err] = fs::ReadRegularFile(big);
  EXPECT_EQ(err.Message(), big + " is larger than 16 MiB");
  // One byte less is exactly the bound, which is still accepted.
  std::filesystem::resize_file(big, fs::kMaxProjectFileSize);
  auto [whole, werr] = fs::ReadRegularFile(big);
  EXPECT_FALSE(werr) << werr.Message();
  EXPECT_EQ(whole.size(), fs::kMaxProjectFileSize);
}

}  // namespace
}  // namespace kelt
