/*
 * Runs ExportLogs on log folders laid out in the test's HOME and reads the resulting archive back
 * with libzip. The fixture points temporary files at a folder of its own and restores three
 * replaceable functions (clock, stream copy, temporary folder) that tests swap to force rare
 * cases. An export returns an archive path and an error, and both can be set: a source that cannot
 * be read is reported beside a finished archive, while a failure to create the archive leaves the
 * path empty. The tests cover which files are chosen, how archives are named and what is left on
 * disk.
 */
#include "kelt_core/commands/internal/export_logs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "base/path.h"
#include "kelt_libs/util/system.h"
#include "support/test_env.h"

namespace kelt::kelt_core::commands::logexport {
namespace {

using kelt::testing::ReadTestFile;
using kelt::testing::TestHome;
using kelt::testing::WriteTestFile;

// The -1 is no method that libzip reports, so an entry looked up by a name the archive lacks
// cannot pass for a compressed one.
struct ZipFile {
  std::string data;
  int method = -1;
  unsigned mode = 0;
};

// Every entry of the archive, read back with libzip.
std::map<std::string, ZipFile> ReadZip(const std::string& file) {
  std::map<std::string, ZipFile> out;
  int err = 0;
  // ZIP_CHECKCONS adds stricter consistency checks on opening, so a malformed archive fails here
  // and not in a later comparison.
  zip_t* za = zip_open(file.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (za == nullptr) {
    // ASSERT macros need a function returning void, so the failure is recorded this way and an
    // empty map goes back to the caller.
    ADD_FAILURE() << "cannot open " << file << ": " << err;
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    ZipFile f;
    f.method = st.comp_method;
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    zip_file_get_external_attributes(za, static_cast<zip_uint64_t>(i), 0, &opsys, &attr);
    // For entries made on Unix, the upper 16 bits of the attributes hold the file mode. An
    // attribute of 0100644 << 16 therefore yields 0644 once the file type bits are masked off.
    f.mode = (attr >> 16) & 0777;
    f.data.resize(st.size);
    zip_file_t* zf = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    // An empty entry has nothing to read, so its data stays an empty string.
    if (st.size > 0) zip_fread(zf, f.data.data(), st.size);
    zip_fclose(zf);
    out[st.name] = f;
  }
  zip_close(za);
  return out;
}

class ExportLogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Temporary folders go inside HOME, so a test can see that none is left behind.
    tmp_root_ = kelt::testing::MakeTempDir("systmp");
    ::setenv("TMPDIR", tmp_root_.c_str(), 1);
    // Only the path is set; the folder is not created, so a first export has to make it.
    target_ = path::Join(TestHome(), "out");
    // These are globals shared by the tests in this program. TearDown puts them back so that a
    // replaced function does not leak into the next test.
    saved_now_ = nowFn;
    saved_copy_ = copyStreamFn;
    saved_tmp_ = makeTempDirFn;
  }
  void TearDown() override {
    ::unsetenv("TMPDIR");
    nowFn = saved_now_;
    copyStreamFn = saved_copy_;
    makeTempDirFn = saved_tmp_;
  }
  std::string Home(const std::string& rel) { return path::Join(TestHome(), rel); }
  bool TmpEmpty() { return std::filesystem::is_empty(tmp_root_); }

