/*
 * Runs the System primitives, the proxy choice, the zip writer and Util's folder operations
 * against real files, local servers and the installed unzip and zipinfo programs, so that archives
 * are judged by a reader other than the code that wrote them. The zip tests stream entries through
 * System into a file, close the writer and then the file, and read the result back. The proxy test
 * changes the environment of the whole process and puts it back at its end. The URL checks look at
 * whether a site answers and at the exact text of a failure, not at the status of the answer.
 */
#include "kelt_libs/util/system.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/http_proxy.h"
#include "base/process.h"
#include "kelt_libs/util/util.h"
#include "support/fixture_server.h"
#include "support/patience.h"
#include "support/test_env.h"
#include "vask/v_api/state.h"

namespace kelt::kelt_libs::util {
namespace {

namespace fsys = std::filesystem;

// What the real unzip program makes of an archive: its entry names in order, after a full
// test of every entry's data.
std::vector<std::string> UnzipNames(const std::string& zip) {
  // With -t unzip decompresses each entry and compares its checksum, so a broken archive fails
  // here before its names are looked at.
  proc::Cmd test("unzip", {"-tq", zip});
  std::string out, err;
  EXPECT_TRUE(test.Run(&out, &err).ok()) << out << err;
  out.clear();
  // With -1 zipinfo prints one bare name per line, without header or totals, which the split below
  // relies on.
  proc::Cmd list("zipinfo", {"-1", zip});
  EXPECT_TRUE(list.Run(&out, &err).ok()) << err;
  std::vector<std::string> names;
  size_t start = 0;
  // Takes the text before each line break: "a.txt\nempty\n" gives two names, and no output gives
  // none. Repeated names stay, so callers can check duplicates and order.
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
    names.push_back(out.substr(start, nl - start));
  return names;
}

// Unzip's -p writes the bare bytes of the entry to standard output. The name is a pattern to
// unzip, so it must hold no wildcards, and it should occur once in the archive.
std::string UnzipContent(const std::string& zip, const std::string& name) {
  proc::Cmd c("unzip", {"-p", zip, name});
  std::string out;
  EXPECT_TRUE(c.Run(&out, nullptr).ok());
  return out;
}

TEST(SystemPrimitives, OSIsNotExistOnlyForMissingPaths) {
  const std::string home = testing::TestHome();
  testing::WriteTestFile(home + "/file", "x");
  // The link itself exists but its target does not. It is expected to count as missing, so the
  // check has to follow links.
  fsys::create_symlink(home + "/missing", home + "/dangling");
  const struct {
    std::string path;
    bool not_exist;
  } cases[] = {
      {home + "/file", false},       {home, false},
      {home + "/missing", true},     {home + "/dangling", true},
      {home + "/file/below", false},  // "not a directory" is another failure
  };
  System sys;
  for (const auto& c : cases) EXPECT_EQ(sys.OSIsNotExist(c.path), c.not_exist) << c.path;
}

TEST(SystemPrimitives, FilesAndFolders) {
  System sys;
  const std::string dir = testing::MakeTempDir("fs");
  const std::string file = dir + "/a.txt";
  testing::WriteTestFile(file, "old content");

  auto [f, cerr] = sys.OSCreate(file);  // truncates
  ASSERT_TRUE(cerr.ok()) << cerr.Message();
  // The old text is longer than the new one on purpose: without truncation the file would read
  // "new content" below instead of "new".
  EXPECT_EQ(sys.FileWriteString(*f, "new").first, 3u);
  EXPECT_TRUE(f->Close().ok());
  // A second close is reported with the path and does no harm to the test, so the handle must
  // remember that it was closed.
  EXPECT_EQ(f->Close().Message(), "close " + file + ": file already closed");

  auto [r, oerr] = sys.OSOpen(file);
  ASSERT_TRUE(oerr.ok());
  EXPECT_EQ(sys.IOReadAll(*r).first, "new");
  EXPECT_FALSE(sys.FileWrite(*r, "x").second.ok());  // read-only

  EXPECT_TRUE(IsNotExist(sys.OSOpen(dir + "/none").second));
  EXPECT_TRUE(sys.OSRename(file, dir + "/b.txt").ok());
  // The first rename took the source away, so the same source now has to be reported as missing.
  EXPECT_TRUE(IsNotExist(sys.OSRename(file, dir + "/c.txt")));
  EXPECT_FALSE(sys.OSRemove(dir).ok());  // not empty
  EXPECT_TRUE(sys.OSRemoveAll(dir).ok());
  EXPECT_FALSE(fsys::exists(dir));
  EXPECT_TRUE(sys.OSRemoveAll(dir).ok());  // already gone
}

// The proxy that VerifyUrl and the distro read take from the environment.
TEST(SystemProxy, ProxyFromEnvironment) {
  const char* vars[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                        "http_proxy",  "NO_PROXY",    "no_proxy"};
  // The optional keeps a variable that was unset apart from one set to an empty value, so each can
  // be put back as it was. The values are copied, since later changes to the environment may
  // invalidate what getenv returned.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* v : vars) {
    const char* cur = std::getenv(v);
    saved.emplace_back(v, cur ? std::optional<std::string>(cur) : std::nullopt);
  }
  const struct {
    std::vector<std::pair<const char*, const char*>> env;
    std::string target, want, error;
  } cases[] = {
      {{{"HTTPS_PROXY", "http://p:1"}}, "https://h.example/x", "http://p:1", ""},
      {{{"https_proxy", "http://low:2"}}, "https://h.example/x", "http://low:2", ""},
      {{{"HTTPS_PROXY", "http://p:1"}}, "http://h.example/x", "", ""},
      {{{"HTTP_PROXY", "http://p:3"}}, "http://h.example/x", "http://p:3", ""},
      {{{"HTTPS_PROXY", "http://p:1"}}, "https://127.0.0.1:8443/x", "", ""},
      {{{"HTTPS_PROXY", "http://p:1"}}, "https://localhost/x", "", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "other.org, .example"}},
       "https://h.example/x",
       "",
       ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "other.org"}},
       "https://h.example/x",
       "http://p:1",
       ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "*"}}, "https://h.example/x", "", ""},
      {{{"HTTPS_PROXY", "proxy.corp:3128"}}, "https://h.example/x", "http://proxy.corp:3128", ""},
      {{{"HTTPS_PROXY", "http://user:s3cret@[::1"}},
       "https://h.example/x",
       "",
       "invalid proxy address in HTTPS_PROXY"},
  };
  for (const auto& c : cases) {
    // Both spellings are cleared before each case, or a value from the case before, or from the
    // machine running the test, would decide the result.
    for (const char* v : vars) ::unsetenv(v);
    for (const auto& [k, v] : c.env) ::setenv(k, v, 1);
    auto [proxy, err] = http::ProxyFromEnvironment(c.target);
    EXPECT_EQ(proxy, c.want) << c.target;
    EXPECT_EQ(err.Message(), c.error) << c.target;
  }
  for (const auto& [k, v] : saved) {
    if (v) {
      ::setenv(k.c_str(), v->c_str(), 1);
    } else {
      ::unsetenv(k.c_str());
    }
  }
}

