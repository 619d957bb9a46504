#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "base/path.h"
#include "support/fixture_server.h"
#include "support/test_env.h"
#include "unpack_fixture.h"
#include "vask/v_api/folders.h"
#include "vask/v_api/state.h"
#include "vask/v_go/cache.h"
#include "vask/v_go/install.h"
#include "vask/v_go/local_io.h"
#include "vask/v_go/uninstall.h"
#include "vask/v_http/download.h"
#include "vask/v_http/hash.h"
#include "vask/v_pkg/remote.h"

namespace kelt::vask::v_go {
namespace {

using kelt::testing::FixtureServer;
using kelt::testing::MakeTempDir;
using kelt::testing::ReadTestFile;
using kelt::testing::WriteTestFile;
using testing::Dir;
using testing::Exists;
using testing::File;
using testing::MakeZip;
using testing::Sha256Hex;
using testing::Tree;
using v_api::VaskPackage;
namespace fs = std::filesystem;

// A real HTTPS package server, the cache in the test's home, and the printed lines.
class VaskInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = ::umask(022);
    cache_ = MakeTempDir("cache");
    work_ = MakeTempDir("work");
    v_api::SetLineConsumer([this](const std::string& s) {
      std::lock_guard<std::mutex> l(mu_);
      lines_.push_back(s);
    });
    saved_sleep_ = v_http::grabRetrySleep;
    saved_interval_ = v_http::grabWatchInterval;
    v_http::grabRetrySleep = [](std::chrono::seconds) {};
    v_http::grabWatchInterval = [] { return std::chrono::milliseconds(1); };
  }
  void TearDown() override {
    v_api::SetLineConsumer(nullptr);
    v_http::grabRetrySleep = saved_sleep_;
    v_http::grabWatchInterval = saved_interval_;
    downloadFileFromUrlFn = v_http::GrabDownloadFileFromUrl;
    readRemoteInfoFn = v_pkg::ReadRemoteInfo;
    ::umask(old_umask_);
  }

  std::string Zip(const std::vector<testing::ZipItem>& items) {
    const std::string p = work_ + "/a" + std::to_string(++n_) + ".zip";
    MakeZip(p, items);
    return ReadTestFile(p);
  }
  // A tar archive made by the system's tar from files written below a fresh folder.
  std::string Tar(const std::string& flag, const std::map<std::string, std::string>& files) {
    const std::string src = work_ + "/src" + std::to_string(++n_);
    for (const auto& [name, data] : files) WriteTestFile(src + "/" + name, data);
    const std::string out = src + ".tar";
    const std::string cmd = "tar -c" + flag + "f '" + out + "' -C '" + src + "' .";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return ReadTestFile(out);
  }
  // A package whose archive the server offers at /pkgs/<file>.
  VaskPackage Package(const std::string& id, const std::string& version, const std::string& file,
                      const std::string& body, bool withHash = true) {
    kelt::testing::Route route;
    route.body = body;
    route.content_type = "application/octet-stream";
    route.ranges = ranges_;
    server_.Set("/pkgs/" + file, std::move(route));
    VaskPackage p;
    p.Id = id;
    p.Version = version;
    p.Url = server_.Url("/pkgs/" + file);
    if (withHash) p.Hash = "sha256-" + Sha256Hex(body);
    return p;
  }
  InstallResult Install(const VaskPackage& p, bool force = false) {
    v_api::DownloadOptions work = v_api::DefaultSecurityOptions();
    work.cancel = cancel_;
    return InstallPackage(cache_, p.Id, p.Version, force, {}, &work, nullptr,
                          nullptr, &p);
  }
  // The downloads of `path` the server answered: a zip's central directory asked for first
  // (a part with an end) is no download.
  int Downloads(const std::string& path) {
    int n = 0;
    for (const auto& r : server_.Requests(path)) {
      const std::string range = r.Header("Range");
      n += range.empty() || range.back() == '-';
    }
    return n;
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> l(mu_);
    return std::exchange(lines_, {});
  }
  bool Printed(const std::string& line) {
    auto all = Lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  std::vector<VaskLocalPackage> Recorded() {
    auto [info, err] = ReadLocalInfo(cache_);
    EXPECT_FALSE(err) << err.Message();
    return info.Packages;
  }

  FixtureServer server_;
  std::string cache_, work_;
  // The cancel flag of the operation the installs of a test belong to.
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
  int n_ = 0;
  bool ranges_ = false;  // the archives served from now on answer range requests
  mode_t old_umask_ = 0;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::function<void(std::chrono::seconds)> saved_sleep_;
  std::function<std::chrono::milliseconds()> saved_interval_;
};

// An install works in the cache folder it is given: the archive downloads there and the copy
// is recorded there, as one operation's own.
TEST_F(VaskInstall, AnInstallDownloadsIntoTheCacheItIsGiven) {
  VaskPackage p = Package("single", "1.0.0", "single.zip",
                          Zip({Dir("single/"), File("single/bin/run", "#!/bin/sh\n", 0755)}));
  p.ForceClean = true;
  v_api::DownloadOptions work = v_api::DefaultSecurityOptions();
  auto [rec, err] = InstallPackage(cache_, p.Id, p.Version, false, {}, &work, nullptr, nullptr, &p);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(rec->DownloadFile, cache_ + "/single.zip");
  EXPECT_TRUE(std::filesystem::exists(cache_ + "/single.zip"));
  EXPECT_TRUE(kelt::path::IsWithin(cache_, rec->InstallPath)) << rec->InstallPath;
  ASSERT_EQ(Recorded().size(), 1u);
}

TEST_F(VaskInstall, SideBySideZipIsRecordedOnceAndReplacedOnlyWhenForced) {
  VaskPackage p = Package("tool", "1.0.0", "tool-1.0.0.zip",
                          Zip({Dir("tool-1.0/"), File("tool-1.0/bin/run", "#!/bin/sh\n", 0755),
                               File("tool-1.0/readme.txt", "hi")}));
  p.Name = "Tool";
  p.Tags = {"t1"};
  p.ReleaseNotesUrl = "https://notes";
  auto [rec, err] = Install(p);
  ASSERT_FALSE(err) << err.Message();
  const std::string vdir = cache_ + "/tool-v1.0.0";
  EXPECT_EQ(rec->InstallPath, vdir + "/tool-1.0");
  EXPECT_EQ(rec->DownloadFile, cache_ + "/tool-v1.0.0.zip");
  EXPECT_EQ(Tree(vdir), (std::set<std::string>{"apack-link.json", "tool-1.0/", "tool-1.0/bin/",
                                               "tool-1.0/bin/run", "tool-1.0/readme.txt"}));
  EXPECT_EQ(testing::ModeOf(vdir + "/tool-1.0/bin/run"), 0755);
  EXPECT_EQ(ReadTestFile(vdir + "/apack-link.json"),
            R"({"version":"2","link":[{"type":"search"}]})");
  EXPECT_EQ(ReadTestFile(cache_ + "/local.json"),
            "{\n  \"distro\": null,\n  \"featureLevel\": 3,\n  \"metaFile\": \"" + cache_ +
                "/local.json\",\n  \"packages\": [\n    {\n      \"id\": \"tool\",\n"
                "      \"name\": \"Tool\",\n      \"downloadFile\": \"" +
                cache_ + "/tool-v1.0.0.zip\",\n      \"installPath\": \"" + vdir +
                "/tool-1.0\",\n      \"version\": \"1.0.0\",\n      \"tags\": [\n"
                "        \"t1\"\n      ]\n    }\n  ]\n}");
  auto lines = Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& s) {
    return s.rfind("Package tool downloaded in ", 0) == 0 && s.back() == '\n';
  }));

  // Installed: no request, the first record comes back.
  std::tie(rec, err) = Install(p);
  ASSERT_FALSE(err);
  EXPECT_EQ(rec->InstallPath, vdir + "/tool-1.0");
  EXPECT_TRUE(Printed("Package tool, version already installed: 1.0.0; " + vdir + "/tool-1.0\n"));
  EXPECT_EQ(Downloads("/pkgs/tool-1.0.0.zip"), 1);

  // Forced: downloaded again, the content folder replaced, the stored record brought up to
  // date (one record still).
  WriteTestFile(vdir + "/tool-1.0/stray", "");
  p.Name = "Tool 2";
  p.Tags = {"t2"};
  std::tie(rec, err) = Install(p, true);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Downloads("/pkgs/tool-1.0.0.zip"), 2);
  EXPECT_FALSE(Exists(vdir + "/tool-1.0/stray"));
  EXPECT_TRUE(Exists(vdir + "/tool-1.0/readme.txt"));
  auto recs = Recorded();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Name, "Tool 2");
  EXPECT_EQ(recs[0].Tags, std::vector<std::string>{"t2"});

  // Uninstall takes the version folder and the archive, and the record.
  ASSERT_FALSE(UninstallPackage(cache_, "tool", "", false, true).second);
  EXPECT_EQ(Tree(cache_), (std::set<std::string>{"local.json", "local.lock"}));
}

