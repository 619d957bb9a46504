/*
 * Checks how the vask folders are found and made below HOME, and which failures are thrown,
 * returned or kept silent. Each test starts in an empty home from the test listener and puts files
 * or locked folders in the way to provoke a failure.
 */
#include "vask/v_api/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "support/test_env.h"

namespace kelt::vask::v_api {

using kelt::testing::ReadTestFile;
using kelt::testing::TestHome;
using kelt::testing::WriteTestFile;

TEST(VaskFolders, CacheFolderHoldsApackLinkWrittenOnce) {
  const std::string cache = DownloadCacheDirectory();
  EXPECT_EQ(cache, TestHome() + "/.varnel/kelt/installs/archive");
  const std::string link = cache + "/apack-link.json";
  EXPECT_EQ(ReadTestFile(link), R"({"version":"2","link":[{"type":"search"}]})");
  EXPECT_EQ(ReadTestFile(link).size(), 42u);
  struct stat st;
  ASSERT_EQ(::stat(link.c_str(), &st), 0);
  // The umask can be read only by setting it, so the lambda sets 0 and puts the old value back at
  // once. With a umask of 022 the expected mode is 0666 & ~022 = 0644.
  EXPECT_EQ(
      st.st_mode & 0777, 0666 & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());

  // A second call must find the file and leave it alone, or a user's edit would be lost.
  WriteTestFile(link, "changed by the user");
  EXPECT_EQ(DownloadCacheDirectory(), cache);
  EXPECT_EQ(ReadTestFile(link), "changed by the user");
  EXPECT_EQ(VarnelDirectory(), TestHome() + "/.varnel");
}

TEST(VaskFolders, MakersFolderFailuresAreUnrecoverable) {
  const std::string home = TestHome();
  // A home that is a file: the maker's folder cannot be made below it.
  WriteTestFile(home + "/home-file", "x");
  ::setenv("HOME", (home + "/home-file").c_str(), 1);
  try {
    VarnelDirectory();
    ADD_FAILURE() << "no exception";
  } catch (const UnrecoverableError& e) {
    EXPECT_EQ(std::string(e.what()), "Could not create varnel root directory: stat " + home +
                                         "/home-file/.varnel: not a directory");
  }

  ::unsetenv("HOME");
  // With HOME unset there is no folder to start from, so the error differs from the one above.
  // HOME is set again at the end from the saved copy.
  try {
    DownloadCacheDirectory();
    ADD_FAILURE() << "no exception";
  } catch (const UnrecoverableError& e) {
    EXPECT_STREQ(e.what(), "Could not locate user home directory.");
  }
  ::setenv("HOME", home.c_str(), 1);
}

TEST(VaskFolders, CacheCreationFailuresAreSilent) {
  // The cache's parent is a file: no folder, no link file, no error, no exception.
  WriteTestFile(TestHome() + "/.varnel/kelt/installs", "x");
  // The path comes back even though the folder could not be made, so getting it is no proof that
  // the folder exists.
  EXPECT_EQ(DownloadCacheDirectory(), TestHome() + "/.varnel/kelt/installs/archive");
  EXPECT_FALSE(std::filesystem::exists(TestHome() + "/.varnel/kelt/installs/archive"));
}

TEST(VaskFolders, EnsureDirectoryAndPathExists) {
  const std::string root = TestHome();
  WriteTestFile(root + "/file", "x");
  struct Case {
    std::string path;
    std::string want_error;
    bool exists_after;
  };
  // The rows run in order on one tree: the second needs the folders the first has made. An empty
  // want_error stands for success.
  const Case cases[] = {
      {root + "/a/b/c", "", true},
      {root + "/a/b/c", "", true},  // already there
      {root + "/file", "", true},   // exists, even though it is no folder
      {root + "/file/sub", "stat " + root + "/file/sub: not a directory", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EnsureDirectory(c.path).Message(), c.want_error) << c.path;
    EXPECT_EQ(PathExists(c.path), c.exists_after) << c.path;
  }
  EXPECT_TRUE(std::filesystem::is_directory(root + "/a/b/c"));
  EXPECT_FALSE(PathExists(root + "/missing"));

  // A query that fails for another reason than absence counts as existing.
  std::filesystem::create_directories(root + "/locked/inner");
  ::chmod((root + "/locked").c_str(), 0);
  // Mode 0 on the parent makes the lookup fail for lack of permission, not for absence. Root
  // passes such checks, so access first tells whether the case can be produced at all.
  if (::access((root + "/locked/inner").c_str(), F_OK) != 0) {  // not when running as root
    EXPECT_TRUE(PathExists(root + "/locked/inner"));
    EXPECT_FALSE(EnsureDirectory(root + "/locked/inner").ok());
  }
  ::chmod((root + "/locked").c_str(), 0755);
}

}  // namespace kelt::vask::v_api