  kelt_libs::util::System sys_;
  std::string tmp_root_;
  std::string target_;
  decltype(nowFn) saved_now_;
  decltype(copyStreamFn) saved_copy_;
  decltype(makeTempDirFn) saved_tmp_;
};

// The global folder is searched down to five path elements: a/b/c/d/five.log is included, while
// a/b/c/d/e/six.log has six and is left out. The second source gives only the .log files directly
// in it, hidden ones included, so b.txt and sub/c.log are missing from the result. Links are
// skipped in both, which keeps secret.txt out of the archive.
TEST_F(ExportLogsTest, CollectsRegularFilesOfEverySourceIntoOneArchive) {
  const std::string global = Home(".varnel/logs");
  WriteTestFile(global + "/kelt/kelt.log", "kelt line\n");
  WriteTestFile(global + "/top.log", "top\n");
  WriteTestFile(global + "/a/b/c/d/five.log", "depth five\n");
  WriteTestFile(global + "/a/b/c/d/e/six.log", "depth six\n");
  WriteTestFile(Home("secret.txt"), "not a log\n");
  ASSERT_EQ(::symlink(Home("secret.txt").c_str(), (global + "/link.log").c_str()), 0);
  // Opening a pipe for reading blocks until a writer appears, so an exporter that did not skip it
  // would hang here.
  ASSERT_EQ(::mkfifo((global + "/pipe.log").c_str(), 0644), 0);

  const std::string pv = Home(".varnel/pv/.metadata");
  WriteTestFile(pv + "/a.log", "a\n");
  WriteTestFile(pv + "/.hidden.log", "h\n");
  WriteTestFile(pv + "/b.txt", "b\n");
  WriteTestFile(pv + "/sub/c.log", "c\n");
  ASSERT_EQ(::symlink(Home("secret.txt").c_str(), (pv + "/linked.log").c_str()), 0);
  ASSERT_EQ(::mkfifo((pv + "/fifo.log").c_str(), 0644), 0);
  WriteTestFile(Home(".ostrel/ostrel.core.log"), "legacy\n");

  auto [zip, err] = ExportLogs(sys_, target_, false);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(zip, path::Join(target_, "kelt_logs.zip"));

  auto entries = ReadZip(zip);
  std::vector<std::string> names;
  for (const auto& [n, f] : entries) names.push_back(n);
  // The map sorts by name, so this order says nothing about the order of entries inside the
  // archive.
  EXPECT_EQ(names, (std::vector<std::string>{"a/b/c/d/five.log", "kelt/kelt.log",
                                             "mivra_legacy/ostrel.core.log", "pelvor/.hidden.log",
                                             "pelvor/a.log", "readme.txt", "top.log"}));
  EXPECT_EQ(entries["kelt/kelt.log"].data, "kelt line\n");
  EXPECT_EQ(entries["kelt/kelt.log"].method, ZIP_CM_DEFLATE);
  // umask can only be read by setting it, so it is set to 0 and put back at once. With a mask of
  // 022 the mode expected below is 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(entries["top.log"].mode, 0666u & ~static_cast<unsigned>(mask));

  const std::string readme = entries["readme.txt"].data;
  // rfind with position 0 matches only at the start of the text, so this is a prefix test; the
  // date that follows varies.
  EXPECT_EQ(readme.rfind("KELT Log Export\nDate: ", 0), 0u) << readme;
  EXPECT_NE(readme.find("\n\nIncluded files:\n- a/b/c/d/five.log\n- kelt/kelt.log\n"
                        "- mivra_legacy/ostrel.core.log\n- pelvor/.hidden.log\n- pelvor/a.log\n"
                        "- top.log\n"),
            std::string::npos)
      << readme;
  EXPECT_FALSE(std::filesystem::exists(path::Join(target_, kErrorFileName)));
  EXPECT_TRUE(TmpEmpty());
  // Nothing but the archive is left in the target.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(target_), {}), 1);
}

// Log folders that do not exist are not a problem: there is no error and no error file, and the
// readme says that nothing was found.
TEST_F(ExportLogsTest, NoSourcesGivesOnlyTheReadme) {
  auto [zip, err] = ExportLogs(sys_, target_, false);
  ASSERT_FALSE(err) << err.Message();
  auto entries = ReadZip(zip);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries["readme.txt"].data.find("\n\nNo log files were found.\n"), std::string::npos);
  EXPECT_EQ(entries["readme.txt"].data.find("Included files:"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(path::Join(target_, kErrorFileName)));
}

// The first free name wins: kelt_logs.zip and _01 are taken, so the export gets _02. Once _03 to
// _99 are filled as well, the name comes from the clock instead.
TEST_F(ExportLogsTest, ArchiveNamesNeverReplaceAnExistingArchive) {
  WriteTestFile(Home(".varnel/logs/kelt.log"), "x\n");
  WriteTestFile(path::Join(target_, "kelt_logs.zip"), "old");
  WriteTestFile(path::Join(target_, "kelt_logs_01.zip"), "old1");
  auto [zip, err] = ExportLogs(sys_, target_, false);
  ASSERT_FALSE(err);
  EXPECT_EQ(zip, path::Join(target_, "kelt_logs_02.zip"));
  EXPECT_EQ(ReadTestFile(path::Join(target_, "kelt_logs.zip")), "old");

  // Overwrite replaces only kelt_logs.zip.
  auto [zip2, err2] = ExportLogs(sys_, target_, true);
  ASSERT_FALSE(err2);
  EXPECT_EQ(zip2, path::Join(target_, "kelt_logs.zip"));
  EXPECT_EQ(ReadZip(zip2).count("kelt.log"), 1u);
  EXPECT_EQ(ReadTestFile(path::Join(target_, "kelt_logs_01.zip")), "old1");

  // With every numbered name taken, two exports in the same second are both kept.
  for (int i = 3; i <= 99; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "kelt_logs_%02d.zip", i);
    WriteTestFile(path::Join(target_, name), "taken");
  }
  // A frozen clock gives both exports the same time-based name, so the second has to find another
  // one.
  const auto fixed = std::chrono::system_clock::now();
  nowFn = [fixed] { return fixed; };
  auto [a, aerr] = ExportLogs(sys_, target_, false);
  auto [b, berr] = ExportLogs(sys_, target_, false);
  ASSERT_FALSE(aerr);
  ASSERT_FALSE(berr);
  EXPECT_NE(a, b);
  EXPECT_EQ(path::Base(a).rfind("kelt_logs_", 0), 0u);
  // Dropping the four characters of ".zip" leaves the stem, to which the second export adds _01.
  EXPECT_EQ(b, a.substr(0, a.size() - 4) + "_01.zip");
  EXPECT_EQ(ReadZip(a).size(), 2u);
  EXPECT_EQ(ReadZip(b).size(), 2u);
}