// Every version of a package with a fixed folder is unpacked into that one folder: a newer
// version takes the older one's place, files and record; one that fails or is cancelled
// leaves the older one whole and recorded; the installed version itself is never unpacked
// again.
TEST_F(VaskInstall, ANewVersionInAFixedFolderTakesTheOldOnesPlace) {
  VaskPackage keep = Package("keep", "1.0.0", "keep.zip", Zip({Dir("keep/"), File("keep/a", "x")}));
  ASSERT_FALSE(Install(keep).second);
  bool cancelAtUnpack = false;
  v_api::SetLineConsumer([&](const std::string& line) {
    if (cancelAtUnpack && line.rfind("Unpacking ", 0) == 0) *cancel_ = true;
  });
  for (const std::string kind : {"zip", "tgz"}) {
    SCOPED_TRACE(kind);
    const std::string id = "kit" + kind, folder = cache_ + "/" + id;
    // Version `v` holds v.txt and a file only it has.
    auto version = [&](const std::string& v, const std::string& file) {
      const std::string body =
          kind == "zip" ? Zip({Dir(id + "/"), File(id + "/v.txt", v), File(id + "/only-" + v, v)})
                        : Tar("z", {{id + "/v.txt", v}, {id + "/only-" + v, v}});
      VaskPackage p = Package(id, v, file, body);
      p.Dir = id;
      return p;
    };
    auto kitRecords = [&] {
      std::vector<std::string> out;
      for (const auto& r : Recorded())
        if (r.Id == id) out.push_back(r.Version + " " + r.InstallPath);
      return out;
    };
    // A folder that no record names is no installed copy: the first version takes it too.
    WriteTestFile(folder + "/left-behind", "");
    auto [rec, err] = Install(version("1.0.0", id + "-1.0.0." + kind));
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(rec->InstallPath, folder);
    EXPECT_EQ(Tree(folder), (std::set<std::string>{"v.txt", "only-1.0.0"}));
    const std::string oldArchive = cache_ + "/" + id + "-v1.0.0." + kind;
    ASSERT_TRUE(Exists(oldArchive));

    // The installed version again: nothing is fetched or unpacked.
    WriteTestFile(folder + "/mine", "");
    ASSERT_FALSE(Install(version("1.0.0", id + "-1.0.0." + kind)).second);
    EXPECT_TRUE(Exists(folder + "/mine"));
    EXPECT_EQ(Downloads("/pkgs/" + id + "-1.0.0." + kind), 1);
    const std::string before = ReadTestFile(cache_ + "/local.json");
    const std::set<std::string> tree = Tree(cache_);

    struct Failure {
      std::string what;
      std::function<void(VaskPackage&)> arrange;
      bool fails;  // false: cancelled, no record and no error
    } failures[] = {
        {"wrong digest", [](VaskPackage& p) { p.Hash = "sha256-" + std::string(64, '0'); }, true},
        {"damaged archive",
         [&](VaskPackage& p) {
           p = Package(id, "1.1.0", "damaged-" + id + "." + kind, "not an archive at all");
           p.Dir = id;
         },
         true},
        {"cancelled while unpacking", [&](VaskPackage&) { cancelAtUnpack = true; }, false},
    };
    for (const auto& f : failures) {
      SCOPED_TRACE(f.what);
      VaskPackage p = version("1.1.0", id + "-1.1.0." + kind);
      f.arrange(p);
      std::tie(rec, err) = Install(p);
      EXPECT_FALSE(rec);
      EXPECT_EQ(bool(err), f.fails) << err.Message();
      cancelAtUnpack = *cancel_ = false;
      EXPECT_EQ(ReadTestFile(folder + "/v.txt"), "1.0.0");
      EXPECT_EQ(ReadTestFile(cache_ + "/local.json"), before);
      // A cancelled install keeps the archive it fetched, for the next try.
      std::set<std::string> now = Tree(cache_);
      now.erase(id + "-v1.1.0." + kind);
      EXPECT_EQ(now, tree);
    }

    // The newer version: its files alone in the folder, its record alone for it, and the old
    // version's archive, which no record uses any longer, gone.
    std::tie(rec, err) = Install(version("1.1.0", id + "-1.1.0." + kind));
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(rec->InstallPath, folder);
    EXPECT_EQ(ReadTestFile(folder + "/v.txt"), "1.1.0");
    EXPECT_EQ(Tree(folder), (std::set<std::string>{"v.txt", "only-1.1.0"}));
    EXPECT_EQ(kitRecords(), std::vector<std::string>{"1.1.0 " + folder});
    EXPECT_FALSE(Exists(oldArchive));
    EXPECT_TRUE(Exists(cache_ + "/keep-v1.0.0/keep/a"));

    // Uninstalled, nothing of it is left.
    ASSERT_FALSE(UninstallPackage(cache_, id, "", false, true).second);
    EXPECT_FALSE(Exists(folder));
    EXPECT_TRUE(kitRecords().empty());
  }
  EXPECT_EQ(Recorded().size(), 1u);
}

// A fixed folder that another package lives in is never replaced whole: the new version is
// unpacked over the old one's files, and the other package stays with its record.
TEST_F(VaskInstall, AFixedFolderHoldingAnotherPackageIsUnpackedOver) {
  auto kit = [&](const std::string& v) {
    VaskPackage p = Package("kit", v, "kit-" + v + ".zip", Zip({File("kit/v.txt", v)}));
    p.Dir = "kit";
    return p;
  };
  ASSERT_FALSE(Install(kit("1.0.0")).second);
  VaskPackage plug = Package("plug", "1.0.0", "plug.zip", Zip({File("kit/plug/p.txt", "plug")}));
  plug.Dir = "kit/plug";
  ASSERT_FALSE(Install(plug).second);

  auto [rec, err] = Install(kit("1.1.0"));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadTestFile(cache_ + "/kit/v.txt"), "1.1.0");
  EXPECT_EQ(ReadTestFile(cache_ + "/kit/plug/p.txt"), "plug");
  std::vector<std::string> recs;
  for (const auto& r : Recorded()) recs.push_back(r.Id + " " + r.Version + " " + r.InstallPath);
  EXPECT_EQ(recs, (std::vector<std::string>{"plug 1.0.0 " + cache_ + "/kit/plug",
                                            "kit 1.1.0 " + cache_ + "/kit"}));
}

TEST_F(VaskInstall, SingleVersionKeepsOneCopyAndReplacesItOnlyAfterADownload) {
  auto sdk = [&](const std::string& v, const std::string& top) {
    VaskPackage p =
        Package("sdk", v, "sdk-" + v + ".tar.gz", Tar("z", {{top + "/v.txt", v}}), true);
    p.ForceClean = true;
    return p;
  };
  auto [rec, err] = Install(sdk("1.0.0", "sdk"));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(rec->InstallPath, cache_ + "/sdk");  // the top folder is the id: unpacked in the cache
  EXPECT_TRUE(rec->ForceClean);
  EXPECT_EQ(ReadTestFile(cache_ + "/sdk/v.txt"), "1.0.0");

  struct Case {
    std::string version, line;
  } kept[] = {
      {"0.9.0", "Package sdk, newer version already installed: 1.0.0; " + cache_ + "/sdk\n"},
      {"1.0.0", "Package sdk, version already installed: 1.0.0; " + cache_ + "/sdk\n"},
  };
  for (const auto& c : kept) {
    VaskPackage p = sdk(c.version, "sdk");
    const int requests = server_.TotalCount();
    std::tie(rec, err) = Install(p);
    ASSERT_FALSE(err);
    EXPECT_EQ(rec->Version, "1.0.0");
    EXPECT_TRUE(Printed(c.line)) << c.version;
    EXPECT_EQ(server_.TotalCount(), requests);
  }

  // A newer version whose download fails leaves the installed copy as it was.
  VaskPackage broken = sdk("3.0.0", "sdk");
  server_.ServeStatus("/pkgs/sdk-3.0.0.tar.gz", 404, "gone");
  std::tie(rec, err) = Install(broken);
  ASSERT_TRUE(err);
  // The file that never came adds no removal failure.
  EXPECT_EQ(err.Message(), "archive installer: error downloading archive: URL " + broken.Url +
                               "; HTTP error: 404 - gone");
  EXPECT_TRUE(Exists(cache_ + "/sdk-1.0.0.tar.gz"));
  EXPECT_EQ(ReadTestFile(cache_ + "/sdk/v.txt"), "1.0.0");
  ASSERT_EQ(Recorded().size(), 1u);

  // A newer version replaces it: the old archive goes, the record is updated in place.
  std::tie(rec, err) = Install(sdk("2.0.0", "sdk"));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(Exists(cache_ + "/sdk-1.0.0.tar.gz"));
  EXPECT_EQ(ReadTestFile(cache_ + "/sdk/v.txt"), "2.0.0");
  auto recs = Recorded();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Version, "2.0.0");
  EXPECT_EQ(recs[0].DownloadFile, cache_ + "/sdk-2.0.0.tar.gz");
}