class SystemVerifyUrl : public ::testing::Test {};

TEST_F(SystemVerifyUrl, AnyResponsePassesAndNoResponseFails) {
  System sys;
  // A lone "*" names no host and still has to pass.
  EXPECT_TRUE(sys.VerifyUrl("*").ok());

  testing::FixtureServer server;
  server.ServeStatus("/missing", 404, "not found", "text/plain");
  // A 404 passes because the site did answer. The request must be a HEAD, which spares fetching an
  // archive's body.
  EXPECT_TRUE(sys.VerifyUrl(server.Url("/missing")).ok());
  ASSERT_EQ(server.Count("/missing"), 1);
  EXPECT_EQ(server.Requests("/missing")[0].method, "HEAD");

  std::string gone_url;
  {
    // The server's scope ends before its address is checked, so nobody answers there.
    testing::FixtureServer gone;
    gone_url = gone.Url("/x");
  }
  EXPECT_FALSE(sys.VerifyUrl(gone_url).ok());
}

TEST_F(SystemVerifyUrl, EndsWhenCancelled) {
  testing::FixtureServer server;
  std::atomic<bool> release{false};
  server.Handle("/slow", [&](const httplib::Request&, httplib::Response& res) {
    // Bounded, so a broken cancel fails the test instead of hanging it.
    for (int i = 0; i < 3000 && !release; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    res.status = 200;
  });
  // The callback asks for a stop from its first call on, while the handler still holds back its
  // answer.
  Error err = System().VerifyUrl(server.Url("/slow"), [] { return true; });
  // Lets the handler finish; otherwise it would go on sleeping for up to 3000 times 10 ms, 30
  // seconds.
  release = true;
  EXPECT_TRUE(IsCancelled(err)) << err.Message();
}

// A site that holds the check (accepts and says nothing, stops inside its headers, or cannot
// be connected to) fails it with the wait named; a large archive's length is no failure.
TEST_F(SystemVerifyUrl, ASiteThatHoldsTheCheckFailsIt) {
  testing::ShortPatience patience;
  for (const auto& hold :
       {testing::Hold::Silent(), testing::Hold::Prefix("HTTP/1.1 200 OK\r\nContent-Le")}) {
    // Each hold gets its own site. Silence and a half-sent header must end in the same message,
    // which names the host without its port.
    testing::HoldingServer site([&](const testing::RecordedRequest&, int) { return hold; });
    Error err = System().VerifyUrl(site.Url("/pkg.zip"));
    EXPECT_EQ(err.Message(), "Head \"" + site.Url("/pkg.zip") +
                                 "\": the transfer from 127.0.0.1 stalled: no data for 1s");
  }
  testing::FullPort port;
  // A connection that never comes about has its own wording, apart from a transfer that stalls.
  EXPECT_EQ(System().VerifyUrl(port.Url("/pkg.zip")).Message(),
            "Head \"" + port.Url("/pkg.zip") + "\": connecting to 127.0.0.1 took over 1s");
  // The length is 2^32, one more than an unsigned 32-bit number holds. No body follows the
  // headers, so the check has to end without waiting for one.
  testing::HoldingServer big([](const testing::RecordedRequest&, int) {
    return testing::Hold::Whole(
        "HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\nConnection: close\r\n\r\n");
  });
  EXPECT_TRUE(System().VerifyUrl(big.Url("/pkg.zip")).ok());
}

TEST(SystemZip, StreamsEntriesThatUnzipReads) {
  const std::string dir = testing::MakeTempDir("zip");
  const std::string zip = dir + "/out.zip";
  System sys;
  auto [f, err] = sys.OSCreate(zip);
  ASSERT_TRUE(err.ok());
  std::string big;
  // Gives 379380 bytes of a pattern that repeats every 97 numbers, so deflate must bring the
  // archive well below half of that.
  for (int i = 0; i < 200000; ++i) big += std::to_string(i % 97);
  {
    ZipWriter zw(*f);
    auto [a, aerr] = sys.ZipWriterCreate(zw, "a.txt");
    ASSERT_TRUE(aerr.ok());
    ASSERT_TRUE(a->Write("hello ").second.ok());
    ASSERT_TRUE(a->Write("world").second.ok());
    auto [b, berr] = sys.ZipWriterCreate(zw, "dir/big.bin");
    ASSERT_TRUE(berr.ok());
    // Creating the next entry ends the one before. A late write has to fail, or its bytes would
    // land in the middle of dir/big.bin.
    EXPECT_EQ(a->Write("late").second.Message(), "zip: write to closed file");
    ASSERT_TRUE(b->Write(big).second.ok());
    auto [c, cerr] = sys.ZipWriterCreate(zw, "a.txt");  // names may repeat
    ASSERT_TRUE(cerr.ok());
    auto [e, eerr] = sys.ZipWriterCreate(zw, "empty");
    ASSERT_TRUE(eerr.ok());
    // Closing the writer puts the central directory at the end of the file, without which unzip
    // cannot read it. The file must therefore stay open until after this.
    ASSERT_TRUE(zw.Close().ok());
  }
  ASSERT_TRUE(f->Close().ok());
  EXPECT_EQ(UnzipNames(zip), (std::vector<std::string>{"a.txt", "dir/big.bin", "a.txt", "empty"}));
  EXPECT_EQ(UnzipContent(zip, "dir/big.bin"), big);
  EXPECT_LT(fsys::file_size(zip), big.size() / 2);  // deflated
}

TEST(SystemZip, EmptyArchiveIsValid) {
  const std::string zip = testing::MakeTempDir("zip") + "/empty.zip";
  auto [f, err] = System().OSCreate(zip);
  ASSERT_TRUE(err.ok());
  {
    ZipWriter zw(*f);
    ASSERT_TRUE(zw.Close().ok());
  }
  ASSERT_TRUE(f->Close().ok());
  int zerr = 0;
  // Read with libzip because unzip treats an archive without entries as a warning and exits with a
  // non-zero code. ZIP_CHECKCONS asks for the stricter consistency checks.
  zip_t* za = zip_open(zip.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &zerr);
  ASSERT_NE(za, nullptr) << zerr;
  EXPECT_EQ(zip_get_num_entries(za, 0), 0);
  zip_discard(za);
}

class SystemDirs : public ::testing::Test {
 protected:
  Util util_;
};

TEST_F(SystemDirs, ZipDirPacksTheTreeFlatBesideTheFolder) {
  const std::string root = testing::MakeTempDir("tree");
  const std::string dir = root + "/logs";
  testing::WriteTestFile(dir + "/b/same.log", "from b");
  testing::WriteTestFile(dir + "/a/same.log", "from a");
  testing::WriteTestFile(dir + "/top.log", "top");
  fsys::create_directories(dir + "/empty");

  // The trailing slash must not count as a folder level, or the archive would land inside the tree
  // it packs. Entries carry bare file names in path order: a/same.log, b/same.log, top.log. The
  // empty folder adds none.
  auto [zip, err] = util_.ZipDir(dir + "/", "logs.zip");
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(zip, root + "/logs.zip");
  EXPECT_FALSE(fsys::exists(dir + "/logs.zip"));
  EXPECT_EQ(UnzipNames(zip), (std::vector<std::string>{"same.log", "same.log", "top.log"}));
  EXPECT_EQ(UnzipContent(zip, "top.log"), "top");
}

TEST_F(SystemDirs, ZipDirFailures) {
  const std::string root = testing::MakeTempDir("tree");
  auto [none, merr] = util_.ZipDir(root + "/missing", "m.zip");
  EXPECT_EQ(none, "");
  EXPECT_EQ(merr.Message(), "dir does not exist: " + root + "/missing");
  EXPECT_FALSE(fsys::exists(root + "/m.zip"));

  // A file that cannot be opened stops the walk; what came before it is still a valid zip.
  const std::string dir = root + "/d";
  testing::WriteTestFile(dir + "/a.txt", "a");
  fsys::create_symlink(root + "/nowhere", dir + "/b.link");
  testing::WriteTestFile(dir + "/c.txt", "c");
  // The walk goes by name: a.txt is packed, b.link points nowhere and stops it, c.txt is not
  // reached. Path and error come back together, so callers must look at the error even when they
  // get a path.
  auto [zip, werr] = util_.ZipDir(dir, "d.zip");
  EXPECT_EQ(zip, root + "/d.zip");
  EXPECT_TRUE(IsNotExist(werr)) << werr.Message();
  EXPECT_EQ(UnzipNames(zip), (std::vector<std::string>{"a.txt"}));

  // An archive that cannot be written is a failure, even for an empty tree.
  fsys::create_directories(root + "/e");
  // Every write to /dev/full fails for lack of space. Even an empty archive has an end record to
  // write, so the failure must show.
  fsys::create_symlink("/dev/full", root + "/e.zip");
  auto [full, ferr] = util_.ZipDir(root + "/e", "e.zip");
  EXPECT_EQ(full, root + "/e.zip");
  EXPECT_NE(ferr.Message().find("no space left on device"), std::string::npos) << ferr.Message();
}

TEST_F(SystemDirs, CleanupDirEmptiesAndKeepsTheFolder) {
  const std::string dir = testing::MakeTempDir("cache");
  testing::WriteTestFile(dir + "/f.txt", "x");
  testing::WriteTestFile(dir + "/sub/deep/g.txt", "y");
  // This link's target lies in the same folder and may be removed before or after it, so removal
  // must not depend on the target.
  fsys::create_symlink(dir + "/sub", dir + "/link");
  const std::string outside = testing::MakeTempDir("outside");
  testing::WriteTestFile(outside + "/keep.txt", "k");
  fsys::create_symlink(outside, dir + "/to-outside");

  ASSERT_TRUE(util_.CleanupDir(dir).ok());
  EXPECT_TRUE(fsys::is_directory(dir));
  EXPECT_TRUE(fsys::is_empty(dir));
  EXPECT_TRUE(fsys::exists(outside + "/keep.txt"));  // links are removed, not followed

  // A missing folder is an error here, unlike OSRemoveAll, which accepts one.
  Error err = util_.CleanupDir(dir + "/missing");
  EXPECT_TRUE(IsNotExist(err)) << err.Message();
}

}  // namespace
}  // namespace kelt::kelt_libs::util
