// A reinstall (forceClean) over a copy whose folders its owner made read-only, run as an
// ordinary account (through setpriv when the tests run as root): the new copy replaces the old
// one whole, in either layout. The test binary runs itself as the installing child (see
// VaskForceChild.Install).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"
#include "support/fixture_server.h"
#include "support/test_env.h"
#include "unpack_fixture.h"
#include "vask/v_go/install.h"

namespace kelt::vask::v_go {
namespace {

using kelt::testing::FixtureServer;
using kelt::testing::ReadTestFile;
using kelt::testing::WriteTestFile;
using testing::File;
namespace fs = std::filesystem;

bool RunTool(const std::string& program, const std::vector<std::string>& args,
             std::string* out = nullptr) {
  proc::Cmd cmd(program, args);
  std::string o, e;
  const bool ok = cmd.Run(&o, &e).ok();
  if (out) *out = o + e;
  return ok;
}

class VaskForceReadOnly : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() == 0) {
      if (!RunTool("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "--", "true"}))
        GTEST_SKIP() << "setpriv cannot run here";
      as_ = 65534;
    }
    // Outside the test's HOME, which other accounts cannot enter.
    std::string tmpl = (fs::temp_directory_path() / "kelt-force-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    top_ = tmpl;
    ::chmod(top_.c_str(), 0755);
    cache_ = top_ + "/cache";
    fs::create_directories(cache_);
    fs::copy_file(FixtureServer::CaFile(), top_ + "/ca.pem");
  }
  void TearDown() override {
    if (top_.empty()) return;
    RunTool("chmod", {"-R", "u+rwx", top_});
    std::error_code ec;
    fs::remove_all(top_, ec);
  }

  // Serves a zip of `items` as version 1.0.0 of `id`: "id|version|url|hash|forceClean|dir".
  std::string Spec(const std::string& id, const std::vector<testing::ZipItem>& items, bool single,
                   const std::string& dir) {
    const std::string zip = top_ + "/" + id + "-" + std::to_string(++made_) + ".zip";
    testing::MakeZip(zip, items);
    const std::string body = ReadTestFile(zip), at = "/pkgs/" + fs::path(zip).filename().string();
    server_.Serve(at, body, "application/octet-stream");
    return id + "|1.0.0|" + server_.Url(at) + "|sha256-" + testing::Sha256Hex(body) + "|" +
           (single ? "1" : "0") + "|" + dir;
  }

  // Installs in a child, as the ordinary account where the test runs as root.
  std::string Install(const std::string& spec) {
    if (as_) RunTool("chown", {"-R", "65534:65534", top_});
    std::vector<std::string> argv;
    if (as_) argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    argv.push_back(fs::read_symlink("/proc/self/exe").string());
    argv.push_back("--gtest_filter=VaskForceChild.*");
    proc::Cmd cmd(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
    cmd.SetEnv(
        proc::EnvironWith({"KELT_FORCE_CHILD_CACHE=" + cache_, "KELT_FORCE_CHILD_SPEC=" + spec,
                           "SSL_CERT_FILE=" + top_ + "/ca.pem", "HOME=" + top_}));
    cmd.SetDir("/");
    std::string out, err;
    (void)cmd.Run(&out, &err);
    return out + err;
  }

  FixtureServer server_;
  std::optional<uid_t> as_;
  std::string top_, cache_;
  int made_ = 0;
};

TEST_F(VaskForceReadOnly, ForceReplacesReadOnlyFolders) {
  const struct {
    std::string name, id;
    bool single;
    std::string dir;
    std::string top;       // the archive's top folder ("": files at the top)
    std::string readOnly;  // made read-only with all below it, relative to the cache
    std::string install;   // the install path, relative to the cache
  } cases[] = {
      {"single version, top folder below the id's", "sv", true, "", "tool", "sv", "sv/tool"},
      {"single version, top folder named as the id", "same", true, "", "same", "same", "same"},
      {"side by side, the version folder", "sbs", false, "", "tool", "sbs-v1.0.0",
       "sbs-v1.0.0/tool"},
      {"side by side, top folder only", "top", false, "", "tool", "top-v1.0.0/tool",
       "top-v1.0.0/tool"},
      {"side by side, no top folder", "flat", false, "", "", "flat-v1.0.0", "flat-v1.0.0"},
      {"a named dir", "named", false, "named-1", "named-1", "named-1", "named-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = c.top.empty() ? "" : c.top + "/";
    std::string out = Install(
        Spec(c.id, {File(in + "bin/run", "one"), File(in + "doc/a", "a")}, c.single, c.dir));
    ASSERT_NE(out.find(c.id + " ok"), std::string::npos) << out;
    const std::string install = cache_ + "/" + c.install;
    ASSERT_EQ(ReadTestFile(install + "/bin/run"), "one");
    ASSERT_TRUE(RunTool("chmod", {"-R", "a-w", cache_ + "/" + c.readOnly}));

    out = Install(
        Spec(c.id, {File(in + "bin/run", "two"), File(in + "share/b", "b")}, c.single, c.dir));
    EXPECT_NE(out.find(c.id + " ok"), std::string::npos) << out;
    EXPECT_EQ(ReadTestFile(install + "/bin/run"), "two");
    EXPECT_FALSE(fs::exists(install + "/doc/a")) << "the old copy was not replaced whole";
    for (const auto& e : fs::directory_iterator(cache_))
      EXPECT_NE(e.path().filename().string().rfind(".kelt-", 0), 0u) << e.path() << " left";
  }
}

// The child: installs KELT_FORCE_CHILD_SPEC into KELT_FORCE_CHILD_CACHE with forceClean.
TEST(VaskForceChild, Install) {
  const char* cache = std::getenv("KELT_FORCE_CHILD_CACHE");
  const char* spec = std::getenv("KELT_FORCE_CHILD_SPEC");
  if (!cache || !spec) GTEST_SKIP() << "run by the read-only reinstall tests";
  std::vector<std::string> f;
  for (std::string s = spec;;) {
    const size_t bar = s.find('|');
    f.push_back(s.substr(0, bar));
    if (bar == std::string::npos) break;
    s = s.substr(bar + 1);
  }
  ASSERT_EQ(f.size(), 6u);
  v_api::SetLineConsumer([](const std::string&) {});
  v_api::VaskPackage p;
  p.Id = f[0];
  p.Version = f[1];
  p.Url = f[2];
  p.Hash = f[3];
  p.ForceClean = f[4] == "1";
  p.Dir = f[5];
  auto [rec, err] = InstallPackage(cache, p.Id, p.Version, true, {}, nullptr,
                                   nullptr, nullptr, &p);
  EXPECT_FALSE(err) << err.Message();
  std::printf("%s %s\n", p.Id.c_str(), err ? err.Message().c_str() : "ok");
}

}  // namespace
}  // namespace kelt::vask::v_go
