#include <gtest/gtest.h>

#include <memory>

#include "kelt_libs/logger/logger.h"
#include "kelt_libs/util/util.h"
#include "support/fixture_server.h"
#include "support/test_env.h"

namespace kelt::kelt_libs::util {
namespace {

using kelt_core::metadata::Distro;

constexpr const char* kDistroJson =
    R"({"id":"main","featureLevel":2,"sites":[{"id":"s1","url":"site.json"},)"
    R"({"id":"s2","url":"https://other/site.json","availability":"public"}]})";

class DistroTest : public ::testing::Test {
 protected:
  void SetUp() override {
    internal::ResetConfigStateForTest();
    logger::internal::ResetGlobalLoggerForTest();
    logger::SetGlobalLogger(logger::NewAsyncLogger("kelt.log"));
    const std::string exe_dir = testing::MakeTempDir("bin");
    executablePathFn = [exe_dir] { return std::pair<std::string, Error>(exe_dir + "/kelt", {}); };
  }
  void TearDown() override {
    internal::ResetConfigStateForTest();
    logger::internal::ResetGlobalLoggerForTest();
    executablePathFn = saved_exe_fn_;
  }

  std::pair<std::optional<Distro>, Error> Read(const std::string& uri) {
    EXPECT_TRUE(util_.UpdateSettings({{"distroUri", uri}}).ok());
    return util_.GetDistro();
  }
  std::string LogText() {
    JoinTemplateTask();
    logger::FlushLog();
    return testing::ReadTestFile(testing::TestHome() + "/.varnel/logs/kelt/kelt.log");
  }

  Util util_;
  ExecutablePathFunc saved_exe_fn_ = executablePathFn;
};

TEST_F(DistroTest, EmptySettingGivesNoDistro) {
  auto [d, err] = util_.GetDistro();  // the default of distroUri is empty
  EXPECT_TRUE(err.ok()) << err.Message();
  EXPECT_FALSE(d.has_value());
}

TEST_F(DistroTest, ReadsOverHttpsAndPlainHttpWithAWarning) {
  testing::FixtureServer https;
  https.Serve("/distro.json", kDistroJson);
  auto [d, err] = Read(https.Url("/distro.json"));
  ASSERT_TRUE(err.ok()) << err.Message();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->Id, "main");
  EXPECT_EQ(d->FeatureLevel, 2);
  ASSERT_EQ(d->Sites.size(), 2u);
  EXPECT_EQ(d->Sites[0].URL, "site.json");  // relative site URLs are the reader's to resolve
  EXPECT_EQ(d->Sites[1].Availability, "public");

  testing::FixtureServer plain(testing::FixtureServer::Scheme::kHttp);
  plain.Serve("/distro.json", kDistroJson);
  auto [d2, err2] = Read(plain.Url("/distro.json"));
  ASSERT_TRUE(err2.ok()) << err2.Message();
  EXPECT_EQ(d2, d);
  const std::string log = LogText();
  EXPECT_NE(log.find("GetDistro: warning: distro " + plain.Url("/distro.json") +
                     " is read over plain http\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(https.Url("/distro.json")), std::string::npos);
}

TEST_F(DistroTest, ReadsFileUrls) {
  const std::string dir = testing::MakeTempDir("distro");
  testing::WriteTestFile(dir + "/distro.json", kDistroJson);
  auto [d, err] = Read("file://" + dir + "/distro.json");
  ASSERT_TRUE(err.ok()) << err.Message();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->Sites.size(), 2u);

  auto [none, merr] = Read("file://" + dir + "/missing.json");
  EXPECT_FALSE(none.has_value());
  EXPECT_EQ(merr.Message(), "distro file " + dir + "/missing.json does not exist");

  auto [none2, rerr] = Read("file://" + dir);  // a folder cannot be read as a file
  EXPECT_EQ(rerr.Message().rfind("distro file " + dir + " read error: ", 0), 0u) << rerr.Message();
}

TEST_F(DistroTest, BadDocumentsAndUnreachableServers) {
  testing::FixtureServer server;
  const std::string page = "<html><body>Service Unavailable</body></html>";
  server.ServeStatus("/error", 503, page, "text/html");
  server.Serve("/nosites", R"({"id":"main"})");
  server.Serve("/null", "null");
  server.Serve("/emptysites", R"({"id":"main","sites":[]})");

  auto [d, err] = Read(server.Url("/error"));
  EXPECT_FALSE(d.has_value());
  EXPECT_EQ(err.Message().rfind("`remotes` kelt response " + page + " parsing error: ", 0), 0u)
      << err.Message();

  for (const char* path : {"/nosites", "/null", "/emptysites"}) {
    auto [none, serr] = Read(server.Url(path));
    EXPECT_FALSE(none.has_value()) << path;
    EXPECT_EQ(serr.Message(), "distro " + server.Url(path) + " does not contain sites info");
  }

  std::string gone_url;
  {
    testing::FixtureServer gone;
    gone_url = gone.Url("/distro.json");
  }
  auto [none, uerr] = Read(gone_url);
  EXPECT_FALSE(none.has_value());
  EXPECT_FALSE(uerr.ok());
  EXPECT_NE(uerr.Message().find(gone_url), std::string::npos) << uerr.Message();

  auto [none2, perr] = Read("http://[::1");
  EXPECT_FALSE(none2.has_value());
  EXPECT_EQ(perr.Message().rfind("parse ", 0), 0u) << perr.Message();
}

// A password (or a signed query) in distroUri never reaches an error or the log.
TEST_F(DistroTest, PasswordInTheUrlIsNeverShown) {
  testing::FixtureServer server;
  server.Serve("/nosites", R"({"id":"main"})");
  testing::Route cut;
  cut.body = std::string(100000, ' ');
  cut.drop_after = 10;
  server.Set("/cut", cut);
  testing::FixtureServer plain(testing::FixtureServer::Scheme::kHttp);
  plain.Serve("/distro.json", R"({"id":"main"})");
  auto secret = [](const std::string& u) {
    return u.substr(0, u.find("://") + 3) + "user:s3cret@" + u.substr(u.find("://") + 3) +
           "?sig=t0ken";
  };
  const std::string uris[] = {
      secret(server.Url("/nosites")),         secret(server.Url("/cut")),
      secret(plain.Url("/distro.json")),      "https://user:s3cret@127.0.0.1:port/x",
      "https://user:s3cret@[::1/x?sig=t0ken",
  };
  for (const auto& uri : uris) {
    auto [d, err] = Read(uri);
    EXPECT_FALSE(err.ok()) << uri;
    EXPECT_EQ(err.Message().find("s3cret"), std::string::npos) << err.Message();
    EXPECT_EQ(err.Message().find("t0ken"), std::string::npos) << err.Message();
  }
  auto [d, err] = Read(uris[0]);
  EXPECT_EQ(err.Message(), "distro " + server.Url("/nosites") + " does not contain sites info");
  const std::string log = LogText();
  EXPECT_NE(log.find("warning: distro " + plain.Url("/distro.json") + " is read over plain http"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos);
  EXPECT_EQ(log.find("t0ken"), std::string::npos);
}

}  // namespace
}  // namespace kelt::kelt_libs::util