TEST_F(VaskInstall, SingleVersionFoldersFollowTheArchive) {
  struct Case {
    std::string id, version, dir;
    std::vector<testing::ZipItem> items;
    std::string installPath;  // below the cache
    std::string file;         // a file that must exist below the cache
  } cases[] = {
      // The top folder as the archive spells it, unpacked into the cache.
      {"kit", "1.0.0", "", {Dir("KIT/"), File("KIT/a", "x")}, "KIT", "KIT/a"},
      {"other", "1.0.0", "", {Dir("top/"), File("top/a", "x")}, "other/top", "other/top/a"},
      {"dot", "1.0.0", ".", {File("a", "x")}, "dot", "dot/a"},
      {"named",
       "1.0.0",
       "tools/named",
       {File("tools/named/a", "x")},
       "tools/named",
       "tools/named/a"},
      // Installed at 0.0.0: still recognised below.
      {"zero", "0.0.0", "", {Dir("zero/"), File("zero/a", "x")}, "zero", "zero/a"},
  };
  for (const auto& c : cases) {
    VaskPackage p = Package(c.id, c.version, c.id + ".zip", Zip(c.items));
    p.ForceClean = true;
    p.Dir = c.dir;
    auto [rec, err] = Install(p);
    ASSERT_FALSE(err) << c.id << ": " << err.Message();
    EXPECT_EQ(rec->InstallPath, cache_ + "/" + c.installPath) << c.id;
    EXPECT_TRUE(Exists(cache_ + "/" + c.file)) << c.id;
  }
  VaskPackage again = Package("zero", "0.0.0", "zero.zip", "never fetched");
  again.ForceClean = true;
  ASSERT_FALSE(Install(again).second);
  EXPECT_TRUE(Printed("Package zero, version already installed: 0.0.0; " + cache_ + "/zero\n"));
  EXPECT_EQ(Downloads("/pkgs/zero.zip"), 1);
  EXPECT_FALSE(Exists(cache_ + "/apack-link.json"));  // single-version installs write none
  EXPECT_EQ(Recorded().size(), 5u);
}

TEST_F(VaskInstall, CachedArchivesAreReusedOnlyWhenSound) {
  const std::string good = Zip({Dir("t/"), File("t/a", "new")});
  struct Case {
    std::string name;
    std::string cached;  // what already sits in the cache as the archive
    bool withHash;
    int requests;
    std::string line;  // expected among the printed lines ("" for none)
  } cases[] = {
      {"damaged zip", "not a zip", false, 1, ""},
      {"sound zip", good, false, 0, "File %s already exists, skipping downloading\n"},
      {"zip with another digest", Zip({Dir("t/"), File("t/a", "old")}), true, 1, ""},
      {"zip with its digest", good, true, 0, "File %s already exists, skipping downloading\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "p" + std::to_string(++n);
    VaskPackage p = Package(id, "1.0.0", id + ".zip", good, c.withHash);
    const std::string archive = cache_ + "/" + id + "-v1.0.0.zip";
    WriteTestFile(archive, c.cached);
    auto [rec, err] = Install(p);
    ASSERT_FALSE(err) << c.name << ": " << err.Message();
    EXPECT_EQ(Downloads("/pkgs/" + id + ".zip"), c.requests) << c.name;
    EXPECT_EQ(ReadTestFile(rec->InstallPath + "/a"), c.cached == good || c.requests ? "new" : "old")
        << c.name;
    if (!c.line.empty()) {
      std::string want = c.line;
      want.replace(want.find("%s"), 2, archive);
      EXPECT_TRUE(Printed(want)) << c.name;
    }
  }

  // A tar archive in the cache is reused without a look inside unless a digest is known.
  const std::string tgz = Tar("z", {{"t/a", "served"}});
  VaskPackage t = Package("tz", "1.0.0", "tz.tgz", tgz, false);
  WriteTestFile(cache_ + "/tz-v1.0.0.tgz", Tar("z", {{"tz/a", "cached"}}));
  auto [rec, err] = Install(t);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Downloads("/pkgs/tz.tgz"), 0);
  EXPECT_EQ(ReadTestFile(cache_ + "/tz-v1.0.0/tz/a"), "cached");
  t = Package("th", "1.0.0", "th.tgz", Tar("z", {{"th/a", "served"}}), true);
  WriteTestFile(cache_ + "/th-v1.0.0.tgz", Tar("z", {{"th/a", "cached"}}));
  std::tie(rec, err) = Install(t);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Downloads("/pkgs/th.tgz"), 1);
  EXPECT_EQ(ReadTestFile(cache_ + "/th-v1.0.0/th/a"), "served");
}

TEST_F(VaskInstall, ArchiveKindsWithoutUnpacking) {
  // No archive at all: an empty folder, side by side and single-version.
  VaskPackage none;
  none.Id = "meta";
  none.Version = "1.0.0";
  none.Url = "*";
  auto [rec, err] = Install(none);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(rec->InstallPath, cache_ + "/meta-v1.0.0");
  EXPECT_EQ(rec->DownloadFile, "");
  EXPECT_EQ(Tree(rec->InstallPath), std::set<std::string>{});
  none.ForceClean = true;
  std::tie(rec, err) = Install(none);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(rec->InstallPath, cache_ + "/meta");
  EXPECT_TRUE(fs::is_directory(cache_ + "/meta"));

  // "emz": the file itself, moved into its folder.
  VaskPackage emz = Package("doc", "2.0.0", "doc.emz", "emz bytes");
  std::tie(rec, err) = Install(emz);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(rec->InstallPath, cache_ + "/doc-v2.0.0/doc-v2.0.0.emz");
  EXPECT_EQ(rec->DownloadFile, rec->InstallPath);
  EXPECT_EQ(ReadTestFile(rec->InstallPath), "emz bytes");
  EXPECT_FALSE(Exists(cache_ + "/doc-v2.0.0.emz"));
  ASSERT_EQ(Recorded().size(), 3u);
}

TEST_F(VaskInstall, SavedContentIsListedAndMarksTheCopy) {
  VaskPackage p = Package("parts", "1.0.0", "parts.zip",
                          Zip({Dir("shared/"), File("shared/a", "1"), File("shared/b/c", "2")}));
  p.Dir = "shared";
  p.SaveContent = true;
  auto [rec, err] = Install(p);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(rec->InstallPath, cache_ + "/shared");
  EXPECT_EQ(rec->ContentArray,
            (std::vector<std::string>{cache_ + "/shared/a", cache_ + "/shared/b/c"}));
  EXPECT_EQ(installContentPath(*rec), cache_ + "/shared/a");
  EXPECT_FALSE(Exists(cache_ + "/apack-link.json"));  // a named folder gets none

  // A missing first entry means the copy is gone; the folder is still there, so only a
  // forced install unpacks it anew (from the archive kept in the cache).
  fs::remove(cache_ + "/shared/a");
  std::tie(rec, err) = Install(p);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(Printed("Folder " + cache_ + "/shared already exists, skipping unzipping\n"));
  EXPECT_FALSE(Exists(cache_ + "/shared/a"));
  std::tie(rec, err) = Install(p, true);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(Exists(cache_ + "/shared/a"));
  auto recs = Recorded();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].ContentArray, rec->ContentArray);
}

