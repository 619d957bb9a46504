// An archive is unpacked while it downloads (a zip once its central directory has been read
// with range requests): its start is in the staging folder before the rest has arrived, and
// that tree is what gets installed once the download has passed its check. A failed check, a
// cancel or a restarted transfer never lets the streamed tree in, and what is staged before
// the check stays within a bound of what has arrived.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include "support/fixture_server.h"
#include "support/patience.h"
#include "support/test_env.h"
#include "unpack_fixture.h"
#include "vask/v_api/state.h"
#include "vask/v_go/install.h"
#include "vask/v_go/local.h"
#include "vask/v_go/local_io.h"
#include "vask/v_go/staging.h"
#include "vask/v_go/unpack.h"
#include "vask/v_go/unpack_stream.h"
#include "vask/v_http/download.h"

namespace kelt::vask::v_go {
namespace {

using kelt::testing::FixtureServer;
using kelt::testing::MakeTempDir;
using kelt::testing::ReadTestFile;
using kelt::testing::WriteTestFile;
using testing::AnyStaging;
using testing::FindInStaging;
using testing::InodeOf;
using testing::ReleaseAtEnd;
using testing::ServeHeld;
using testing::Sha256Hex;
using testing::Tree;
using testing::WaitUntil;
using v_api::VaskPackage;
namespace fs = std::filesystem;

// Three blocks of the download are through when the server holds.
constexpr size_t kHold = 3 << 20;

class VaskInstallStream : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = ::umask(022);
    work_ = MakeTempDir("work");
    v_api::SetLineConsumer([](const std::string&) {});
    saved_sleep_ = v_http::grabRetrySleep;
    saved_interval_ = v_http::grabWatchInterval;
    v_http::grabRetrySleep = [](std::chrono::seconds) {};
    v_http::grabWatchInterval = [] { return std::chrono::milliseconds(1); };
  }
  void TearDown() override {
    v_api::SetLineConsumer(nullptr);
    v_http::grabRetrySleep = saved_sleep_;
    v_http::grabWatchInterval = saved_interval_;
    ::umask(old_umask_);
  }

  // A tar.xz (or a zip) of <id>/a-first.txt, a 4 MiB <id>/b-big.bin and <id>/c-last.txt, in
  // that order.
  std::string Archive(const std::string& id, bool zip = false) {
    if (zip) {
      const std::string file = work_ + "/" + id + ".zip";
      testing::ZipItem big = testing::File(id + "/b-big.bin", testing::Noise(4 << 20));
      big.store = true;
      testing::MakeZip(file, {testing::Dir(id + "/"), testing::File(id + "/a-first.txt", "first"),
                              big, testing::File(id + "/c-last.txt", "last")});
      return ReadTestFile(file);
    }
    const std::string src = work_ + "/" + id;
    WriteTestFile(src + "/" + id + "/a-first.txt", "first");
    WriteTestFile(src + "/" + id + "/b-big.bin", testing::Noise(4 << 20));
    WriteTestFile(src + "/" + id + "/c-last.txt", "last");
    const std::string tar = src + ".tar";
    const std::string cmd = "tar --sort=name -cf '" + tar + "' -C '" + src + "' " + id;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return testing::Xz(ReadTestFile(tar), work_);
  }

  InstallResult Install(const std::string& cache, const VaskPackage& p) {
    v_api::DownloadOptions work = v_api::DefaultSecurityOptions();
    work.cancel = cancel_;
    return InstallPackage(cache, p.Id, p.Version, false, {}, &work, nullptr,
                          nullptr, &p);
  }

  // A held download waits for the test to look at its staging folder, which can take a while
  // on a busy machine: that wait is never a stall (a resume would be counted as a range).
  kelt::testing::ShortPatience patient_{std::chrono::minutes(10), std::chrono::minutes(10)};
  FixtureServer server_;
  std::string work_;
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
  mode_t old_umask_ = 0;
  std::function<void(std::chrono::seconds)> saved_sleep_;
  std::function<std::chrono::milliseconds()> saved_interval_;
};

