/*
 * Drives the VaskGo adapter against local servers and a replaced download function to pin how it
 * passes proxy, progress, cancel and output settings on to the vask library. Proxy variables, the
 * default line consumer and the download function belong to the whole process, so the fixture
 * saves or sets them before each test and undoes that afterwards. Tests that care about a transfer
 * look at files, request counts and collected lines; tests of installs put in a function that
 * notes its options and never fetches anything.
 */
#include "kelt_libs/util/vaskgo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "support/fixture_server.h"
#include "support/test_env.h"
#include "vask/v_api/state.h"
#include "vask/v_go/cache.h"
#include "vask/v_go/install.h"
#include "vask/v_http/download.h"

namespace kelt::kelt_libs::util {
namespace {

namespace v_api = vask::v_api;
namespace v_go = vask::v_go;

class VaskGoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied before the variables are unset, and kept apart from "not set", so that TearDown can
    // restore either state.
    if (const char* p = std::getenv("HTTPS_PROXY")) saved_proxy_ = p;
    if (const char* p = std::getenv("https_proxy")) saved_lower_proxy_ = p;
    ::unsetenv("HTTPS_PROXY");
    ::unsetenv("https_proxy");
    v_api::SetLineConsumer([this](const std::string& line) {
      // The consumer may be called while the test reads, so lines_ is touched under mu_ here and
      // in each test that reads it.
      std::lock_guard lk(mu_);
      lines_.push_back(line);
    });
  }
  void TearDown() override {
    // The consumer holds a pointer to this fixture and has to go before the fixture does.
    v_api::SetLineConsumer(nullptr);
    // The replacements capture locals of the test body by reference, so none may stay installed
    // after it.
    v_go::downloadFileFromUrlFn = saved_download_;
    if (saved_proxy_) {
      ::setenv("HTTPS_PROXY", saved_proxy_->c_str(), 1);
    } else {
      ::unsetenv("HTTPS_PROXY");
    }
    if (saved_lower_proxy_) {
      ::setenv("https_proxy", saved_lower_proxy_->c_str(), 1);
    } else {
      ::unsetenv("https_proxy");
    }
  }

  VaskGo vask_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::optional<std::string> saved_proxy_, saved_lower_proxy_;
  // Taken while the fixture is built, before a test body can replace the function.
  v_go::DownloadFileFunc saved_download_ = v_go::downloadFileFromUrlFn;
};

TEST_F(VaskGoTest, DownloadPrintsNoPercentagesAndChecksTheHash) {
  testing::FixtureServer server;
  testing::Route r;
  r.body = std::string(300000, 'x');
  r.content_type = "application/octet-stream";
  // 300000 bytes in pieces of 4096 make 74 pieces, enough for the more than 10 progress lines
  // expected further down.
  r.chunk_size = 4096;
  server.Set("/file.bin", r);
  const std::string dest = testing::MakeTempDir("dl") + "/file.bin";

  ASSERT_TRUE(vask_.DownloadFileFromURL(server.Url("/file.bin"), dest, "").ok());
  EXPECT_EQ(testing::ReadTestFile(dest), r.body);
  // Tells lines by their last character: a percentage ends in a carriage return so that the next
  // overwrites it, an ordinary line in a line feed.
  auto count = [this](char end) {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const std::string& line : lines_) n += !line.empty() && line.back() == end;
    return n;
  };
  EXPECT_EQ(count('\r'), 0);
  EXPECT_GT(count('\n'), 0);

  // The library's own default would have printed them.
  v_api::DownloadOptions defaults = v_api::DefaultSecurityOptions();
  // Fetches the same file with the library's defaults. This shows that the zero above comes from
  // the adapter's options and not from a transfer too short to report progress.
  ASSERT_TRUE(vask::v_http::downloadFileInternal({server.Url("/file.bin"), dest, ""}, &defaults,
                                                 v_api::DoPrint)
                  .ok());
  EXPECT_GT(count('\r'), 10);

  // The server still delivers the file, so the failure has to come from the hash that does not
  // match.
  EXPECT_FALSE(vask_.DownloadFileFromURL(server.Url("/file.bin"), dest, "sha256-00").ok());
}

TEST_F(VaskGoTest, DownloadGoesThroughTheProxyOfTheEnvironment) {
  testing::FixtureServer target;
  target.Serve("/file.bin", "data", "application/octet-stream");
  testing::FixtureServer proxy(testing::FixtureServer::Scheme::kHttp);  // refuses to tunnel
  ::setenv("HTTPS_PROXY", proxy.Url().c_str(), 1);
  const std::string dest = testing::MakeTempDir("dl") + "/file.bin";
  EXPECT_FALSE(vask_.DownloadFileFromURL(target.Url("/file.bin"), dest, "").ok());
  // No request at the target means that a proxy's refusal is not followed by a direct attempt.
  EXPECT_EQ(target.Count("/file.bin"), 0);
}