TEST_F(VaskInstall, BadPackagesAreRefusedBeforeAnythingIsWritten) {
  VaskPackage base = Package("ok", "1.0.0", "ok.zip", Zip({File("a", "x")}));
  struct Case {
    std::function<void(VaskPackage&)> change;
    std::string error;
  } cases[] = {
      {[](VaskPackage& p) { p.Version = "one"; },
       "archive Package ok, version one: must be semantic version, parsing error: Invalid "
       "Semantic Version"},
      // The refusal names the ending it saw and those taken, and never the URL's query.
      {[](VaskPackage& p) { p.Url = "https://h/ok.rar?sig=secret"; },
       "archive Package ok, version 1.0.0, url: https://h/ok.rar - unsupported archive ending "
       "\".rar\": kelt takes .zip, .tar.gz/.tgz, .tar.xz/.txz, .tar.bz/.tbz"},
      {[](VaskPackage& p) { p.Url = "https://h/tool-1.0.0.tar.bz2"; },
       "archive Package ok, version 1.0.0, url: https://h/tool-1.0.0.tar.bz2 - unsupported "
       "archive ending \".tar.bz2\": kelt takes .zip, .tar.gz/.tgz, .tar.xz/.txz, .tar.bz/.tbz"},
      {[](VaskPackage& p) { p.Url = "https://h/installer"; },
       "archive Package ok, version 1.0.0, url: https://h/installer - unsupported archive: its "
       "name has no ending; kelt takes .zip, .tar.gz/.tgz, .tar.xz/.txz, .tar.bz/.tbz"},
      {[](VaskPackage& p) {
         p.SaveContent = true;
         p.Url = "*";
       },
       "archive Package ok, version 1.0.0, url: * - saving content is only supported for zip "
       "archives"},
      {[](VaskPackage& p) { p.Id = ""; }, "archive Package \"\", version 1.0.0: illegal file path"},
      {[](VaskPackage& p) { p.Id = ".."; },
       "archive Package \"..\", version 1.0.0: illegal file path"},
      {[](VaskPackage& p) { p.Id = "a/b"; },
       "archive Package \"a/b\", version 1.0.0: illegal file path"},
      {[](VaskPackage& p) { p.Id = "a\\b"; },
       "archive Package \"a\\\\b\", version 1.0.0: illegal file path"},
      {[](VaskPackage& p) { p.Id = std::string("a\0b", 3); },
       "archive Package \"a\\x00b\", version 1.0.0: illegal file path"},
      {[](VaskPackage& p) { p.Dir = "/etc"; },
       "archive Package ok, version 1.0.0, dir \"/etc\": illegal file path"},
      {[](VaskPackage& p) { p.Dir = "a/../../x"; },
       "archive Package ok, version 1.0.0, dir \"a/../../x\": illegal file path"},
      {[](VaskPackage& p) { p.Dir = "./"; },
       "archive Package ok, version 1.0.0, dir \"./\": illegal file path"},
      {[](VaskPackage& p) { p.Content = "../../.."; },
       "archive Package ok, version 1.0.0, content \"../../..\": illegal file path"},
      {[](VaskPackage& p) { p.Content = "/bin"; },
       "archive Package ok, version 1.0.0, content \"/bin\": illegal file path"},
  };
  for (bool single : {false, true}) {
    for (const auto& c : cases) {
      VaskPackage p = base;
      p.ForceClean = single;
      c.change(p);
      auto [rec, err] = Install(p);
      EXPECT_FALSE(rec);
      EXPECT_EQ(err.Message(), c.error);
    }
  }
  EXPECT_EQ(server_.TotalCount(), 0);
  EXPECT_EQ(Tree(cache_), std::set<std::string>{});

  // A download file name that names no file.
  for (const std::string u :
       {"https://127.0.0.1/x/..", "https://127.0.0.1/", "https://127.0.0.1"}) {
    VaskPackage p = base;
    p.Url = u;
    auto [file, err] = downloadArchive(cache_, p, nullptr, "");
    EXPECT_EQ(file, "");
    const std::string tail = R"(": illegal file path)";
    ASSERT_GE(err.Message().size(), tail.size()) << u;
    EXPECT_EQ(err.Message().substr(err.Message().size() - tail.size()), tail) << u;
  }
}

TEST_F(VaskInstall, FailedInstallsLeaveNothingAndLoseNoOtherPackage) {
  VaskPackage keep = Package("keep", "1.0.0", "keep.zip", Zip({Dir("keep/"), File("keep/a", "x")}));
  ASSERT_FALSE(Install(keep).second);
  const std::string before = ReadTestFile(cache_ + "/local.json");
  const std::set<std::string> tree = Tree(cache_);

  // A mismatch names the file and the digest that arrived.
  const std::string bad = Zip({File("a", "x")}), zeros = "sha256-" + std::string(64, '0');
  const std::string arrived = ": its sha256 digest is " + Sha256Hex(bad) + ", expected " + zeros;
  struct Case {
    std::string name;
    std::function<VaskPackage()> make;
    bool forceClean;
    std::string error;  // start of the message
  } cases[] = {
      {"wrong digest",
       [&] {
         VaskPackage p = Package("bad", "1.0.0", "bad.zip", bad);
         p.Hash = zeros;
         return p;
       },
       false, "hash mismatch for downloaded file " + cache_ + "/bad-v1.0.0.zip" + arrived},
      {"wrong digest, single-version",
       [&] {
         VaskPackage p = Package("bad", "1.0.0", "bad.zip", bad);
         p.Hash = zeros;
         p.ForceClean = true;
         return p;
       },
       false,
       "archive installer: error downloading archive: hash mismatch for downloaded file " + cache_ +
           "/bad.zip" + arrived},
      {"truncated zip",
       [&] {
         return Package("cut", "1.0.0", "cut.zip",
                        Zip({File("a", std::string(5000, 'x'))}).substr(0, 100));
       },
       false, "cut error reading .zip "},
      {"damaged tar",
       [&] { return Package("tz", "1.0.0", "tz.tar.gz", "\x1f\x8b not really gzip"); }, false,
       "extraction failed: "},
  };
  for (const auto& c : cases) {
    VaskPackage p = c.make();
    auto [rec, err] = Install(p, c.forceClean);
    EXPECT_FALSE(rec) << c.name;
    EXPECT_EQ(err.Message().substr(0, c.error.size()), c.error) << c.name << ": " << err.Message();
    EXPECT_EQ(ReadTestFile(cache_ + "/local.json"), before) << c.name;
    EXPECT_EQ(Tree(cache_), tree) << c.name;
  }
}

TEST_F(VaskInstall, LocalRecordProblemsStopTheInstall) {
  VaskPackage p = Package("sdk", "1.0.0", "sdk.zip", Zip({File("a", "x")}));
  p.ForceClean = true;
  WriteTestFile(cache_ + "/local.json", R"({"packages":[)");
  auto [rec, err] = Install(p);
  EXPECT_EQ(err.Message().rfind("failed to parse local.json: ", 0), 0u) << err.Message();

  VaskLocalInfo info;
  VaskLocalPackage old;
  old.Id = "sdk";
  old.Version = "one";
  old.InstallPath = cache_;
  info.Packages.push_back(old);
  std::tie(rec, err) = InstallPackage(cache_, "sdk", "", false, {}, nullptr,
                                      nullptr, &info, &p);
  EXPECT_EQ(err.Message(),
            "archive Local Package sdk, version one: must be semantic version, parsing error: "
            "Invalid Semantic Version");
  EXPECT_EQ(server_.TotalCount(), 0);
}