// One unreadable file must not cost the user the rest: good.log is still archived, and the failure
// is both returned and written to the error file with the same text.
TEST_F(ExportLogsTest, SourceProblemsGoToTheErrorFileAndBesideTheArchive) {
  WriteTestFile(Home(".varnel/logs/good.log"), "good\n");
  WriteTestFile(Home(".varnel/logs/bad.log"), "bad\n");
  copyStreamFn = [saved = saved_copy_](int in, int out) {
    char probe[4] = {};
    // pread leaves the file offset alone, so when the probe does not match, the real copy still
    // starts at the first byte. The fourth byte of `probe` stays zero and ends the string.
    if (::pread(in, probe, 3, 0) == 3 && std::string(probe) == "bad")
      return Error::New("read: input/output error");
    return saved(in, out);
  };
  auto [zip, err] = ExportLogs(sys_, target_, false);
  ASSERT_TRUE(err);
  const std::string line = "failed to copy " + Home(".varnel/logs/bad.log") +
                           ": failed to copy file contents: read: input/output error\n";
  EXPECT_EQ(err.Message(), line);
  EXPECT_EQ(ReadTestFile(path::Join(target_, kErrorFileName)), line);
  ASSERT_EQ(zip, path::Join(target_, "kelt_logs.zip"));
  auto entries = ReadZip(zip);
  EXPECT_EQ(entries.count("good.log"), 1u);
  EXPECT_EQ(entries.count("bad.log"), 0u);  // no half copy either
  // The readme lists what was really packed, so a file that failed to copy must not appear in it.
  EXPECT_EQ(entries["readme.txt"].data.find("bad.log"), std::string::npos);
  EXPECT_TRUE(TmpEmpty());

  // A global log path that is a file is a problem of its own.
  std::filesystem::remove_all(Home(".varnel/logs"));
  WriteTestFile(Home(".varnel/logs"), "a file");
  auto [zip2, err2] = ExportLogs(sys_, target_, false);
  ASSERT_TRUE(err2);
  // The whole message is compared, so the bad.log problem of the first export must not carry over
  // into the second.
  EXPECT_EQ(err2.Message(),
            "global log path exists but is not a directory: " + Home(".varnel/logs") + "\n");
  EXPECT_EQ(zip2, path::Join(target_, "kelt_logs_01.zip"));
}

// Three stages fail in turn: creating the target folder, creating the temporary folder and
// creating the archive. Each returns an empty path and an error whose prefix names the stage.
TEST_F(ExportLogsTest, FailuresThatPreventTheArchive) {
  // A dangling link: the target does not exist, and it cannot be made either.
  ASSERT_EQ(::symlink(Home("nowhere/deeper").c_str(), Home("dangling").c_str()), 0);
  auto [zip, err] = ExportLogs(sys_, Home("dangling"), false);
  EXPECT_EQ(zip, "");
  // Only the prefix is compared because the rest of the message is the system's own wording.
  EXPECT_EQ(err.Message().rfind("failed to create directory " + Home("dangling") + ": ", 0), 0u)
      << err.Message();

  makeTempDirFn = [] { return std::pair<std::string, Error>{"", Error::New("no space")}; };
  auto [zip2, err2] = ExportLogs(sys_, target_, false);
  EXPECT_EQ(zip2, "");
  EXPECT_EQ(err2.Message(), "failed to create temporary directory: no space");

  // The real function has to be back, or the third export would stop at the temporary folder
  // again.
  makeTempDirFn = saved_tmp_;
  WriteTestFile(Home(".varnel/logs/kelt.log"), "x\n");
  ::chmod(target_.c_str(), 0555);
  if (::access(target_.c_str(), W_OK) != 0) {  // root writes anywhere
    auto [zip3, err3] = ExportLogs(sys_, target_, false);
    EXPECT_EQ(zip3, "");
    EXPECT_EQ(err3.Message().rfind("failed to create zip file: ", 0), 0u);
  }
  ::chmod(target_.c_str(), 0755);
  // A failed export must clean up its temporary folder as well.
  EXPECT_TRUE(TmpEmpty());
}

// Empty and "." elements do not count, so "a//b/" has depth 2 and "./a/./b/c" has depth 3. The
// file name counts as an element, which is why a/b/c/d/five.log sits exactly at the limit of five.
TEST(RelPathDepthTest, CountsElements) {
  const std::pair<const char*, int> cases[] = {
      {"", 0}, {".", 0}, {"a", 1}, {"a/b", 2}, {"a//b/", 2}, {"./a/./b/c", 3}, {"a/b/c/d/e", 5}};
  for (const auto& [rel, depth] : cases) EXPECT_EQ(relPathDepth(rel), depth) << rel;
}

}  // namespace
}  // namespace kelt::kelt_core::commands::logexport
