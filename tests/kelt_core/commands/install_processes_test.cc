// Installs in separate processes sharing one HOME: two at once, and one killed with SIGKILL
// in the middle of its download.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/defer.h"
#include "base/process.h"
#include "site_fixture.h"

namespace kelt::kelt_core::commands::testing {
namespace {

using namespace std::chrono_literals;
using kelt::testing::ReadTestFile;

// Polls `cond` for up to 30 s (a safety net, not a timing assertion).
template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 3000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// Bytes that do not compress, so an archive holding them is as large as they are.
std::string Noise(size_t n) {
  std::string s(n, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (auto& c : s) {
    x ^= x >> 12, x ^= x << 25, x ^= x >> 27;
    c = static_cast<char>((x * 2685821657736338717ull) >> 56);
  }
  return s;
}

// One install in a child process; its output is collected while it runs.
class Child {
 public:
  explicit Child(std::vector<std::string> refs) : cmd(KELT_INSTALL_CHILD, std::move(refs)) {
    auto [o, oerr] = cmd.StdoutPipe();
    auto [e, eerr] = cmd.StderrPipe();
    EXPECT_FALSE(oerr || eerr);
    EXPECT_FALSE(cmd.Start());
    out_ = std::thread([this, o = o] {
      char buf[4096];
      for (;;) {
        auto [n, err] = o->Read(buf, sizeof buf);
        if (err || n == 0) break;
        std::lock_guard<std::mutex> l(mu_);
        stdout_.append(buf, n);
      }
    });
    err_ = std::async(std::launch::async, [e = e] { return e->ReadAll().first; });
  }
  ~Child() {
    if (out_.joinable()) Finish();
  }
  std::string Stdout() {
    std::lock_guard<std::mutex> l(mu_);
    return stdout_;
  }
  // Waits for the end of the child and of its output.
  void Finish() {
    (void)cmd.Wait();  // the callers read its end through ExitCode()
    out_.join();
    stderrText = err_.get();
  }

  proc::Cmd cmd;
  std::string stderrText;

 private:
  std::mutex mu_;
  std::string stdout_;
  std::thread out_;
  std::future<std::string> err_;
};

class InstallProcessTest : public SiteTest {
 protected:
  // An archive package of about `size` bytes, served in pieces with a pause before each.
  Package Slow(const std::string& id, size_t size, int delayMs) {
    Package p = Pkg(id, "1.0.0", "", {{"data.bin", Noise(size)}});
    server_.Update(ArchivePath(p), [delayMs](kelt::testing::Route& r) {
      r.chunk_size = 8 * 1024;
      r.chunk_delay_ms = delayMs;
    });
    return p;
  }
  int ArchiveGets(const Package& p) {
    int n = 0;
    for (const auto& r : server_.Requests(ArchivePath(p))) n += r.method == "GET";
    return n;
  }
};

TEST_F(InstallProcessTest, TwoProcessesInstallingAtOnceBothFinish) {
  Package a = Pkg("alpha", "1.0.0");
  Package b = Pkg("beta", "1.0.0");
  // The first download is held until the second process waits for the core lock.
  std::atomic<bool> entered{false}, release{false};
  Defer releaseOnEveryWayOut([&] { release = true; });
  const std::string zip = ZipBytes({{"alpha/bin/tool", "#!/bin/sh\necho alpha\n", 0755}});
  a.Archives[0].Signature = Sha256Hash(zip);
  Catalogue({a, b});
  server_.Handle(ArchivePath(a), [&](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "GET") {
      entered = true;
      for (int i = 0; i < 3000 && !release; ++i) std::this_thread::sleep_for(10ms);
    }
    res.set_content(zip, "application/zip");
  });

  Child first({"alpha"});
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));
  Child second({"beta"});
  const bool waited = Eventually([&] {
    return second.Stdout().find("another KELT action is in progress, please wait...") !=
           std::string::npos;
  });
  release = true;
  first.Finish();
  second.Finish();
  EXPECT_TRUE(waited) << second.Stdout();
  EXPECT_EQ(first.cmd.ExitCode(), 0) << first.stderrText;
  EXPECT_EQ(second.cmd.ExitCode(), 0) << second.stderrText;
  EXPECT_EQ(Recorded(), "alpha/1.0.0 beta/1.0.0");
  for (const auto& p : Locals()) EXPECT_TRUE(std::filesystem::exists(p.Path + "/bin/tool"));
}

// Whether the archive cache holds a folder whose name begins with `prefix`.
bool FolderStartingWith(const std::string& dir, const std::string& prefix) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.path().filename().string().rfind(prefix, 0) == 0 && e.is_directory(ec)) return true;
  return false;
}

TEST_F(InstallProcessTest, AnInstallKilledHalfWayLeavesNothingHalfRecorded) {
  const std::string cache = KeltDir() + "/installs/archive";
  std::vector<ZipEntry> many;
  for (int i = 0; i < 3000; ++i) many.push_back({"f/" + std::to_string(i), Noise(512)});
  struct Case {
    std::string when;
    Package pkg;
    std::function<bool()> reached;
  } cases[] = {
      // In the middle of the download.
      {"download", Slow("big", 1024 * 1024, 20),
       [&] { return std::filesystem::exists(cache + "/big-v1.0.0.zip.dat"); }},
      // In the middle of the unpack, which goes into a staging folder first.
      {"unpack", Pkg("wide", "1.0.0", "", many),
       [&] { return FolderStartingWith(cache, ".kelt-unpack-"); }},
  };
  std::vector<Package> catalogue = {Pkg("keep", "1.0.0")};
  for (const auto& c : cases) catalogue.push_back(c.pkg);
  Catalogue(catalogue);
  ASSERT_FALSE(InstallRefs({"keep"}).second);

  std::string recorded = "keep/1.0.0";
  for (auto& c : cases) {
    Child killed({c.pkg.Id});
    const bool reached = Eventually(c.reached);
    ASSERT_FALSE(killed.cmd.Signal(SIGKILL)) << c.when;
    killed.Finish();
    ASSERT_TRUE(reached) << c.when << ": " << killed.Stdout();
    EXPECT_EQ(killed.cmd.ExitCode(), -1) << c.when;

    EXPECT_EQ(Recorded(), recorded) << c.when;
    EXPECT_FALSE(std::filesystem::exists(cache + "/" + c.pkg.Id + "-v1.0.0")) << c.when;

    // Nothing of the killed run stands in the way of the next one.
    server_.Update(ArchivePath(c.pkg), [](kelt::testing::Route& r) { r.chunk_delay_ms = 0; });
    auto [out, err] = InstallRefs({c.pkg.Id});
    ASSERT_FALSE(err) << c.when << ": " << err.Message();
    auto l = Locals();
    ASSERT_NE(Local(l, c.pkg.Id, "1.0.0"), nullptr) << c.when;
    EXPECT_TRUE(std::filesystem::exists(Local(l, c.pkg.Id, "1.0.0")->Path + "/bin/tool"));
    recorded = Recorded();
  }
  EXPECT_EQ(recorded, "big/1.0.0 keep/1.0.0 wide/1.0.0");
  EXPECT_FALSE(FolderStartingWith(cache, ".kelt-unpack-")) << "the next unpack removed it";
}

}  // namespace
}  // namespace kelt::kelt_core::commands::testing