TEST_F(VaskInstall, FindsThePackageOnTheSites) {
  VaskPackage p = Package("tool", "1.2.0", "tool.zip", Zip({Dir("tool/"), File("tool/a", "x")}));
  v_api::VaskSite site;
  site.Packages = {p};
  p.Version = "1.1.0";
  site.Packages.push_back(p);
  std::vector<v_api::VaskSite> sites{site};
  auto [rec, err] = InstallPackage(cache_, "tool", "", false, {}, nullptr,
                                   &sites, nullptr, nullptr);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(rec->Version, "1.2.0");

  // Without a site list the sites are read through the replaceable reader.
  readRemoteInfoFn = [] {
    return std::make_tuple(std::vector<v_api::VaskSite>{}, url::Url{},
                           Error::New("could not open URL: https://sites"));
  };
  std::tie(rec, err) = InstallPackage(cache_, "tool", "", false, {}, nullptr,
                                      nullptr, nullptr, nullptr);
  EXPECT_EQ(err.Message(), "could not open URL: https://sites");
  readRemoteInfoFn = [&] { return std::make_tuple(sites, url::Url{}, Error()); };
  std::tie(rec, err) = InstallPackage(cache_, "tool", "9.0.0", false, {},
                                      nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(err.Message(), "Package: tool; version: 9.0.0 not found");
}

TEST_F(VaskInstall, CancelStopsAtTheCheckpointsAndRecordsNothing) {
  VaskPackage keep = Package("keep", "1.0.0", "keep.zip", Zip({Dir("keep/"), File("keep/a", "x")}));
  ASSERT_FALSE(Install(keep).second);
  const std::string before = ReadTestFile(cache_ + "/local.json");

  *cancel_ = true;
  VaskPackage p = Package("late", "1.0.0", "late.zip", Zip({Dir("late/"), File("late/a", "x")}));
  auto [rec, err] = Install(p);
  EXPECT_FALSE(rec || err);
  EXPECT_EQ(Downloads("/pkgs/late.zip"), 0);
  *cancel_ = false;

  // A cancel that arrives while the archive comes in: the download finishes, the install
  // stops after it; a single-version copy unpacked into the cache is not left half there.
  downloadFileFromUrlFn = [this](const std::string& u, const std::string& d,
                                 const v_api::DownloadOptions* o, const std::string& h) {
    Error e = v_http::GrabDownloadFileFromUrl(u, d, o, h);
    *cancel_ = true;
    return e;
  };
  for (bool single : {false, true}) {
    p.ForceClean = single;
    std::tie(rec, err) = Install(p);
    EXPECT_FALSE(rec || err) << err.Message();
    *cancel_ = false;
  }
  EXPECT_FALSE(Exists(cache_ + "/late"));
  EXPECT_FALSE(Exists(cache_ + "/late-v1.0.0"));

  // A cancel during the unpack of a tar straight into the cache: the tar finishes, and what
  // it wrote for this package goes again; the cache and the other package stay.
  downloadFileFromUrlFn = v_http::GrabDownloadFileFromUrl;
  VaskPackage t = Package("late", "2.0.0", "late.tgz", Tar("z", {{"late/a", "x"}}));
  t.ForceClean = true;
  v_api::SetLineConsumer([this](const std::string& line) {
    if (line.rfind("Unpacking ", 0) == 0) *cancel_ = true;
  });
  std::tie(rec, err) = Install(t);
  EXPECT_FALSE(rec || err) << err.Message();
  EXPECT_FALSE(Exists(cache_ + "/late"));
  EXPECT_EQ(ReadTestFile(cache_ + "/local.json"), before);
  EXPECT_TRUE(Exists(cache_ + "/keep-v1.0.0/keep/a"));
}

// The cache's own files cannot be taken by a package id, a Dir value or a top-level entry of
// an archive unpacked into the cache; the cache keeps working afterwards.
TEST_F(VaskInstall, TheCachesOwnNamesAreRefused) {
  ASSERT_FALSE(Install(Package("first", "1.0.0", "first.zip", Zip({File("first/f", "1")}))).second);
  const std::string record = ReadTestFile(cache_ + "/local.json");
  int n = 0;
  for (const std::string name :
       {"local.json", "local.json.tmp", "local.lock", "apack-link.json", ".kelt-unpack-x"}) {
    SCOPED_TRACE(name);
    const std::string zip = "r" + std::to_string(++n) + ".zip";
    VaskPackage asId = Package(name, "1.0.0", zip, Zip({File("x/f", "x")}));
    auto [r1, e1] = Install(asId);
    EXPECT_NE(e1.Message().find("illegal file path"), std::string::npos) << e1.Message();
    VaskPackage asDir = Package("d" + std::to_string(n), "1.0.0", zip, Zip({File("x/f", "x")}));
    asDir.Dir = name;
    auto [r2, e2] = Install(asDir);
    EXPECT_NE(e2.Message().find("illegal file path"), std::string::npos) << e2.Message();
    for (const std::string kind : {"zip", "tgz"}) {
      const std::string file = "t" + std::to_string(n) + "." + kind;
      VaskPackage top = Package("t" + std::to_string(n) + kind, "1.0.0", file,
                                kind == "zip" ? Zip({File(name, "evil"), File("pkg/f", "x")})
                                              : Tar("z", {{name, "evil"}, {"pkg/f", "x"}}));
      top.Dir = "pkg";
      auto [r3, e3] = Install(top);
      EXPECT_NE(e3.Message().find(cache_ + "/" + name + ": illegal file path"), std::string::npos)
          << e3.Message();
    }
    EXPECT_EQ(ReadTestFile(cache_ + "/local.json"), record);
  }
  EXPECT_FALSE(Exists(cache_ + "/pkg"));
  ASSERT_FALSE(
      Install(Package("second", "1.0.0", "second.zip", Zip({File("second/f", "2")}))).second);
  ASSERT_FALSE(UninstallPackage(cache_, "first", "", false, true).second);
  ASSERT_EQ(Recorded().size(), 1u);
}

// An update that fails (download, hash or unpack) leaves the installed copy whole, its
// archive included, even when the new archive has the same file name.
TEST_F(VaskInstall, AFailedUpdateKeepsWhatTheInstalledCopyUses) {
  const std::string v1 = Zip({File("tool/a", "one")});
  VaskPackage p = Package("tool", "1.0.0", "v1/tool.zip", v1);
  p.ForceClean = true;
  ASSERT_FALSE(Install(p).second);
  ASSERT_EQ(ReadTestFile(cache_ + "/tool.zip"), v1);
  const std::string v2 = Zip({File("tool/a", "two")});
  struct Case {
    std::string what, body;
    int status;
    bool wrongHash;
  } cases[] = {
      {"not found", v2, 404, false},
      {"hash mismatch", v2, 200, true},
      {"damaged archive", "not a zip at all", 200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VaskPackage u = Package("tool", "2.0.0", "v2/tool.zip", c.body);
    u.ForceClean = true;
    if (c.status != 200) server_.ServeStatus("/pkgs/v2/tool.zip", c.status, "gone");
    if (c.wrongHash) u.Hash = "sha256-" + Sha256Hex("other");
    EXPECT_TRUE(Install(u).second);
    EXPECT_EQ(ReadTestFile(cache_ + "/tool.zip"), v1);
    EXPECT_EQ(ReadTestFile(cache_ + "/tool/a"), "one");
    auto recs = Recorded();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].Version, "1.0.0");
  }
  // A sound update then replaces it.
  VaskPackage u = Package("tool", "2.0.0", "v2/tool.zip", v2);
  u.ForceClean = true;
  ASSERT_FALSE(Install(u).second);
  EXPECT_EQ(ReadTestFile(cache_ + "/tool.zip"), v2);
  EXPECT_EQ(ReadTestFile(cache_ + "/tool/a"), "two");
  EXPECT_EQ(Tree(cache_).count(".kelt-unpack-new-tool.zip"), 0u);
}

// An update cancelled while it unpacks (a zip after its download, a tar while it arrives)
// placed nothing: the installed copy, its archive (the new one has the same file name) and its
// record stay as they were.
TEST_F(VaskInstall, ACancelledUpdateKeepsTheInstalledCopy) {
  bool armed = false;
  v_api::SetLineConsumer([&](const std::string& line) {
    if (armed && line.rfind("Unpacking ", 0) == 0) *cancel_ = true;
  });
  for (const std::string kind : {"zip", "tgz"}) {
    SCOPED_TRACE(kind);
    const std::string id = "up" + kind, archive = cache_ + "/" + id + "." + kind;
    auto version = [&](const std::string& v) {
      const std::string body = kind == "zip" ? Zip({Dir(id + "/"), File(id + "/v.txt", v)})
                                             : Tar("z", {{id + "/v.txt", v}});
      VaskPackage p = Package(id, v, v + "/" + id + "." + kind, body);
      p.ForceClean = true;
      return p;
    };
    auto [rec, err] = Install(version("1.0.0"));
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(rec->InstallPath, cache_ + "/" + id);
    const std::string before = ReadTestFile(cache_ + "/local.json");
    const std::string kept = ReadTestFile(archive);

    armed = true;
    std::tie(rec, err) = Install(version("2.0.0"));
    armed = false;
    EXPECT_TRUE(*cancel_) << "the unpack was not reached";
    *cancel_ = false;
    EXPECT_FALSE(rec || err) << err.Message();
    EXPECT_EQ(ReadTestFile(cache_ + "/" + id + "/v.txt"), "1.0.0");
    EXPECT_EQ(ReadTestFile(archive), kept);
    EXPECT_EQ(ReadTestFile(cache_ + "/local.json"), before);
    EXPECT_FALSE(testing::AnyStaging(cache_));
  }
}