TEST_F(VaskInstallStream, TheTreeUnpackedDuringTheDownloadIsInstalledOnlyAfterItsCheck) {
  struct Case {
    std::string what;
    bool zip;
    bool single;     // unpacked straight into the cache (ForceClean)
    bool drop;       // the connection closes at the hold
    bool ranges;     // the server answers the resumed request with the rest only
    bool wrongHash;  // the archive does not match the package's hash
    bool installs;
    bool streamed;  // what was unpacked during the download is what is installed
  } cases[] = {
      {"side by side", false, false, false, true, false, true, true},
      {"single version", false, true, false, true, false, true, true},
      {"dropped and resumed", false, false, true, true, false, true, true},
      {"dropped, resumed single version", false, true, true, true, false, true, true},
      {"dropped and sent again from the start", false, false, true, false, false, true, false},
      {"hash mismatch", false, false, false, true, true, false, false},
      {"hash mismatch, single version", false, true, false, true, true, false, false},
      {"zip side by side", true, false, false, true, false, true, true},
      {"zip single version", true, true, false, true, false, true, true},
      {"zip dropped and resumed", true, false, true, true, false, true, true},
      {"zip dropped and sent again from the start", true, false, true, false, false, true, false},
      {"zip hash mismatch", true, false, false, true, true, false, false},
      {"zip hash mismatch, single version", true, true, false, true, true, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "s" + std::to_string(++n);
    const std::string cache = MakeTempDir("cache");
    const std::string body = Archive(id, c.zip);
    const std::string file = "/pkgs/" + id + (c.zip ? ".zip" : ".tar.xz");
    auto held = ServeHeld(server_, file, body, kHold);
    held->drop = c.drop;
    held->ranges_after_drop = c.ranges;
    VaskPackage p;
    p.Id = id;
    p.Version = "1.0.0";
    p.ForceClean = c.single;
    p.Url = server_.Url(file);
    p.Hash = "sha256-" + Sha256Hex(c.wrongHash ? body + "x" : body);

    auto run = std::async(std::launch::async, [&] { return Install(cache, p); });
    ReleaseAtEnd release{held};  // before the install is waited for
    std::string early;
    ASSERT_TRUE(WaitUntil([&] {
      early = FindInStaging(cache, "a-first.txt");
      return !early.empty() && ReadTestFile(early) == "first";
    })) << "nothing unpacked while the download was held";
    EXPECT_FALSE(run.wait_for(std::chrono::seconds(0)) == std::future_status::ready);
    const uint64_t unpacked = InodeOf(early);
    held->released = true;
    auto [rec, err] = run.get();

    if (!c.installs) {
      EXPECT_NE(err.Message().find("hash mismatch for downloaded file"), std::string::npos)
          << err.Message();
      EXPECT_FALSE(rec);
      EXPECT_EQ(Tree(cache), std::set<std::string>{}) << "left something behind";
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    ASSERT_TRUE(rec);
    EXPECT_EQ(ReadTestFile(rec->InstallPath + "/a-first.txt"), "first");
    EXPECT_EQ(ReadTestFile(rec->InstallPath + "/b-big.bin"), testing::Noise(4 << 20));
    EXPECT_EQ(ReadTestFile(rec->InstallPath + "/c-last.txt"), "last");
    EXPECT_EQ(InodeOf(rec->InstallPath + "/a-first.txt") == unpacked, c.streamed);
    EXPECT_EQ(held->ranged.load(), c.drop && c.ranges ? 1 : 0);
    EXPECT_EQ(held->parts.load() > 0, c.zip);  // the central directory, read ahead
    EXPECT_EQ(ReadTestFile(rec->DownloadFile), body);
    EXPECT_FALSE(AnyStaging(cache));
    auto [info, ierr] = ReadLocalInfo(cache);
    ASSERT_FALSE(ierr) << ierr.Message();
    ASSERT_EQ(info.Packages.size(), 1u);
    EXPECT_EQ(info.Packages[0].InstallPath, rec->InstallPath);
  }
}

// A cancel while the archive comes in stops the extraction and drops what it unpacked; the
// next install goes on from the partial file and unpacks all of it.
TEST_F(VaskInstallStream, ACancelMidwayLeavesOnlyThePartialFileForTheNextInstall) {
  for (const std::string ext : {"tar.xz", "zip"}) {
    SCOPED_TRACE(ext);
    const std::string cache = MakeTempDir("cache");
    const std::string id = "c" + std::string(ext == "zip" ? "z" : "t");
    const std::string body = Archive(id, ext == "zip");
    auto held = ServeHeld(server_, "/pkgs/" + id + "." + ext, body, kHold);
    VaskPackage p;
    p.Id = id;
    p.Version = "1.0.0";
    p.Url = server_.Url("/pkgs/" + id + "." + ext);
    p.Hash = "sha256-" + Sha256Hex(body);

    *cancel_ = false;
    auto run = std::async(std::launch::async, [&] { return Install(cache, p); });
    ReleaseAtEnd release{held};
    ASSERT_TRUE(WaitUntil([&] { return !FindInStaging(cache, "a-first.txt").empty(); }));
    // Everything the server sent before it held is in the partial file before the cancel.
    const std::string partial = cache + "/" + id + "-v1.0.0." + ext + ".dat";
    std::error_code ec;
    ASSERT_TRUE(WaitUntil([&] { return fs::file_size(partial, ec) == kHold; }));
    *cancel_ = true;
    auto [rec, err] = run.get();  // the server still holds: only the cancel ends the download
    held->released = true;
    EXPECT_FALSE(rec);
    EXPECT_TRUE(err.Is(ErrCancelled())) << err.Message();
    // The partial file, and the record of which answer it continues.
    EXPECT_EQ(Tree(cache), (std::set<std::string>{id + "-v1.0.0." + ext + ".dat",
                                                  id + "-v1.0.0." + ext + ".dat.validator"}));
    EXPECT_EQ(ReadTestFile(partial), body.substr(0, kHold));

    *cancel_ = false;
    std::tie(rec, err) = Install(cache, p);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_TRUE(rec);
    EXPECT_EQ(held->ranged.load(), 1);
    EXPECT_EQ(ReadTestFile(rec->InstallPath + "/a-first.txt"), "first");
    EXPECT_EQ(ReadTestFile(rec->InstallPath + "/c-last.txt"), "last");
    EXPECT_FALSE(AnyStaging(cache));
  }
}

// A zip unpacked while it downloads installs what the same zip unpacked from its file does,
// which is the road taken when the site refuses range requests: the same files, contents,
// modes and links.
TEST_F(VaskInstallStream, AStreamedZipInstallsWhatItsFileWouldAndRefusedRangesFallBack) {
  using testing::Dir;
  using testing::File;
  testing::ZipItem dos = File("eq/dos.txt", "dos");
  dos.opsys = 0;  // DOS, read-only
  dos.dos_attrs = 0x01;
  testing::ZipItem fat = Dir("eq/META-INF/");
  fat.opsys = 0;  // host FAT, no attributes: a folder by its "/" alone
  testing::ZipItem big = File("eq/data/big.bin", testing::Noise(3 << 20));
  big.store = true;
  testing::MakeZip(work_ + "/eq.zip",
                   {Dir("eq/"), fat, Dir("eq/bin/", 0750), File("eq/bin/run", "#!/bin/sh\n", 0755),
                    File("eq/private", "p", 0600), File("eq/ro", "r", 0444), File("eq/empty", ""),
                    dos, testing::Link("eq/bin/go", "run"), File("eq/deep/a/b/c.txt", "c"),
                    File("eq/data/text", std::string(1 << 20, 'x')), big});
  const std::string body = ReadTestFile(work_ + "/eq.zip");

  struct Installed {
    std::string root;
    std::string error;
  };
  auto install = [&](bool streamed) {
    const std::string cache = MakeTempDir("cache");
    const std::string file = streamed ? "/pkgs/eq.zip" : "/refusing/eq.zip";
    VaskPackage p;
    p.Id = "eq";
    p.Version = "1.0.0";
    p.Url = server_.Url(file);
    p.Hash = "sha256-" + Sha256Hex(body);
    if (!streamed) {
      server_.Serve(file, body, "application/octet-stream");  // ignores ranges
      auto [rec, err] = Install(cache, p);
      return Installed{rec ? rec->InstallPath : "", err.Message()};
    }
    auto held = ServeHeld(server_, file, body, body.size() - (1 << 20));
    auto run = std::async(std::launch::async, [&] { return Install(cache, p); });
    ReleaseAtEnd release{held};
    EXPECT_TRUE(WaitUntil([&] { return !FindInStaging(cache, "private").empty(); }))
        << "nothing unpacked while the download was held";
    held->released = true;
    auto [rec, err] = run.get();
    EXPECT_GT(held->parts.load(), 0);
    return Installed{rec ? rec->InstallPath : "", err.Message()};
  };
  const Installed streamed = install(true), fromFile = install(false);
  ASSERT_EQ(streamed.error, "");
  ASSERT_EQ(fromFile.error, "");
  const auto refused = server_.Requests("/refusing/eq.zip");
  ASSERT_EQ(refused.size(), 2u);  // the range request answered whole and cut short, the download
  EXPECT_EQ(refused[0].Header("Range"), "bytes=-262144");

  const std::set<std::string> tree = Tree(streamed.root);
  EXPECT_EQ(tree, Tree(fromFile.root));
  EXPECT_EQ(tree.count("bin/go"), 1u);
  for (const std::string& rel : tree) {
    SCOPED_TRACE(rel);
    const std::string a = streamed.root + "/" + rel, b = fromFile.root + "/" + rel;
    EXPECT_EQ(testing::ModeOf(a), testing::ModeOf(b));
    if (fs::is_symlink(a)) {
      EXPECT_EQ(fs::read_symlink(a), fs::read_symlink(b));
    } else if (fs::is_regular_file(a)) {
      EXPECT_EQ(ReadTestFile(a), ReadTestFile(b));
    }
  }
  EXPECT_EQ(testing::ModeOf(streamed.root + "/bin"), 0750);
  EXPECT_EQ(testing::ModeOf(streamed.root + "/dos.txt"), 0444);
  EXPECT_EQ(testing::ModeOf(streamed.root + "/META-INF"), 0755);
  EXPECT_EQ(ReadTestFile(streamed.root + "/data/big.bin"), testing::Noise(3 << 20));
}

// A site that holds its answers to the central directory's range requests (silent, cut off
// part-way, or trickled below the floor) is taken as one that refuses ranges: the zip is
// downloaded whole and installed from its file.
TEST_F(VaskInstallStream, AZipWhoseRangeAnswersAreHeldIsDownloadedWhole) {
  kelt::testing::ShortPatience patience;
  const std::string body = Archive("hz", true);
  using kelt::testing::Hold;
  using kelt::testing::HoldingServer;
  auto range = [&](const kelt::testing::RecordedRequest& req) {
    const size_t n = std::stoull(req.Header("Range").substr(7));  // "bytes=-N"
    const size_t from = body.size() - n;
    return HoldingServer::Response(206, body.substr(from),
                                   "Content-Range: bytes " + std::to_string(from) + "-" +
                                       std::to_string(body.size() - 1) + "/" +
                                       std::to_string(body.size()) + "\r\n");
  };
  struct Case {
    std::string name;
    std::function<Hold(const std::string& answer)> hold;
  } cases[] = {
      {"silent", [](const std::string&) { return Hold::Silent(); }},
      {"cut off", [](const std::string& a) { return Hold::Prefix(a.substr(0, a.size() / 2)); }},
      {"trickled",
       [](const std::string& a) {
         Hold h = Hold::Trickle(a.substr(100), 1, 300);
         h.sent = a.substr(0, 100);
         return h;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HoldingServer site([&](const kelt::testing::RecordedRequest& req, int) {
      if (!req.Header("Range").empty()) return c.hold(range(req));
      return Hold::Whole(HoldingServer::Response(200, body));
    });
    const std::string cache = MakeTempDir("cache");
    VaskPackage p;
    p.Id = "hz";
    p.Version = "1.0.0";
    p.Url = site.Url("/hz.zip");
    p.Hash = "sha256-" + Sha256Hex(body);
    v_api::DownloadOptions work = v_api::DefaultSecurityOptions();
    work.allowHttp = true;
    auto [rec, err] = InstallPackage(cache, p.Id, p.Version, false, {}, &work,
                                     nullptr, nullptr, &p);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_TRUE(rec);
    EXPECT_EQ(ReadTestFile(rec->InstallPath + "/c-last.txt"), "last");
    EXPECT_EQ(ReadTestFile(rec->InstallPath + "/b-big.bin"), testing::Noise(4 << 20));
    const auto reqs = site.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].Header("Range"), "bytes=-262144");
    EXPECT_EQ(reqs[1].Header("Range"), "");
  }
}

// A site whose range answers hold another central directory than the archive it sends (of the
// same size): what was unpacked from them is never installed, and the archive that passed its
// check is unpacked from its file instead. The two differ only in the last entry's name, far
// into the directory.
TEST_F(VaskInstallStream, AZipWhoseRangesDisagreeWithItsDownloadIsUnpackedFromItsFile) {
  auto make = [&](const std::string& last) {
    testing::ZipItem big = testing::File("two/big.bin", testing::Noise(1 << 20));
    big.store = true;
    std::vector<testing::ZipItem> items = {testing::Dir("two/"), big};
    for (int i = 0; i < 2000; ++i) items.push_back(testing::File("two/f" + std::to_string(i), "x"));
    items.push_back(testing::File("two/" + last, "end"));
    const std::string file = work_ + "/" + last + ".zip";
    testing::MakeZip(file, items);
    return ReadTestFile(file);
  };
  const std::string real = make("zz-good"), decoy = make("zz-evil");
  ASSERT_EQ(real.size(), decoy.size());
  std::atomic<int> parts{0};
  server_.Handle("/pkgs/two.zip", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string range = req.get_header_value("Range");
    size_t from = 0, to = 0, tail = 0;
    const size_t size = real.size();
    const bool suffix = std::sscanf(range.c_str(), "bytes=-%zu", &tail) == 1 && tail > 0;
    const bool bounded = std::sscanf(range.c_str(), "bytes=%zu-%zu", &from, &to) == 2;
    const_cast<httplib::Request&>(req).ranges.clear();
    if (!suffix && !bounded) return res.set_content(real, "application/octet-stream");
    if (suffix) from = size - std::min(tail, size), to = size - 1;
    to = std::min(to, size - 1);
    ++parts;
    res.status = 206;
    res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(to) +
                                        "/" + std::to_string(size));
    res.set_content(decoy.substr(from, to - from + 1), "application/octet-stream");
  });
  const std::string cache = MakeTempDir("cache");
  VaskPackage p;
  p.Id = "two";
  p.Version = "1.0.0";
  p.Url = server_.Url("/pkgs/two.zip");
  p.Hash = "sha256-" + Sha256Hex(real);
  auto [rec, err] = Install(cache, p);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(rec);
  EXPECT_GT(parts.load(), 0);
  EXPECT_EQ(ReadTestFile(rec->InstallPath + "/zz-good"), "end");
  EXPECT_FALSE(fs::exists(rec->InstallPath + "/zz-evil"));
  EXPECT_EQ(Tree(rec->InstallPath).size(), 2002u);
}

