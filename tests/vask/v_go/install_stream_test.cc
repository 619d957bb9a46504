// A tar archive is unpacked while it downloads: its start is in the staging folder before the
// rest has arrived, and that tree is what gets installed once the download has passed its
// check. A failed check, a cancel or a restarted transfer never lets the streamed tree in.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <future>

#include "support/fixture_server.h"
#include "support/test_env.h"
#include "unpack_fixture.h"
#include "vask/v_api/state.h"
#include "vask/v_go/cache.h"
#include "vask/v_go/install.h"
#include "vask/v_go/local.h"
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
    SetDownloadCacheDirectory("");
    ::umask(old_umask_);
  }

  // A tar.xz of <id>/a-first.txt, a 4 MiB <id>/b-big.bin and <id>/c-last.txt, in that order.
  std::string Archive(const std::string& id) {
    const std::string src = work_ + "/" + id;
    WriteTestFile(src + "/" + id + "/a-first.txt", "first");
    WriteTestFile(src + "/" + id + "/b-big.bin", testing::Noise(4 << 20));
    WriteTestFile(src + "/" + id + "/c-last.txt", "last");
    const std::string tar = src + ".tar";
    const std::string cmd = "tar --sort=name -cf '" + tar + "' -C '" + src + "' " + id;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return testing::Xz(ReadTestFile(tar), work_);
  }

  InstallResult Install(const VaskPackage& p) {
    v_api::DownloadOptions work = v_api::DefaultSecurityOptions();
    work.cancel = cancel_;
    return InstallPackage(p.Id, p.Version, false, {}, &work, nullptr, nullptr, &p);
  }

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
    bool single;     // unpacked straight into the cache (ForceClean)
    bool drop;       // the connection closes at the hold
    bool ranges;     // the server answers the resumed request with the rest only
    bool wrongHash;  // the archive does not match the package's hash
    bool installs;
    bool streamed;  // what was unpacked during the download is what is installed
  } cases[] = {
      {"side by side", false, false, true, false, true, true},
      {"single version", true, false, true, false, true, true},
      {"dropped and resumed", false, true, true, false, true, true},
      {"dropped, resumed single version", true, true, true, false, true, true},
      {"dropped and sent again from the start", false, true, false, false, true, false},
      {"hash mismatch", false, false, true, true, false, false},
      {"hash mismatch, single version", true, false, true, true, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "s" + std::to_string(++n);
    const std::string cache = MakeTempDir("cache");
    SetDownloadCacheDirectory(cache);
    const std::string body = Archive(id);
    auto held = ServeHeld(server_, "/pkgs/" + id + ".tar.xz", body, kHold);
    held->drop = c.drop;
    held->ranges_after_drop = c.ranges;
    VaskPackage p;
    p.Id = id;
    p.Version = "1.0.0";
    p.ForceClean = c.single;
    p.Url = server_.Url("/pkgs/" + id + ".tar.xz");
    p.Hash = "sha256-" + Sha256Hex(c.wrongHash ? body + "x" : body);

    auto run = std::async(std::launch::async, [&] { return Install(p); });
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
    EXPECT_EQ(ReadTestFile(rec->DownloadFile), body);
    EXPECT_FALSE(AnyStaging(cache));
    auto [info, ierr] = ReadLocalInfo();
    ASSERT_FALSE(ierr) << ierr.Message();
    ASSERT_EQ(info.Packages.size(), 1u);
    EXPECT_EQ(info.Packages[0].InstallPath, rec->InstallPath);
  }
}

// A cancel while the archive comes in stops the extraction and drops what it unpacked; the
// next install goes on from the partial file and unpacks all of it.
TEST_F(VaskInstallStream, ACancelMidwayLeavesOnlyThePartialFileForTheNextInstall) {
  const std::string cache = MakeTempDir("cache");
  SetDownloadCacheDirectory(cache);
  const std::string body = Archive("c");
  auto held = ServeHeld(server_, "/pkgs/c.tar.xz", body, kHold);
  VaskPackage p;
  p.Id = "c";
  p.Version = "1.0.0";
  p.Url = server_.Url("/pkgs/c.tar.xz");
  p.Hash = "sha256-" + Sha256Hex(body);

  auto run = std::async(std::launch::async, [&] { return Install(p); });
  ReleaseAtEnd release{held};
  ASSERT_TRUE(WaitUntil([&] { return !FindInStaging(cache, "a-first.txt").empty(); }));
  // Everything the server sent before it held is in the partial file before the cancel.
  const std::string partial = cache + "/c-v1.0.0.tar.xz.dat";
  std::error_code ec;
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::file_size(partial, ec) == kHold; }));
  *cancel_ = true;
  auto [rec, err] = run.get();  // the server still holds: only the cancel ends the download
  held->released = true;
  EXPECT_FALSE(rec);
  EXPECT_TRUE(err.Is(ErrCancelled())) << err.Message();
  EXPECT_EQ(Tree(cache), std::set<std::string>{"c-v1.0.0.tar.xz.dat"});
  EXPECT_EQ(ReadTestFile(partial), body.substr(0, kHold));

  *cancel_ = false;
  std::tie(rec, err) = Install(p);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(rec);
  EXPECT_EQ(held->ranged.load(), 1);
  EXPECT_EQ(ReadTestFile(rec->InstallPath + "/a-first.txt"), "first");
  EXPECT_EQ(ReadTestFile(rec->InstallPath + "/c-last.txt"), "last");
  EXPECT_FALSE(AnyStaging(cache));
}

}  // namespace
}  // namespace kelt::vask::v_go