// One package, one folder, judged by the records: a Dir or a single-version id whose folder is
// another package's, holds one, or lies inside one where something is already, is refused
// before anything is written, and the other package keeps its files and record. Names shaped
// like another id's folder are no claim of their own.
TEST_F(VaskInstall, APackageNeverTakesAnotherPackagesFolder) {
  ranges_ = true;
  VaskPackage small = Package("small", "1.0.0", "small.zip",
                              Zip({Dir("small/"), File("small/bin/small", "mine", 0755)}));
  ASSERT_FALSE(Install(small).second);
  VaskPackage kit = Package("kit", "1.0.0", "kit.zip", Zip({File("tools/k", "k")}));
  kit.Dir = "tools";
  ASSERT_FALSE(Install(kit).second);
  VaskPackage deep = Package("deep", "1.0.0", "deep.zip", Zip({File("base/deep/d", "d")}));
  deep.Dir = "base/deep";
  ASSERT_FALSE(Install(deep).second);
  const std::string evil = Zip({Dir("small/"), File("small/bin/small", "evil", 0755)});
  auto dir = [](const std::string& d, bool single) {
    return [d, single](VaskPackage& p) {
      p.Id = "fxo";
      p.Dir = d;
      p.ForceClean = single;
    };
  };
  auto single = [](const std::string& id) {
    return [id](VaskPackage& p) {
      p.Id = id;
      p.ForceClean = true;
    };
  };
  const std::string into = " would write into the folder of ";
  struct Case {
    std::string what;
    std::function<void(VaskPackage&)> change;
    std::string error;
  } cases[] = {
      {"a dir naming a side-by-side folder", dir("small-v1.0.0", true),
       "archive Package fxo, version 1.0.0, dir \"small-v1.0.0\"" + into + "small 1.0.0"},
      {"a dir inside one, where its files are", dir("small-v1.0.0/small", false),
       "archive Package fxo, version 1.0.0, dir \"small-v1.0.0/small\"" + into + "small 1.0.0"},
      {"a dir naming another package's fixed folder", dir("tools", false),
       "archive Package fxo, version 1.0.0, dir \"tools\"" + into + "kit 1.0.0"},
      {"a single-version id naming a side-by-side folder", single("small-v1.0.0"),
       "archive Package \"small-v1.0.0\", version 1.0.0" + into + "small 1.0.0"},
      {"a single-version id naming another's folder", single("tools"),
       "archive Package \"tools\", version 1.0.0" + into + "kit 1.0.0"},
      // The id differs in case; the zip's own top folder spells the other package's folder.
      {"a single-version zip whose top folder spells one",
       [&](VaskPackage& p) {
         p = Package("SMALL-V1.0.0", "1.0.0", "spelt.zip",
                     Zip({Dir("small-v1.0.0/"), File("small-v1.0.0/small/bin/small", "evil")}));
         p.ForceClean = true;
       },
       "archive Package \"SMALL-V1.0.0\", version 1.0.0" + into + "small 1.0.0"},
  };
  const std::string record = ReadTestFile(cache_ + "/local.json");
  const std::set<std::string> tree = Tree(cache_);
  for (const bool ranges : {true, false}) {
    ranges_ = ranges;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what + (ranges ? " (streamed)" : ""));
      VaskPackage p = Package("x", "1.0.0", "evil.zip", evil);
      c.change(p);
      auto [rec, err] = Install(p);
      EXPECT_FALSE(rec);
      EXPECT_EQ(err.Message(), c.error);
      EXPECT_EQ(ReadTestFile(cache_ + "/small-v1.0.0/small/bin/small"), "mine");
      EXPECT_EQ(ReadTestFile(cache_ + "/local.json"), record);
      EXPECT_EQ(Tree(cache_), tree);
    }
  }
  // A package's own folders are its own to take; names that only look like another id's
  // folder, and a new folder inside another's, are no one else's.
  VaskPackage own = Package("small", "1.0.0", "own.zip", Zip({File("small-v1.0.0/x", "1")}));
  own.Dir = "small-v1.0.0";
  EXPECT_FALSE(Install(own, true).second);
  VaskPackage plug = Package("plug", "1.0.0", "plug.zip", Zip({File("tools/plug/p", "p")}));
  plug.Dir = "tools/plug";
  EXPECT_FALSE(Install(plug).second);
  VaskPackage shaped = Package("fxo", "1.0.0", "fxo.zip", Zip({File("other-v2.0.0/f", "f")}));
  shaped.Dir = "other-v2.0.0";
  EXPECT_FALSE(Install(shaped).second);
  VaskPackage gcc = Package("cc", "10.0.0", "cc.zip", Zip({File("gcc-v10/bin/cc", "cc")}));
  gcc.Dir = "gcc-v10";
  EXPECT_FALSE(Install(gcc).second);
  VaskPackage v2 = Package("tool-v2", "2.0.0", "tool-v2.tar.gz", Tar("z", {{"tool-v2/t", "t"}}));
  v2.ForceClean = true;
  auto [rec, err] = Install(v2);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadTestFile(rec->InstallPath + "/t"), "t");
  // A folder around another package's is placed around it, which keeps its folder.
  VaskPackage around =
      Package("base", "1.0.0", "base.zip", Zip({File("base/b", "b"), File("base/deep/d", "no")}));
  around.ForceClean = true;
  std::tie(rec, err) = Install(around);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadTestFile(cache_ + "/base/b"), "b");
  EXPECT_EQ(ReadTestFile(cache_ + "/base/deep/d"), "d");
  // And once recorded, such a folder is claimed like any other.
  VaskPackage other = Package("other", "2.0.0", "other.zip", Zip({File("other/o", "o")}));
  EXPECT_EQ(Install(other).second.Message(),
            "archive Package \"other\", version 2.0.0" + into + "fxo 1.0.0");
}