// The largest disk use inside the staging folders below a folder, sampled every few
// milliseconds while it runs.
class StagedPeak {
 public:
  explicit StagedPeak(std::string root)
      : root_(std::move(root)), sampler_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            peak_ = std::max(peak_.load(), Now());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {}
  ~StagedPeak() { sampler_.request_stop(); }
  uint64_t Peak() const { return peak_; }
  // What the staging folders take on disk now.
  uint64_t Now() const {
    uint64_t used = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      struct stat st;
      if (it->path().string().find(std::string("/") + kStagingPrefix) != std::string::npos &&
          ::lstat(it->path().c_str(), &st) == 0)
        used += static_cast<uint64_t>(st.st_blocks) * 512;
    }
    return used;
  }

 private:
  std::string root_;
  std::atomic<uint64_t> peak_{0};
  std::jthread sampler_;
};

// An archive that expands a hundredfold: before its check, its unpack stages no more than the
// bound, and a mismatch then leaves nothing; once the check has passed, it is unpacked whole.
TEST_F(VaskInstallStream, BeforeItsCheckAnArchiveStagesAtMostTheBound) {
  constexpr size_t kZeros = 160 << 20;
  const std::string noise = testing::Noise(3 << 20);
  std::string tarXz, zip;
  {
    const std::string src = work_ + "/bomb";
    WriteTestFile(src + "/bomb/a-zeros", "");
    fs::resize_file(src + "/bomb/a-zeros", kZeros);  // read back as zeros, stored nowhere
    WriteTestFile(src + "/bomb/b-noise", noise);
    const std::string out = work_ + "/bomb.tar.xz";
    const std::string cmd = "tar --sort=name -cf - -C '" + src +
                            "' bomb | xz -1 -T2 "
                            "--block-size=262144 > '" +
                            out + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    tarXz = ReadTestFile(out);
    testing::ZipItem big = testing::File("bomb/a-zeros", std::string(kZeros, '\0'));
    testing::ZipItem rest = testing::File("bomb/b-noise", noise);
    rest.store = true;
    testing::MakeZip(work_ + "/bomb.zip", {testing::Dir("bomb/"), big, rest});
    zip = ReadTestFile(work_ + "/bomb.zip");
  }
  int n = 0;
  for (bool isZip : {false, true}) {
    for (bool matches : {false, true}) {
      SCOPED_TRACE(std::string(isZip ? "zip" : "tar.xz") + (matches ? ", matching" : ", mismatch"));
      const std::string id = "bomb" + std::to_string(++n);
      const std::string cache = MakeTempDir("cache");
      const std::string& body = isZip ? zip : tarXz;
      const std::string file = "/pkgs/" + id + (isZip ? ".zip" : ".tar.xz");
      // Held with all of the zeros in: unbounded, they would be unpacked whole meanwhile.
      auto held = ServeHeld(server_, file, body, body.size() - (1 << 20));
      VaskPackage p;
      p.Id = id;
      p.Version = "1.0.0";
      p.Dir = ".";
      p.Url = server_.Url(file);
      p.Hash = "sha256-" + Sha256Hex(matches ? body : body + "x");

      StagedPeak peak(cache);
      auto run = std::async(std::launch::async, [&] { return Install(cache, p); });
      ReleaseAtEnd release{held};
      ASSERT_TRUE(WaitUntil([&] { return held->reached && peak.Now() >= kStageFloor / 2; }))
          << "the unpack did not begin while the download was held";
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      const uint64_t beforeCheck = peak.Peak();
      held->released = true;
      auto [rec, err] = run.get();

      EXPECT_LE(beforeCheck, kStageFloor + (256 << 10));
      if (!matches) {
        EXPECT_NE(err.Message().find("hash mismatch for downloaded file"), std::string::npos)
            << err.Message();
        EXPECT_LE(peak.Peak(), kStageFloor + (256 << 10));
        EXPECT_EQ(Tree(cache), std::set<std::string>{}) << "left something behind";
        continue;
      }
      ASSERT_FALSE(err) << err.Message();
      ASSERT_TRUE(rec);
      EXPECT_EQ(fs::file_size(rec->InstallPath + "/bomb/a-zeros"), kZeros);
      EXPECT_EQ(ReadTestFile(rec->InstallPath + "/bomb/b-noise"), noise);
      EXPECT_FALSE(AnyStaging(cache));
      fs::remove_all(cache);
    }
  }
}