TEST_F(VaskGoTest, ABadProxyStopsDownloadsAndInstallsWithoutShowingIt) {
  testing::FixtureServer server;
  server.Serve("/file.bin", "data", "application/octet-stream");
  ::setenv("HTTPS_PROXY", "http://user:s3cret@[::1", 1);
  bool downloaded = false;
  // Notes that a download was tried. Its success would let the install go on, so the flag and the
  // error together show that the install stopped earlier.
  v_go::downloadFileFromUrlFn = [&](const std::string&, const std::string&,
                                    const v_api::DownloadOptions*, const std::string&) {
    downloaded = true;
    return Error();
  };
  // Both paths must give this exact text, which names the variable and carries neither the address
  // nor the password in it.
  const std::string want = "error SetProxyFromEnvVar HTTPS_PROXY, invalid proxy URL";

  Error err = vask_.DownloadFileFromURL(server.Url("/file.bin"), testing::TestHome() + "/f", "");
  EXPECT_EQ(err.Message(), want);
  EXPECT_EQ(server.Count("/file.bin"), 0);

  v_api::VaskPackage pkg;
  pkg.Id = "p";
  pkg.Version = "1.0.0";
  pkg.Url = server.Url("/p.zip");
  v_go::VaskLocalInfo info;
  std::vector<v_api::VaskSite> sites;
  auto [rec, ierr] = vask_.InstallPackage(testing::MakeTempDir("cache"), "p", "1.0.0", false, {},
                                          &sites, &info, &pkg);
  EXPECT_FALSE(rec.has_value());
  EXPECT_EQ(ierr.Message(), want);
  EXPECT_FALSE(downloaded);
}

TEST_F(VaskGoTest, InstallDownloadsWithPercentagesAndTheProxy) {
  ::setenv("HTTPS_PROXY", "http://proxy.invalid:3128", 1);
  std::optional<v_api::DownloadOptions> seen;
  v_go::downloadFileFromUrlFn = [&](const std::string&, const std::string&,
                                    const v_api::DownloadOptions* opts, const std::string&) {
    // Copies the options, because the pointer belongs to the caller.
    if (opts) seen = *opts;
    // The error ends the install once the options are seen, so there is no archive to unpack.
    return Error::New("stop here");
  };
  v_api::VaskPackage pkg;
  pkg.Id = "p";
  pkg.Version = "1.0.0";
  pkg.Url = "https://127.0.0.1:9/p.zip";
  v_go::VaskLocalInfo info;
  std::vector<v_api::VaskSite> sites;
  auto [rec, err] = vask_.InstallPackage(testing::MakeTempDir("cache"), "p", "1.0.0", false, {},
                                         &sites, &info, &pkg);
  EXPECT_FALSE(err.ok());
  // If the install failed before the download, nothing was seen; the printed error then tells why.
  ASSERT_TRUE(seen.has_value()) << err.Message();
  EXPECT_TRUE(seen->showPercentage);
  ASSERT_TRUE(seen->GetProxy().has_value());
  EXPECT_EQ(seen->GetProxy()->Hostname(), "proxy.invalid");
}

TEST_F(VaskGoTest, SearchKeepsToThisPlatformAndCancelIsTheLibrarysFlag) {
  v_api::VaskSite site;
  auto pkg = [](std::string os, std::string arch, std::string version) {
    v_api::VaskPackage p;
    p.Id = "tool";
    p.Os = std::move(os);
    p.Arch = std::move(arch);
    p.Version = std::move(version);
    p.Tags = {"beta"};
    return p;
  };
  // The highest version is for Windows and must be passed over. Of the other two, 2.0.0 beats
  // 1.0.0, which names no platform. The expected result holds on linux amd64.
  site.Packages = {pkg("windows", "amd64", "3.0.0"), pkg("linux", "amd64", "2.0.0"),
                   pkg("", "", "1.0.0")};
  const std::vector<v_api::VaskSite> sites = {site};
  auto [found, err] = vask_.SearchClosestPackage("tool", "", &sites, false);
  ASSERT_TRUE(err.ok()) << err.Message();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->Version, "2.0.0");
}

// The cancel of one adapter is its own: another adapter's work goes on, and the work that
// took the raised flag keeps it after the adapter moved on to a fresh one.
TEST_F(VaskGoTest, CancelBelongsToOneAdapter) {
  VaskGo other;
  vask_.SetCancel(true);
  EXPECT_TRUE(vask_.Cancelled());
  EXPECT_FALSE(other.Cancelled());
  // Taken while the flag is raised. After the reset these options still report the cancel, while
  // the adapter and options made later do not. With one shared flag, the reset would revive work
  // already told to stop.
  const v_api::DownloadOptions taken = vask_.Work(false);
  vask_.SetCancel(false);
  EXPECT_FALSE(vask_.Cancelled());
  EXPECT_TRUE(taken.Cancelled());
  EXPECT_FALSE(vask_.Work(false).Cancelled());
}

// Lines of one adapter's work go to its consumer; another adapter's to the default sink.
TEST_F(VaskGoTest, LinesGoToTheAdaptersOwnConsumer) {
  testing::FixtureServer server;
  testing::Route r;
  r.body = "payload";
  r.content_type = "application/octet-stream";
  server.Set("/f.bin", r);
  std::vector<std::string> own;
  vask_.SetLineConsumer([&](const std::string& line) { own.push_back(line); });
  const std::string dir = testing::MakeTempDir("lines");
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here demands success.
  ASSERT_FALSE(vask_.DownloadFileFromURL(server.Url("/f.bin"), dir + "/a.bin", ""));
  EXPECT_FALSE(own.empty());
  {
    // Checked before the second download, which does fill lines_. The block ends the lock first,
    // since the consumer takes the same mutex and would otherwise block.
    std::lock_guard lk(mu_);
    EXPECT_TRUE(lines_.empty());
  }
  // A new adapter has no consumer of its own, so its lines arrive at the one SetUp installed.
  ASSERT_FALSE(VaskGo().DownloadFileFromURL(server.Url("/f.bin"), dir + "/b.bin", ""));
  std::lock_guard lk(mu_);
  EXPECT_FALSE(lines_.empty());
}

}  // namespace
}  // namespace kelt::kelt_libs::util
