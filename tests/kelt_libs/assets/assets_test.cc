/*
 * Runs Assets against a fixture server and checks the copies kept under the test home, where an
 * asset URL has its own folder with the file, its .timestamp and its .lock. A sync asks for the
 * published stamp and fetches the asset when that stamp is newer or the local copy is incomplete;
 * request counts and folder listings show which of the two happened. Most tests publish something,
 * sync, change or break the published side, and sync again to see that the state left behind is
 * still usable. The tests of locks and killed downloads start this same binary as a child process
 * and hold its download half-way with a Gate.
 */
#include "kelt_libs/assets/assets.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/process.h"
#include "kelt_libs/logger/logger.h"
#include "support/fixture_server.h"
#include "support/test_env.h"

namespace kelt::kelt_libs::assets {
namespace {

namespace fsys = std::filesystem;

// A real zip file's bytes; names ending in "/" are folders.
std::string MakeZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string file = testing::MakeTempDir("zip") + "/a.zip";
  int zerr = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zerr);
  EXPECT_NE(z, nullptr);
  for (const auto& [name, data] : entries) {
    // back() needs a non-empty string, so an entry must have a name.
    if (name.back() == '/') {
      zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The last argument leaves the buffer with the caller. libzip reads it only in zip_close, so
      // data has to refer into entries, which outlives the close, and not to a copy made inside
      // the loop.
      zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
      zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    }
  }
  // The archive is written by zip_close, so the file can be read back only after it.
  EXPECT_EQ(zip_close(z), 0);
  return testing::ReadTestFile(file);
}