// Folders cost the bound too, those a deep name makes on its way included: a zip of nothing
// but deep folder names makes no more of them before its check than the bound allows.
TEST_F(VaskInstallStream, BeforeItsCheckAZipMakesAtMostTheBoundInFolders) {
  constexpr int kEntries = 300, kDepth = 100;  // 30,000 folders
  std::string deep;
  for (int i = 0; i < kDepth - 1; ++i) deep += "a/";
  std::vector<testing::ZipItem> items;
  for (int i = 0; i < kEntries; ++i)
    items.push_back(testing::Dir("deep/d" + std::to_string(i) + "/" + deep));
  // Past the end of the file read ahead, so that the download is held.
  std::mt19937 noise(62);
  std::string padding(300 << 10, '\0');
  for (char& c : padding) c = static_cast<char>(noise());
  items.push_back(testing::File("deep/padding", padding));
  testing::MakeZip(work_ + "/deep.zip", items);
  const std::string body = ReadTestFile(work_ + "/deep.zip");
  const std::string cache = MakeTempDir("cache");
  auto held = ServeHeld(server_, "/pkgs/deep.zip", body, 1);
  VaskPackage p;
  p.Id = "deep";
  p.Version = "1.0.0";
  p.Url = server_.Url("/pkgs/deep.zip");
  p.Hash = "sha256-" + Sha256Hex(body);
  const auto folders = [&] {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(cache, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      n += it->is_directory(ec) && !it->is_symlink(ec);
    return n;
  };

  auto run = std::async(std::launch::async, [&] { return Install(cache, p); });
  ReleaseAtEnd release{held};
  ASSERT_TRUE(WaitUntil([&] { return held->reached.load(); }));
  size_t before = 0;
  for (size_t last = SIZE_MAX; before != last;) {  // until the unpack stops making folders
    last = before;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    before = folders();
  }
  held->released = true;
  auto [rec, err] = run.get();

  EXPECT_LE(before, kStageFloor / 4096 + kDepth + 2);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(rec);
  EXPECT_TRUE(
      fs::is_directory(rec->InstallPath + "/d" + std::to_string(kEntries - 1) + "/" + deep));
  EXPECT_FALSE(AnyStaging(cache));
}

// A tar that ends before its compressed stream does (data past its end marker): tar stops
// reading early, and the decompressor's output that nobody takes then must not hold up the
// install, which ends as the unpack of the same file does.
TEST_F(VaskInstallStream, ATarEndingBeforeItsStreamEndsAsItsFileWould) {
  const std::string id = "trail";
  const std::string src = work_ + "/" + id;
  WriteTestFile(src + "/" + id + "/a.txt", "a");
  const std::string tar = src + ".tar";
  const std::string cmd = "tar -cf '" + tar + "' -C '" + src + "' " + id;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string body = testing::Xz(ReadTestFile(tar) + std::string(8 << 20, '\0'), work_);
  WriteTestFile(work_ + "/trail.tar.xz", body);
  auto [listed, fileErr] = doUnpack(work_ + "/trail.tar.xz", MakeTempDir("from-file"), false);

  const std::string cache = MakeTempDir("cache");
  auto held = ServeHeld(server_, "/pkgs/trail.tar.xz", body, body.size());
  held->released = true;
  VaskPackage p;
  p.Id = id;
  p.Version = "1.0.0";
  p.Url = server_.Url("/pkgs/trail.tar.xz");
  p.Hash = "sha256-" + Sha256Hex(body);
  auto run = std::async(std::launch::async, [&] { return Install(cache, p); });
  if (run.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    *cancel_ = true;  // ends the programs, so that the test itself ends
    ADD_FAILURE() << "the install did not end";
  }
  auto [rec, err] = run.get();
  EXPECT_EQ(static_cast<bool>(err), static_cast<bool>(fileErr)) << err.Message();
  EXPECT_EQ(rec.has_value(), !fileErr);
  if (err) {
    EXPECT_NE(err.Message().find("tar extraction failed"), std::string::npos) << err.Message();
  }
  EXPECT_FALSE(AnyStaging(cache));
}

}  // namespace
}  // namespace kelt::vask::v_go