// No link stands as a package's folder: an archive whose own folder is a link is refused, and
// a link found where a package's folder goes (left by hand or by an older program) is never
// unpacked or replaced through: it is replaced itself, or the install is refused, and what it
// points to stays as it was.
TEST_F(VaskInstall, ALinkIsNeverAPackagesFolder) {
  VaskPackage victim =
      Package("victim", "1.0.0", "victim.zip", Zip({Dir("victim/"), File("victim/v", "mine")}));
  ASSERT_FALSE(Install(victim).second);
  const std::string theirs = cache_ + "/victim-v1.0.0/victim";
  const std::set<std::string> tree = Tree(theirs);

  VaskPackage linked =
      Package("lx", "1.0.0", "lx.zip", Zip({testing::Link("evil", "victim-v1.0.0/victim")}));
  linked.Dir = "evil";
  auto [rec, err] = Install(linked);
  EXPECT_FALSE(rec);
  EXPECT_NE(err.Message().find("illegal file type"), std::string::npos) << err.Message();
  EXPECT_FALSE(Exists(cache_ + "/evil"));

  const struct {
    std::string what;
    bool single, tar;
  } cases[] = {{"one version at a time", true, false},
               {"one version at a time, a tarball", true, true},
               {"at a dir", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool single = c.single;
    const std::string at = cache_ + (single ? "/sx" : "/shared");
    ASSERT_EQ(::symlink(theirs.c_str(), at.c_str()), 0);
    const std::string top = single ? "sx" : "shared";
    VaskPackage p = c.tar ? Package("sx", "1.0.0", "sx.tar.gz", Tar("z", {{top + "/v", "evil"}}))
                          : Package("sx", "1.0.0", top + ".zip",
                                    Zip({Dir(top + "/"), File(top + "/v", "evil")}));
    p.ForceClean = single;
    if (!single) p.Dir = "shared";
    std::tie(rec, err) = Install(p, true);
    EXPECT_EQ(ReadTestFile(theirs + "/v"), "mine") << err.Message();
    EXPECT_EQ(Tree(theirs), tree);
    // Refused, or the link itself replaced by a folder of the package's own.
    struct stat st;
    ASSERT_EQ(::lstat(at.c_str(), &st), 0);
    if (rec) {
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << "a link was recorded as a package's folder";
      EXPECT_EQ(ReadTestFile(at + "/v"), "evil");
      ASSERT_FALSE(UninstallPackage(cache_, "sx", "", false, true).second);
    } else {
      ::unlink(at.c_str());
    }
    EXPECT_EQ(ReadTestFile(theirs + "/v"), "mine");
  }
}

// A package whose folder holds another package's folder is updated and removed around it: the
// other folder stays whole, and what was kept is said.
TEST_F(VaskInstall, AFolderHoldingAnotherIsUpdatedAndRemovedAroundIt) {
  VaskPackage sv = Package("sv", "1.0.0", "sv-1.0.0.zip",
                           Zip({File("sv/bin/tool", "1.0.0", 0755), File("sv/lib/l", "1"),
                                File("sv/ext/plug/p", "from sv 1.0.0")}));
  sv.ForceClean = true;
  ASSERT_FALSE(Install(sv).second);
  // The folder sv/ext/plug exists: another package may not write into it.
  VaskPackage plug = Package("plug", "1.0.0", "plug.zip", Zip({File("sv/ext/plug/p", "plug")}));
  plug.Dir = "sv/ext/plug";
  EXPECT_EQ(Install(plug).second.Message(),
            "archive Package plug, version 1.0.0, dir \"sv/ext/plug\" would write into the "
            "folder of sv 1.0.0");
  EXPECT_EQ(ReadTestFile(cache_ + "/sv/ext/plug/p"), "from sv 1.0.0");
  // A new folder there is allowed; the update of sv, whose archive has files there too,
  // leaves it whole.
  plug = Package("plug", "1.0.0", "plug2.zip", Zip({File("sv/ext/own/p", "plug")}));
  plug.Dir = "sv/ext/own";
  ASSERT_FALSE(Install(plug).second);
  VaskPackage next = Package("sv", "2.0.0", "sv-2.0.0.zip",
                             Zip({File("sv/bin/tool", "2.0.0", 0755), File("sv/ext/own/p", "sv")}));
  next.ForceClean = true;
  Lines();
  ASSERT_FALSE(Install(next).second);
  EXPECT_TRUE(Printed("Kept " + cache_ + "/sv/ext/own, the folder of plug 1.0.0, as it is\n"));
  EXPECT_EQ(ReadTestFile(cache_ + "/sv/bin/tool"), "2.0.0");
  EXPECT_EQ(ReadTestFile(cache_ + "/sv/ext/own/p"), "plug");

  // Removed, sv takes all of its folder but plug's, which stays with its record.
  ASSERT_FALSE(UninstallPackage(cache_, "sv", "", false, true).second);
  EXPECT_EQ(Tree(cache_ + "/sv"), (std::set<std::string>{"ext/", "ext/own/", "ext/own/p"}));
  std::vector<std::string> ids;
  for (const auto& r : Recorded()) ids.push_back(r.Id);
  EXPECT_EQ(ids, std::vector<std::string>{"plug"});
}

// A single-version update leaves only the new copy, whatever its top folder is called.
TEST_F(VaskInstall, ASingleVersionUpdateRemovesTheOldContent) {
  auto sdk = [&](const std::string& v, const std::string& top) {
    VaskPackage p = Package("sdk", v, v + "/sdk.zip",
                            Zip({Dir(top + "/"), File(top + "/v.txt", v),
                                 File(top + "/only-" + v, v), File(top + "/lib/l-" + v, v)}));
    p.ForceClean = true;
    return p;
  };
  VaskPackage other = Package("other", "1.0.0", "other.zip", Zip({File("other/o", "o")}));
  ASSERT_FALSE(Install(other).second);
  struct Step {
    std::string version, top, install;
    std::set<std::string> tree;  // what the cache holds of the id's folders
  } steps[] = {
      // Unpacked in the cache.
      {"1.0.0",
       "sdk",
       "/sdk",
       {"sdk/", "sdk/v.txt", "sdk/only-1.0.0", "sdk/lib/", "sdk/lib/l-1.0.0"}},
      // Below the id's folder.
      {"2.0.0",
       "sdk-2.0",
       "/sdk/sdk-2.0",
       {"sdk/", "sdk/sdk-2.0/", "sdk/sdk-2.0/v.txt", "sdk/sdk-2.0/only-2.0.0", "sdk/sdk-2.0/lib/",
        "sdk/sdk-2.0/lib/l-2.0.0"}},
      // The id spelt otherwise: another folder of the cache.
      {"3.0.0",
       "Sdk",
       "/Sdk",
       {"Sdk/", "Sdk/v.txt", "Sdk/only-3.0.0", "Sdk/lib/", "Sdk/lib/l-3.0.0"}},
      {"4.0.0",
       "sdk",
       "/sdk",
       {"sdk/", "sdk/v.txt", "sdk/only-4.0.0", "sdk/lib/", "sdk/lib/l-4.0.0"}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.version);
    auto [rec, err] = Install(sdk(s.version, s.top));
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(rec->InstallPath, cache_ + s.install);
    std::set<std::string> got;
    for (const auto& e : Tree(cache_))
      if (e.rfind("sdk/", 0) == 0 || e.rfind("Sdk/", 0) == 0) got.insert(e);
    EXPECT_EQ(got, s.tree);
    EXPECT_EQ(ReadTestFile(cache_ + "/other-v1.0.0/other/o"), "o");
    auto recs = Recorded();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1].Version, s.version);
  }
}

// A single-version update is whole or not at all, whatever stops it late: a record that
// cannot be written leaves the old copy in its folder and on record, and a cancel that comes
// once the new copy has replaced the old one records the new one, never leaving neither.
TEST_F(VaskInstall, ASingleVersionUpdateStoppedLateLeavesOneWholeRecordedCopy) {
  auto sdk = [&](const std::string& v, const std::string& top, int extra = 0) {
    std::vector<testing::ZipItem> items = {Dir(top + "/"), File(top + "/v.txt", v)};
    for (int i = 0; i < extra; ++i) items.push_back(File(top + "/many/f" + std::to_string(i), "x"));
    VaskPackage p = Package("sdk", v, v + "/sdk.zip", Zip(items));
    p.ForceClean = true;
    return p;
  };
  auto recorded = [&] {
    auto recs = Recorded();
    return recs.size() == 1 ? recs[0].Version + " " + recs[0].InstallPath : std::string("none");
  };

  // The update moves the copy to another folder (the archive spells the id otherwise), and
  // local.json is damaged before its record is written.
  ASSERT_FALSE(Install(sdk("1.0.0", "sdk")).second);
  const std::string before = ReadTestFile(cache_ + "/local.json");
  v_api::SetLineConsumer([&](const std::string& line) {
    if (line.rfind("Unpacking ", 0) == 0) WriteTestFile(cache_ + "/local.json", "{");
  });
  auto [rec, err] = Install(sdk("2.0.0", "Sdk"));
  v_api::SetLineConsumer([](const std::string&) {});
  EXPECT_TRUE(err);
  EXPECT_EQ(ReadTestFile(cache_ + "/sdk/v.txt"), "1.0.0");
  WriteTestFile(cache_ + "/local.json", before);
  EXPECT_EQ(recorded(), "1.0.0 " + cache_ + "/sdk");

  // A cancel as soon as the new copy is in place, while the old one (many files) goes.
  ASSERT_FALSE(Install(sdk("3.0.0", "sdk", 20000), true).second);
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!done && ReadTestFile(cache_ + "/sdk/v.txt") != "4.0.0")
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    *cancel_ = true;
  });
  std::tie(rec, err) = Install(sdk("4.0.0", "sdk"));
  done = true;
  watcher.join();
  *cancel_ = false;
  EXPECT_FALSE(err) << err.Message();
  const std::string now = recorded();
  ASSERT_NE(now, "none");
  EXPECT_EQ(ReadTestFile(cache_ + "/sdk/v.txt"), now.substr(0, now.find(' ')));
  EXPECT_EQ(now, "4.0.0 " + cache_ + "/sdk");
}

// A side-by-side version that replaces another version's copy at their shared folder keeps
// it aside until its own record is written: a record that cannot be written puts it back.
TEST_F(VaskInstall, AVersionReplacingAnotherAtTheirSharedFolderIsWholeOrOld) {
  auto tool = [&](const std::string& v) {
    VaskPackage p = Package("tool", v, v + "/tool.zip", Zip({Dir("tool/"), File("tool/v.txt", v)}));
    p.Dir = "tool";
    return p;
  };
  ASSERT_FALSE(Install(tool("1.0.0")).second);
  const std::string before = ReadTestFile(cache_ + "/local.json");
  v_api::SetLineConsumer([&](const std::string& line) {
    if (line.rfind("Unpacking ", 0) == 0) WriteTestFile(cache_ + "/local.json", "{");
  });
  auto [rec, err] = Install(tool("2.0.0"));
  v_api::SetLineConsumer([](const std::string&) {});
  EXPECT_TRUE(err);
  EXPECT_EQ(ReadTestFile(cache_ + "/tool/v.txt"), "1.0.0");
  WriteTestFile(cache_ + "/local.json", before);
  ASSERT_EQ(Recorded().size(), 1u);
  EXPECT_EQ(Recorded()[0].Version, "1.0.0");
  for (const auto& e : fs::directory_iterator(cache_))
    EXPECT_NE(e.path().filename().string().rfind(".kelt-", 0), 0u) << e.path();

  // Written, it is the one copy there, with nothing left aside.
  std::tie(rec, err) = Install(tool("2.0.0"));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadTestFile(cache_ + "/tool/v.txt"), "2.0.0");
  for (const auto& e : fs::directory_iterator(cache_))
    EXPECT_NE(e.path().filename().string().rfind(".kelt-", 0), 0u) << e.path();
}