// Paths are relative to dir and sorted, because directory iteration has no fixed order. Folders
// are listed beside their contents, so js/app.js gives both js and js/app.js, and a missing dir
// gives an empty list.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> out;
  if (!fsys::exists(dir)) return out;
  for (const auto& e : fsys::recursive_directory_iterator(dir)) {
    out.push_back(fsys::relative(e.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Waits for `done`, polling; fails the test instead of hanging when it never comes.
bool WaitFor(const std::function<bool()>& done) {
  // 6000 rounds of 5 ms make a limit of about 30 seconds.
  for (int i = 0; i < 6000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// True once the kernel lists process `pid` as blocked on an flock request.
bool BlockedOnFlock(pid_t pid) {
  std::ifstream locks("/proc/locks");
  std::string line;
  // The blanks on both sides keep process 12 from matching the line of process 123.
  std::string who = " " + std::to_string(pid) + " ";
  while (std::getline(locks, line)) {
    // The arrow marks a request that is waiting; the line of a lock already held has none.
    if (line.find("-> FLOCK") != std::string::npos && line.find(who) != std::string::npos)
      return true;
  }
  return false;
}

// A route that sends the first half of its body, then holds the rest until opened.
struct Gate {
  // Guards open and half_sent, which the server's thread and the test's thread both use.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // Counts the responses that have sent their first half and reached the hold. It never goes down,
  // so HalfSent stays true once it was.
  int half_sent = 0;

  void Open() {
    std::lock_guard<std::mutex> l(mu);
    open = true;
    cv.notify_all();
  }
  // Polls instead of waiting on cv, which gives it the time limit of WaitFor: false means that the
  // download never got half-way.
  bool HalfSent(int n) {
    return WaitFor([&] {
      std::lock_guard<std::mutex> l(mu);
      return half_sent >= n;
    });
  }
};

void ServeGated(testing::FixtureServer& server, const std::string& path, std::string body,
                std::shared_ptr<Gate> gate) {
  // Body and gate are captured by value, since the handler runs on a server thread and may still
  // be in use after the caller's variables have gone.
  server.Handle(path, [body, gate](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(body.size(), "application/octet-stream",
                             [body, gate](size_t offset, size_t, httplib::DataSink& sink) {
                               // httplib calls the provider again with the offset reached until
                               // the whole length is sent. With 100000 bytes the first call sends
                               // 50000, and the second comes with offset 50000 and waits at the
                               // gate. The body needs at least two bytes, as half of one is zero
                               // and the offset would not move.
                               if (offset == 0) {
                                 sink.write(body.data(), body.size() / 2);
                                 return true;
                               }
                               std::unique_lock<std::mutex> l(gate->mu);
                               ++gate->half_sent;
                               gate->cv.notify_all();
                               // The limit keeps a test that ended without opening the gate from
                               // blocking the server thread for good; after 60 seconds the rest is
                               // sent anyway.
                               gate->cv.wait_for(l, std::chrono::seconds(60),
                                                 [&] { return gate->open; });
                               // Unlocked before the write, which can take long or fail on a
                               // client that was killed, while Open and HalfSent need the mutex.
                               l.unlock();
                               sink.write(body.data() + offset, body.size() - offset);
                               return true;
                             });
  });
}

// Gives a test its own server and Assets object. The config state, the global logger and
// executablePathFn belong to the whole process, so they are set in SetUp and reset in TearDown;
// otherwise one test would run with what another left.
class AssetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("HTTPS_PROXY");
    util::internal::ResetConfigStateForTest();
    logger::internal::ResetGlobalLoggerForTest();
    logger::SetGlobalLogger(logger::NewAsyncLogger("kelt.log"));
    util::executablePathFn = [] {
      return std::pair<std::string, Error>(testing::TestHome() + "/bin/kelt", {});
    };
  }
  void TearDown() override {
    util::JoinTemplateTask();
    util::internal::ResetConfigStateForTest();
    logger::internal::ResetGlobalLoggerForTest();
    util::executablePathFn = saved_exe_fn_;
  }

  std::string LogText() {
    // Log lines are written asynchronously, so they are flushed before the file is read.
    logger::FlushLog();
    return testing::ReadTestFile(testing::TestHome() + "/.varnel/logs/kelt/kelt.log");
  }
  // The folder depends on the asset URL alone and not on the address the bytes came from, so a
  // test can find the copy without asking the sync for it.
  static std::string AssetDir(const std::string& url) {
    return testing::TestHome() + "/.varnel/kelt/assets/" + AssetFolderName(url);
  }
  static std::string AssetFile(const std::string& url) {
    return AssetDir(url) + "/" + AssetFileName(url);
  }
  // Puts the stamp at the asset's path plus .timestamp, which is where a sync looks when it is
  // given no stamp address of its own.
  void Publish(const std::string& path, const std::string& body, const std::string& stamp) {
    server_.Serve(path, body, "application/octet-stream");
    server_.Serve(path + ".timestamp", stamp, "text/plain");
  }
  // ASSERT returns only from this helper: a refused setting fails the test, but the caller's next
  // lines still run.
  void Configure(const std::string& key, const std::string& value) {
    ASSERT_TRUE(util::Util().UpdateSettings({{key, value}}).ok());
  }
  std::pair<std::string, Error> ByUrl(const std::string& url, const std::string& download = "",
                                      const std::string& stamp = "") {
    return assets_.SyncAssetByURL(url, download, stamp);
  }

  // The test binary run as a second syncing process (see AssetsChild.Sync).
  std::unique_ptr<proc::Cmd> StartChild(const std::string& url,
                                        std::shared_ptr<proc::PipeReader>* out) {
    // The child is this same binary with a filter that leaves just the child's test, so it syncs
    // with the same code but holds locks as a separate process.
    auto cmd =
        std::make_unique<proc::Cmd>(fsys::read_symlink("/proc/self/exe").string(),
                                    std::vector<std::string>{"--gtest_filter=AssetsChild.*"});
    // The child skips its work unless both variables are set. Sharing the home makes both
    // processes use one asset folder and therefore one lock file.
    cmd->SetEnv(proc::EnvironWith(
        {"KELT_ASSETS_CHILD_URL=" + url, "KELT_ASSETS_CHILD_HOME=" + testing::TestHome()}));
    // The pipe is requested before Start, so the child's output goes into it from the first byte.
    // The caller reads it to the end and then calls Wait.
    auto [pipe, perr] = cmd->StdoutPipe();
    EXPECT_TRUE(perr.ok()) << perr.Message();
    *out = pipe;
    Error err = cmd->Start();
    EXPECT_TRUE(err.ok()) << err.Message();
    return cmd;
  }

  testing::FixtureServer server_;
  Assets assets_;
  // Initialized when the fixture is constructed, which is before SetUp replaces the function, so
  // it holds the original for TearDown.
  util::ExecutablePathFunc saved_exe_fn_ = util::executablePathFn;
};

TEST_F(AssetsTest, PlainAssetFirstCurrentAndStale) {
  const std::string url = server_.Url("/kelt/packages_types.json");
  Configure("assetsPkgTypes", url);
  Publish("/kelt/packages_types.json", "{\"v\":1}", "100\n");

  auto [first, err] = assets_.SyncAssetByType("assetsPkgTypes");
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(first, AssetDir(url) + "/packages_types.json");
  EXPECT_EQ(testing::ReadTestFile(first), "{\"v\":1}");
  // The stamp is stored as it was served, its newline included.
  EXPECT_EQ(testing::ReadTestFile(first + ".timestamp"), "100\n");
  EXPECT_EQ(server_.Count("/kelt/packages_types.json"), 1);

  // Unchanged stamp: only the stamp is asked for.
  auto [second, err2] = assets_.SyncAssetByType("assetsPkgTypes");
  ASSERT_TRUE(err2.ok()) << err2.Message();
  EXPECT_EQ(second, first);
  EXPECT_EQ(server_.Count("/kelt/packages_types.json"), 1);
  EXPECT_EQ(server_.Count("/kelt/packages_types.json.timestamp"), 2);

  // 101 is newer than the stored 100, so this sync fetches the body a second time, into the same
  // path.
  Publish("/kelt/packages_types.json", "{\"v\":2}", "101");
  auto [third, err3] = assets_.SyncAssetByType("assetsPkgTypes");
  ASSERT_TRUE(err3.ok()) << err3.Message();
  EXPECT_EQ(third, first);
  EXPECT_EQ(testing::ReadTestFile(first), "{\"v\":2}");
  EXPECT_EQ(testing::ReadTestFile(first + ".timestamp"), "101");
  EXPECT_EQ(server_.Count("/kelt/packages_types.json"), 2);
  // The lock file stays after a sync, and no temporary file may remain beside these three.
  EXPECT_EQ(Listing(AssetDir(url)),
            (std::vector<std::string>{"packages_types.json", "packages_types.json.lock",
                                      "packages_types.json.timestamp"}));

  std::string log = LogText();
  EXPECT_NE(log.find("  INFO  prepareAssetPath: url: " + url + " path: " + first + "\n"),
            std::string::npos)
      << log;
}

TEST_F(AssetsTest, ZipAssetIsUnpackedAndReplacedWhole) {
  const std::string url = server_.Url("/update_site/gui.zip");
  Publish("/update_site/gui.zip",
          MakeZip({{"gui/", ""}, {"gui/index.html", "v1"}, {"gui/js/app.js", "a"}}), "5");

  auto [folder, err] = ByUrl(url);
  ASSERT_TRUE(err.ok()) << err.Message();
  // For an archive the result is the folder unpacked from it, not the path of the zip file.
  EXPECT_EQ(folder, AssetDir(url) + "/gui");
  EXPECT_EQ(Listing(folder), (std::vector<std::string>{"index.html", "js", "js/app.js"}));
  EXPECT_EQ(testing::ReadTestFile(folder + "/index.html"), "v1");

  // Current: the folder is returned as it is, even after a local change.
  testing::WriteTestFile(folder + "/mine.txt", "x");
  auto [again, err2] = ByUrl(url);
  ASSERT_TRUE(err2.ok()) << err2.Message();
  EXPECT_EQ(again, folder);
  // The extra file would have gone if the archive had been unpacked again.
  EXPECT_TRUE(fsys::exists(folder + "/mine.txt"));
  EXPECT_EQ(server_.Count("/update_site/gui.zip"), 1);

  // Stale: the new content replaces the old folder entirely.
  Publish("/update_site/gui.zip", MakeZip({{"gui/new.html", "v2"}}), "6");
  auto [fresh, err3] = ByUrl(url);
  ASSERT_TRUE(err3.ok()) << err3.Message();
  EXPECT_EQ(fresh, folder);
  EXPECT_EQ(Listing(folder), (std::vector<std::string>{"new.html"}));
  EXPECT_EQ(Listing(AssetDir(url)),
            (std::vector<std::string>{"gui", "gui.zip", "gui.zip.lock", "gui.zip.timestamp",
                                      "gui/new.html"}));

  // A current archive whose folder has gone is fetched and unpacked again.
  fsys::remove_all(folder);
  auto [back, err4] = ByUrl(url);
  ASSERT_TRUE(err4.ok()) << err4.Message();
  EXPECT_EQ(Listing(back), (std::vector<std::string>{"new.html"}));
  // Three downloads for four syncs: the first one, the stale one and the one with the missing
  // folder. The second sync found its copy current.
  EXPECT_EQ(server_.Count("/update_site/gui.zip"), 3);
}

// Breaks an update in three ways, each on an asset that already has a good copy with stamp 100.
// File and stamp must stay a pair: if 200 were stored beside the old body, the next sync would
// take the old body for current and never repair it.
TEST_F(AssetsTest, FailedUpdateKeepsCurrentCopy) {
  const std::string good_zip = MakeZip({{"pack/a.txt", "old"}});
  struct Case {
    const char* name;
    bool zip;
    // Replaces the answer for the asset itself but not for its stamp, so the sync still learns of
    // an update and gets as far as the download.
    std::function<void(testing::FixtureServer&, const std::string& path)> break_route;
  } cases[] = {
      {"server error", false,
       [](testing::FixtureServer& s, const std::string& p) { s.ServeStatus(p, 500, "no"); }},
      {"connection dropped half-way", false,
       [](testing::FixtureServer& s, const std::string& p) {
         testing::Route r;
         r.body = std::string(200000, 'n');
         // The connection closes after 100000 of the 200000 bytes, so part of the new body has
         // already arrived when the download fails.
         r.drop_after = 100000;
         s.Set(p, r);
       }},
      {"corrupt zip", true,
       [](testing::FixtureServer& s, const std::string& p) {
         s.Serve(p, "PK\x03\x04 not really a zip", "application/zip");
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A path of its own gives each case its own asset folder: /fail1/a.json, /fail2/a.json and
    // /fail3/pack.zip.
    const std::string path = "/fail" + std::to_string(++n) + (c.zip ? "/pack.zip" : "/a.json");
    const std::string url = server_.Url(path);
    const std::string old_body = c.zip ? good_zip : "old";
    Publish(path, old_body, "100\n");
    auto [first, err] = ByUrl(url);
    ASSERT_TRUE(err.ok()) << err.Message();
    // Taken after the good sync. Comparing the whole listing with it later also catches partial
    // downloads and staging folders that were not removed.
    const std::vector<std::string> before = Listing(AssetDir(url));

    server_.Serve(path + ".timestamp", "200", "text/plain");
    c.break_route(server_, path);
    auto [p, ferr] = ByUrl(url);
    ASSERT_FALSE(ferr.ok());
    // A corrupt archive arrives in full and fails only when it is unpacked, so the folder is still
    // returned with the error. A failed download returns no path.
    if (c.zip) {
      EXPECT_EQ(p, first) << "a failed unpack still names the folder";
    } else {
      EXPECT_EQ(p, "");
      // rfind with position 0 matches only at the start, so the message must begin with this text;
      // what follows depends on the kind of failure.
      EXPECT_EQ(ferr.Message().rfind("error downloading asset " + url + ": ", 0), 0u)
          << ferr.Message();
    }
    EXPECT_EQ(Listing(AssetDir(url)), before) << "nothing left behind";
    EXPECT_EQ(testing::ReadTestFile(AssetFile(url)), old_body);
    EXPECT_EQ(testing::ReadTestFile(AssetFile(url) + ".timestamp"), "100\n");
    if (c.zip) {
      EXPECT_EQ(testing::ReadTestFile(first + "/a.txt"), "old");
    }

    // Once the publisher is fixed, the next sync brings the new copy.
    const std::string new_body = c.zip ? MakeZip({{"pack/b.txt", "new"}}) : "new";
    // Only the body is mended, as the stamp served is still 200. The sync fetches again because
    // the failed one left 100 on the disk.
    server_.Serve(path, new_body, "application/octet-stream");
    auto [fixed, err3] = ByUrl(url);
    ASSERT_TRUE(err3.ok()) << err3.Message();
    EXPECT_EQ(testing::ReadTestFile(AssetFile(url)), new_body);
    EXPECT_EQ(testing::ReadTestFile(AssetFile(url) + ".timestamp"), "200");
  }
}

// The real file system, except that renames from a path and removals of a path ending in one
// of the given suffixes fail, as a full or read-only disk would make them.
class RefusingSystem : public util::System {
 public:
  // Both lists start empty and then refuse nothing, so the object behaves like the real file
  // system until a test fills them.
  std::vector<std::string> renamesFrom, removals;
  // Only the source is compared: with /pack.old in the list, moving pack to pack.old works and
  // moving it back is refused.
  Error OSRename(const std::string& from, const std::string& to) override {
    if (Matches(renamesFrom, from)) return Error::New("rename refused: " + from);
    return System::OSRename(from, to);
  }
  // Refuses before anything is deleted, so the whole tree at path is still there afterwards.
  Error OSRemoveAll(const std::string& path) override {
    if (Matches(removals, path)) return Error::New("removal refused: " + path);
    return System::OSRemoveAll(path);
  }

 private:
  // Matching at the end spares the tests the full path and keeps the refusal narrow: /pack.unpack
  // does not match a path that ends in /pack.unpack/pack.
  static bool Matches(const std::vector<std::string>& suffixes, const std::string& path) {
    return std::any_of(suffixes.begin(), suffixes.end(),
                       [&](const std::string& s) { return path.ends_with(s); });
  }
};

// A swap of an unpacked copy that the file system refuses half-way fails the sync and says
// what it left; once the disk behaves, the next sync brings the new copy whole.
TEST_F(AssetsTest, RefusedSwapStepsFailTheSync) {
  // The test keeps a pointer to the object it hands to assets_, so it can switch refusals on and
  // off between syncs.
  auto fs = std::make_shared<RefusingSystem>();
  assets_.system = fs;
  // In the first row the old pack has been moved to pack.old when the rename of the new copy is
  // refused, and the way back is refused too, so only pack.old is left. In the second row the sync
  // stops before the swap and pack still holds a.txt. In the third the new pack is already in
  // place with b.txt when the removal of remotes fails, and the sync fails all the same.
  struct Case {
    const char* name;
    std::vector<std::string> renamesFrom, removals;
    bool leftover;                   // a killed sync left its staging folder
    std::string error;               // a part of the message; "$d": the folder of the asset
    std::vector<std::string> after;  // the asset folder after the failed sync
  } cases[] = {
      {"the old copy cannot be put back",
       {"/pack.unpack/pack", "/pack.old"},
       {},
       false,
       "error putting back $d/pack: rename refused: $d/pack.old",
       {"pack.old", "pack.old/a.txt", "pack.zip", "pack.zip.lock", "pack.zip.timestamp", "remotes",
        "remotes/r.json"}},
      {"a killed sync's staging folder cannot be cleared",
       {},
       {"/pack.unpack"},
       true,
       "error clearing an earlier unpack: removal refused: $d/pack.unpack",
       {"pack", "pack.unpack", "pack.unpack/pack", "pack.unpack/pack/stale.txt", "pack.zip",
        "pack.zip.lock", "pack.zip.timestamp", "pack/a.txt", "remotes", "remotes/r.json"}},
      {"the old remote files cannot be dropped",
       {},
       {"/remotes"},
       false,
       "error removing the old remote files: removal refused: $d/remotes",
       {"pack", "pack.zip", "pack.zip.lock", "pack.zip.timestamp", "pack/b.txt", "remotes",
        "remotes/r.json"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/swap" + std::to_string(++n) + "/pack.zip";
    const std::string url = server_.Url(path);
    const std::string dir = AssetDir(url);
    // The old archive holds remotes beside pack and the new one does not, so a complete update
    // must remove remotes as well as replace pack.
    Publish(path, MakeZip({{"pack/a.txt", "old"}, {"remotes/r.json", "r"}}), "100");
    ASSERT_TRUE(ByUrl(url).second.ok());
    if (c.leftover)
      testing::WriteTestFile(dir + "/pack.unpack/pack/stale.txt", "left by a killed sync");

    Publish(path, MakeZip({{"pack/b.txt", "new"}}), "200");
    fs->renamesFrom = c.renamesFrom;
    fs->removals = c.removals;
    auto [p, err] = ByUrl(url);
    std::string want = c.error;
    // A message can contain the placeholder more than once, as the first row does. The loop ends
    // because the inserted folder path does not contain it.
    for (size_t at; (at = want.find("$d")) != std::string::npos;) want.replace(at, 2, dir);
    EXPECT_NE(err.Message().find(want), std::string::npos) << err.Message();
    EXPECT_EQ(Listing(dir), c.after);
    EXPECT_EQ(testing::ReadTestFile(AssetFile(url) + ".timestamp"), "100")
        << "the copy is not taken for current";

    // With the refusals gone, the stored 100 against the published 200 starts the update over. It
    // must also clear whatever the failed sync left, be it pack.old, pack.unpack or remotes.
    fs->renamesFrom.clear();
    fs->removals.clear();
    auto [fixed, ferr] = ByUrl(url);
    ASSERT_TRUE(ferr.ok()) << ferr.Message();
    EXPECT_EQ(Listing(dir), (std::vector<std::string>{"pack", "pack.zip", "pack.zip.lock",
                                                      "pack.zip.timestamp", "pack/b.txt"}));
  }
}

TEST_F(AssetsTest, SignedDownloadAddressKeepsOneCopyAndStaysOutOfMessages) {
  const std::string asset = server_.Url("/r/manifest.json");
  const std::string signed_url = asset + "?sig=secret1";
  const std::string stamp = asset + ".timestamp?sig=secret2";
  // Only the stamp is served at first, so the sync fails at the download and its message can be
  // checked.
  server_.Serve("/r/manifest.json.timestamp", "7", "text/plain");

  auto [p, err] = ByUrl(asset, signed_url, stamp);
  ASSERT_FALSE(err.ok());
  // The message has to name the plain asset URL, since the signed address carries the signature in
  // its query.
  EXPECT_EQ(err.Message().rfind("error downloading asset " + asset + ": ", 0), 0u) << err.Message();

  server_.Serve("/r/manifest.json", "m", "application/json");
  auto [p2, err2] = ByUrl(asset, signed_url, stamp);
  ASSERT_TRUE(err2.ok()) << err2.Message();
  // Signed again for the next call: the same copy, found current.
  auto [p3, err3] = ByUrl(asset, asset + "?sig=other", asset + ".timestamp?sig=other");
  ASSERT_TRUE(err3.ok()) << err3.Message();
  EXPECT_EQ(p3, p2);
  EXPECT_EQ(p2, AssetDir(asset) + "/manifest.json");
  // One request for the failed download and one for the good one. The third sync came with new
  // signatures and needed none, because the copy is filed under the unsigned asset URL.
  EXPECT_EQ(server_.Count("/r/manifest.json"), 2);

  // A stamp that is not a number fails the sync even though a good copy exists, and this message
  // too must show the stamp address without its query.
  server_.ServeStatus("/r/manifest.json.timestamp", 200, "oops");
  auto [p4, err4] = ByUrl(asset, signed_url, stamp);
  EXPECT_EQ(
      err4.Message(),
      "error parsing timestamp " + asset +
          ".timestamp, line: oops, error: strconv.ParseInt: parsing \"oops\": invalid syntax");
  // Both signatures contain this word, so one search of the log covers the download address and
  // the stamp address.
  EXPECT_EQ(LogText().find("secret"), std::string::npos);
}

// Plain http is allowed as it is for package-site metadata, with a warning in the log.
TEST_F(AssetsTest, PlainHttpAssetIsReadWithAWarning) {
  testing::FixtureServer plain(testing::FixtureServer::Scheme::kHttp);
  plain.Serve("/a.json", "{}", "application/json");
  plain.Serve("/a.json.timestamp", "7", "text/plain");
  const std::string url = plain.Url("/a.json");
  // The second round finds the copy current, which makes one request for the body and two for the
  // stamp.
  for (int round = 0; round < 2; ++round) {
    auto [p, err] = ByUrl(url);
    ASSERT_TRUE(err.ok()) << err.Message();
    EXPECT_EQ(testing::ReadTestFile(p), "{}");
  }
  EXPECT_EQ(plain.Count("/a.json"), 1);
  EXPECT_EQ(plain.Count("/a.json.timestamp"), 2);
  EXPECT_NE(LogText().find("  INFO  warning: asset " + url + " is read over plain http\n"),
            std::string::npos);
}

// Stamps are compared as numbers, and a download needs a remote one that is greater than the local
// one. The two sides are trimmed differently: the remote loses its newline but keeps a carriage
// return, which makes it invalid, while the local one loses the blanks around it. A missing asset,
// a missing stamp file or a negative local stamp leads to a download even when both numbers are
// equal. A stamp that cannot be read stops the sync instead of forcing a download.
TEST_F(AssetsTest, TimestampRules) {
  struct Case {
    const char* name;
    std::optional<std::string> local;  // the stamp file before the sync; none: removed
    bool asset_present;
    std::string remote;
    bool downloads;
    std::string error;        // "$f": the stamp file, "$u": the stamp URL
    std::string stamp_after;  // "" : as it was
  } cases[] = {
      {"equal, newline removed", "123", true, "123\n", false, "", ""},
      {"local newer", "124", true, "123", false, "", ""},
      {"remote newer", "123", true, "124\n", true, "", "124"},
      {"carriage return", "123", true, "123\r\n", false,
       "error parsing timestamp $u, line: 123\r, error: strconv.ParseInt: parsing \"123\\r\": "
       "invalid syntax",
       ""},
      {"local unreadable as a number", " abc \n", true, "1", false,
       "error parsing timestamp $f, line: abc, error: strconv.ParseInt: parsing \"abc\": invalid "
       "syntax",
       ""},
      {"local out of range", "99999999999999999999", true, "1", false,
       "error parsing timestamp $f, line: 99999999999999999999, error: strconv.ParseInt: parsing "
       "\"99999999999999999999\": value out of range",
       ""},
      {"local negative counts as absent", "-5", true, "-5", true, "", "-5"},
      {"stamp without asset", "123", false, "123", true, "", "123"},
      {"asset without stamp", std::nullopt, true, "9\n", true, "", "9\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/ts" + std::to_string(++n) + "/a.txt";
    const std::string url = server_.Url(path);
    // A first sync at stamp 1 lays out the folder as a real sync does; the lines below then change
    // it into the state that the row describes.
    Publish(path, "body", "1");
    ASSERT_TRUE(ByUrl(url).second.ok());
    const std::string file = AssetFile(url), stamp = file + ".timestamp";
    if (c.local) {
      testing::WriteTestFile(stamp, *c.local);
    } else {
      fsys::remove(stamp);
    }
    if (!c.asset_present) fsys::remove(file);
    server_.Serve(path + ".timestamp", c.remote, "text/plain");
    server_.Serve(path, "new body", "text/plain");

    auto [p, err] = ByUrl(url);
    std::string want = c.error;
    // Each placeholder occurs at most once in a message, so a single replacement is enough.
    if (auto at = want.find("$f"); at != std::string::npos) want.replace(at, 2, stamp);
    if (auto at = want.find("$u"); at != std::string::npos) want.replace(at, 2, url + ".timestamp");
    EXPECT_EQ(err.Message(), want);
    // A sync that fails returns no path, even where a copy from the first sync is still on the
    // disk.
    EXPECT_EQ(p, want.empty() ? file : "");
    // The first sync accounts for one request, so 2 means that this sync downloaded the asset and
    // 1 that it did not.
    EXPECT_EQ(server_.Count(path), c.downloads ? 2 : 1);
    std::string stamp_now = fsys::exists(stamp) ? testing::ReadTestFile(stamp) : "<none>";
    // A download stores the remote stamp as served, so the 9 keeps its newline. Without one the
    // file must be exactly what the row put there, even if it is unreadable as a number.
    EXPECT_EQ(stamp_now, c.stamp_after.empty() ? c.local.value_or("<none>") : c.stamp_after);
  }
}

TEST_F(AssetsTest, LocalFilesAreUsedInPlace) {
  const std::string dir = testing::MakeTempDir("local");
  testing::WriteTestFile(dir + "/types.json", "{}");
  testing::WriteTestFile(dir + "/bundle.zip", MakeZip({{"web/", ""}, {"web/i.html", "i"}}));
  // A pipe is neither a folder nor a regular file. mkfifo applies the umask to its mode, so the
  // chmod after it makes the bits exactly 0644, which the expected message spells as prw-r--r--.
  ASSERT_EQ(::mkfifo((dir + "/pipe").c_str(), 0644), 0);
  ::chmod((dir + "/pipe").c_str(), 0644);

  // An archive is unpacked beside itself and the result is the folder it contains: bundle.zip
  // holds web/, so the path ends in web and not in bundle.
  struct Case {
    std::string value;
    std::string path;   // expected result
    std::string error;  // expected error
  } cases[] = {
      {"file://" + dir + "/types.json", dir + "/types.json", ""},
      {dir + "/types.json", dir + "/types.json", ""},
      {dir + "/bundle.zip", dir + "/web", ""},
      {"file://" + dir, "", dir + " error: path cannot be folder"},
      {dir + "/pipe", "", dir + "/pipe error: wrong file mode - prw-r--r--"},
      {dir + "/none.json", "", "stat " + dir + "/none.json: no such file or directory"},
      {"relative/x.json", "",
       "error parsing url relative/x.json: parse \"relative/x.json\": invalid URI for request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Configure("assetsSettings", c.value);
    auto [p, err] = assets_.SyncAssetByType("assetsSettings");
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_EQ(p, c.path);
  }
  EXPECT_EQ(testing::ReadTestFile(dir + "/web/i.html"), "i");
  EXPECT_EQ(assets_.SyncAssetByType("noSuchKey").second.Message(),
            "error GetConfigVal noSuchKey: param not found: noSuchKey");

  // By URL: a download address of the scheme "file" is read in place, any other scheme
  // that is not http(s) makes the asset URL itself the local path.
  auto [p1, e1] = ByUrl("https://h.example/types.json", "file://" + dir + "/types.json");
  EXPECT_TRUE(e1.ok()) << e1.Message();
  EXPECT_EQ(p1, dir + "/types.json");
  auto [p2, e2] = ByUrl(dir + "/types.json", "ftp://h.example/types.json");
  EXPECT_TRUE(e2.ok()) << e2.Message();
  EXPECT_EQ(p2, dir + "/types.json");
  // No local case may create the asset store, as such files are read where they are and not copied
  // into it.
  EXPECT_FALSE(fsys::exists(testing::TestHome() + "/.varnel/kelt/assets"));
}

TEST(AssetsNaming, FolderAndFileNames) {
  // The folder name is part of the layout on the disk: if it changed for the same URL, copies
  // already stored would no longer be found.
  EXPECT_EQ(AssetFolderName("https://updates.varnel.com/trovia/v6/updates/update_site/gui.zip"),
            "2f8040bb6e47ab04");
  // The name is the last path segment without query and fragment. An address without a usable
  // segment gives asset, and so do the segments . and .., which would otherwise point at a folder.
  // Percent escapes are not decoded, so a%2F..%2Fb.json stays one name. A long name is cut to 50
  // characters, which can cost it its extension, as in the last row.
  struct Case {
    const char* url;
    const char* name;
  } cases[] = {
      {"https://h/a/manifest.zip", "manifest.zip"},
      {"https://h/a/manifest.zip?sig=1&x=2#frag", "manifest.zip"},
      {"https://h/a/b/", "b"},
      {"https://h/x:y|z*.json", "x_y_z_.json"},
      {"https://h/", "asset"},
      {"https://h", "asset"},
      {"https://h/a/..", "asset"},
      {"https://h/a/.", "asset"},
      {"https://h/a%2F..%2Fb.json", "a%2F..%2Fb.json"},
      {"https://h/0123456789012345678901234567890123456789012345678901234567890.json",
       "01234567890123456789012345678901234567890123456789"},
  };
  for (const Case& c : cases) EXPECT_EQ(AssetFileName(c.url), c.name) << c.url;
  // Each special character becomes one underscore and neighbours are not merged: the three
  // characters between a and b give three.
  EXPECT_EQ(sanitizeFilename("<a>:\"b\"/c\\d|e?f*"), "_a___b__c_d_e_f_");
}

TEST_F(AssetsTest, KilledDownloadLeavesPreviousCopy) {
  const std::string path = "/killed/data.json";
  const std::string url = server_.Url(path);
  Publish(path, "old", "100\n");
  ASSERT_TRUE(ByUrl(url).second.ok());

  server_.Serve(path + ".timestamp", "200", "text/plain");
  auto gate = std::make_shared<Gate>();
  ServeGated(server_, path, std::string(100000, 'n'), gate);
  std::shared_ptr<proc::PipeReader> out;
  auto child = StartChild(url, &out);
  // The result is kept and asserted further down. If the test ended here, the child would go on
  // running and its response would stay held at the gate.
  bool half = gate->HalfSent(1);
  ASSERT_TRUE(child->Signal(SIGKILL).ok());
  // Returns when the child's end of the pipe has closed.
  out->ReadAll();
  EXPECT_EQ(child->Wait().Message(), "signal: killed");
  // The gate stays open from here on, so the sync that this process runs below is not held.
  gate->Open();
  ASSERT_TRUE(half);

  // The child died with half of the new body received, and none of it may show: the old body and
  // stamp 100 are still a matching pair.
  EXPECT_EQ(testing::ReadTestFile(AssetFile(url)), "old");
  EXPECT_EQ(testing::ReadTestFile(AssetFile(url) + ".timestamp"), "100\n");

  // The killed process's lock died with it; the next sync completes.
  auto [p, err] = ByUrl(url);
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(testing::ReadTestFile(p), std::string(100000, 'n'));
  EXPECT_EQ(testing::ReadTestFile(p + ".timestamp"), "200");
}

TEST_F(AssetsTest, TwoProcessesSyncOneAssetUnderItsLock) {
  const std::string path = "/shared/manifest.zip";
  const std::string url = server_.Url(path);
  server_.Serve(path + ".timestamp", "42", "text/plain");
  auto gate = std::make_shared<Gate>();
  ServeGated(server_, path, MakeZip({{"manifest/m.json", std::string(50000, 'm')}}), gate);

  std::shared_ptr<proc::PipeReader> out_a, out_b;
  auto a = StartChild(url, &out_a);
  // The first child must be downloading, and so hold the lock, before the second one starts;
  // otherwise either of them could come first.
  bool a_downloading = gate->HalfSent(1);
  auto b = StartChild(url, &out_b);
  // Seeing the second child blocked proves that the two overlap. After a fixed pause it might
  // start only when the first had finished, and the test would pass without any lock.
  bool b_waits = WaitFor([&] { return BlockedOnFlock(b->Pid()); });
  // Opened before the assertions, so that a failed one does not leave both children waiting.
  gate->Open();
  ASSERT_TRUE(a_downloading);
  ASSERT_TRUE(b_waits) << "the second process must wait for the first one's lock";

  auto [text_a, ea] = out_a->ReadAll();
  auto [text_b, eb] = out_b->ReadAll();
  EXPECT_TRUE(a->Wait().ok()) << text_a;
  EXPECT_TRUE(b->Wait().ok()) << text_b;
  const std::string want = "PATH:" + AssetDir(url) + "/manifest\n";
  // A search and not a comparison, because the test framework in the child prints its own lines to
  // the same output.
  EXPECT_NE(text_a.find(want), std::string::npos) << text_a;
  EXPECT_NE(text_b.find(want), std::string::npos) << text_b;
  EXPECT_EQ(server_.Count(path), 1) << "the second process finds the copy current";
  EXPECT_EQ(server_.Count(path + ".timestamp"), 2);
  EXPECT_EQ(testing::ReadTestFile(AssetDir(url) + "/manifest/m.json"), std::string(50000, 'm'));
}

// The second process of the tests above; does nothing when run on its own.
TEST(AssetsChild, Sync) {
  const char* url = std::getenv("KELT_ASSETS_CHILD_URL");
  const char* home = std::getenv("KELT_ASSETS_CHILD_HOME");
  if (url == nullptr || home == nullptr) GTEST_SKIP() << "run by the multi-process tests";
  ::setenv("HOME", home, 1);
  // The reset comes after the change of HOME, so that config state from the earlier home is not
  // used for the sync.
  util::internal::ResetConfigStateForTest();
  logger::SetGlobalLogger(nullptr);
  Assets assets;
  auto [p, err] = assets.SyncAssetByURL(url, "", "");
  // The parent looks for the line with PATH: and the folder; an error is printed instead so that
  // it shows up in the parent's failure text.
  std::printf("%s\n", err ? ("ERR:" + err.Message()).c_str() : ("PATH:" + p).c_str());
  // Output to a pipe is buffered in blocks, so the line is pushed out here and not left to the end
  // of the process.
  std::fflush(stdout);
  // A failed expectation gives the process a non-zero exit status, which the parent sees as an
  // error from Wait.
  EXPECT_TRUE(err.ok()) << err.Message();
}

}  // namespace
}  // namespace kelt::kelt_libs::assets