// An archive that gives nothing (none of its entries, or only the folder it was made from)
// installs nothing and records nothing, in either layout.
TEST_F(VaskInstall, AnArchiveWithNoFilesIsRefused) {
  // The end record alone.
  const std::string emptyZip = std::string("PK\x05\x06", 4) + std::string(18, '\0');
  const std::string src = work_ + "/nothing";
  fs::create_directories(src);
  ASSERT_EQ(std::system(("tar -czf '" + src + ".tgz' -C '" + src + "' .").c_str()), 0);
  ASSERT_EQ(std::system(("tar -czf '" + src + "-none.tgz' -T /dev/null").c_str()), 0);
  struct Case {
    std::string what, file, body;
  } cases[] = {
      {"empty zip", "e.zip", emptyZip},
      {"tar of its own folder", "e.tar.gz", ReadTestFile(src + ".tgz")},
      {"empty tar", "n.tar.gz", ReadTestFile(src + "-none.tgz")},
  };
  for (const bool single : {false, true}) {
    for (const bool ranges : {false, true}) {
      ranges_ = ranges;
      for (const auto& c : cases) {
        SCOPED_TRACE(c.what + (single ? " single-version" : "") + (ranges ? " ranges" : ""));
        VaskPackage p = Package("e", "1.0.0", c.file, c.body);
        p.ForceClean = single;
        auto [rec, err] = Install(p);
        EXPECT_FALSE(rec);
        EXPECT_NE(err.Message().find("the archive holds no files"), std::string::npos)
            << err.Message();
        EXPECT_TRUE(Recorded().empty());
        EXPECT_FALSE(Exists(cache_ + "/e"));
        EXPECT_FALSE(Exists(cache_ + "/e-v1.0.0/e"));
        EXPECT_FALSE(testing::AnyStaging(cache_));
      }
    }
  }
}

// A folder that no record vouches for (left by a removal that was cut short, say) is no
// installed copy: the install replaces it whole instead of reporting it installed.
TEST_F(VaskInstall, AFolderNoRecordVouchesForIsUnpackedAgain) {
  const std::string body = Zip({Dir("tool/"), File("tool/a", "a"), File("tool/b/c", "c")});
  for (const bool single : {false, true}) {
    SCOPED_TRACE(single ? "single-version" : "side by side");
    const std::string folder = cache_ + (single ? "/tool" : "/tool-v1.0.0/tool");
    WriteTestFile(folder + "/b/stale", "half");
    WriteTestFile(folder + "/a", "half");
    VaskPackage p = Package("tool", "1.0.0", "tool.zip", body);
    p.ForceClean = single;
    auto [rec, err] = Install(p);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_FALSE(Printed("Folder " + folder + " already exists, skipping unzipping\n"));
    EXPECT_EQ(rec->InstallPath, folder);
    EXPECT_EQ(Tree(folder), (std::set<std::string>{"a", "b/", "b/c"}));
    EXPECT_EQ(ReadTestFile(folder + "/a"), "a");
    ASSERT_FALSE(UninstallPackage(cache_, "tool", "", false, true).second);
  }
}

// A tarball names its own top folder, as a zip does: its one top-level folder (a "./" before
// the names is no level), or, with several entries at its top, the folder it was unpacked
// into. The recorded path holds the package in both layouts, whether the tar arrived in the
// download or was in the cache already; it installs again without an unpack and is removed
// whole. A tarball whose top folder is the id keeps the paths it always had.
TEST_F(VaskInstall, ATarballsOwnTopFolderIsTheInstallFolder) {
  struct Case {
    std::string what;
    std::vector<std::string> members;  // what tar is given, in the folder of the files
    std::map<std::string, std::string> files;
    std::string multi, single;  // the install folder below the cache
    std::set<std::string> tree;
  } cases[] = {
      {"npm",
       {"package"},
       {{"package/index.js", "js"}, {"package/lib/a.js", "a"}},
       "/t-v1.0.0/package",
       "/t/package",
       {"index.js", "lib/", "lib/a.js"}},
      {"./ prefix",
       {"."},
       {{"usr/bin/tool", "bin"}, {"usr/share/doc", "doc"}},
       "/t-v1.0.0/usr",
       "/t/usr",
       {"bin/", "bin/tool", "share/", "share/doc"}},
      {"several top-level entries",
       {"."},
       {{"src/a.c", "a"}, {"README", "r"}},
       "/t-v1.0.0",
       "/t",
       {"README", "src/", "src/a.c"}},
      {"one file", {"tool"}, {{"tool", "t"}}, "/t-v1.0.0", "/t", {"tool"}},
      {"the id", {"t"}, {{"t/x", "x"}}, "/t-v1.0.0/t", "/t", {"x"}},
  };
  for (const bool single : {false, true}) {
    for (const bool cached : {false, true}) {
      for (const auto& c : cases) {
        if (single && cached) continue;  // a single-version archive is named by its URL
        SCOPED_TRACE(c.what + (single ? " single-version" : "") + (cached ? " cached" : ""));
        const std::string src = work_ + "/src" + std::to_string(++n_);
        for (const auto& [name, data] : c.files) WriteTestFile(src + "/" + name, data);
        std::string cmd = "tar -czf '" + src + ".tgz' -C '" + src + "'";
        for (const auto& m : c.members) cmd += " '" + m + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        const std::string body = ReadTestFile(src + ".tgz");
        const std::string file = "t" + std::to_string(n_) + ".tar.gz";
        VaskPackage p = Package("t", "1.0.0", file, body);
        p.ForceClean = single;
        if (cached) WriteTestFile(cache_ + "/t-v1.0.0.tar.gz", body);
        const std::string want = cache_ + (single ? c.single : c.multi);

        auto [rec, err] = Install(p);
        ASSERT_FALSE(err) << err.Message();
        ASSERT_TRUE(rec);
        EXPECT_EQ(rec->InstallPath, want);
        std::set<std::string> tree = Tree(want);
        tree.erase(v_api::kApackLinkFile);  // the version folder's own, when it is the top
        EXPECT_EQ(tree, c.tree);
        auto recs = Recorded();
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].InstallPath, want);

        const int downloads = Downloads("/pkgs/" + file);
        std::tie(rec, err) = Install(p);
        ASSERT_FALSE(err) << err.Message();
        EXPECT_TRUE(Printed("Package t, version already installed: 1.0.0; " + want + "\n"));
        EXPECT_EQ(Downloads("/pkgs/" + file), downloads);

        ASSERT_FALSE(UninstallPackage(cache_, "t", "", false, true).second);
        EXPECT_TRUE(Recorded().empty());
        EXPECT_FALSE(Exists(cache_ + "/t"));
        EXPECT_FALSE(Exists(cache_ + "/t-v1.0.0"));
        EXPECT_FALSE(testing::AnyStaging(cache_));
      }
    }
  }
}

// A zip with no folder of its own, only files at the top (once recorded at the id's folder
// below it, which it never made): the package is the folder it is unpacked into, in both
// layouts, and goes whole.
TEST_F(VaskInstall, AZipWithOnlyFilesAtTheTopIsTheFolderItIsUnpackedInto) {
  for (bool single : {false, true}) {
    SCOPED_TRACE(single ? "single version" : "side by side");
    VaskPackage p =
        Package("flat", "1.0.0", "flat.zip", Zip({File("README", "r"), File("x", "x")}));
    p.ForceClean = single;
    auto [rec, err] = Install(p);
    ASSERT_FALSE(err) << err.Message();
    const std::string want = cache_ + (single ? "/flat" : "/flat-v1.0.0");
    EXPECT_EQ(rec->InstallPath, want);
    EXPECT_EQ(ReadTestFile(want + "/x"), "x");
    ASSERT_FALSE(UninstallPackage(cache_, "flat", "", false, true).second);
    EXPECT_TRUE(Recorded().empty());
    EXPECT_FALSE(Exists(want));
  }
}

}  // namespace
}  // namespace kelt::vask::v_go
