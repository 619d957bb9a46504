// Requests behind a real proxy: squid tunnelling CONNECT to an nginx site over TLS, with and
// without Basic authentication, a password holding "@" and a blank, and a proxy that refuses.
// The site's name resolves only inside the proxy, so a request that did not go through it
// cannot reach the site at all.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "kelt_libs/util/system.h"
#include "kelt_libs/util/vaskgo.h"
#include "support/package_site.h"
#include "support/real_servers.h"
#include "support/test_env.h"
#include "vask/v_api/state.h"

namespace kelt::kelt_libs::util {
namespace {

namespace v_api = vask::v_api;
using kelt::testing::MakeTempDir;
using kelt::testing::ReadTestFile;
using kelt::testing::WriteTestFile;

constexpr const char* kSite = "site.kelt.test";
const char* const kProxyVars[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                                  "NO_PROXY",    "no_proxy",    "ALL_PROXY",  "all_proxy"};

// Every file below `dir` that holds `text`.
std::vector<std::string> FilesHolding(const std::string& dir, const std::string& text) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    if (ReadTestFile(it->path().string()).find(text) != std::string::npos)
      out.push_back(it->path().string());
  }
  return out;
}

class Proxied : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kelt::testing::Nginx::Available() || !kelt::testing::Squid::Available())
      GTEST_SKIP() << "nginx or squid is not installed";
    for (const char* v : kProxyVars) {
      if (const char* was = std::getenv(v)) saved_.emplace_back(v, was);
      ::unsetenv(v);
    }
    dir_ = MakeTempDir("site");
    std::filesystem::create_directories(dir_ + "/www/files");
    body_ = std::string(200000, 'k');
    WriteTestFile(dir_ + "/www/files/a.zip", body_);
    auto [cert, key] = kelt::testing::WriteServerCertificate(dir_, {kSite});
    site_port_ = kelt::testing::FreePort();
    site_ = std::make_unique<kelt::testing::Nginx>(
        dir_,
        "server { listen 127.0.0.1:" + std::to_string(site_port_) + " ssl http2; ssl_certificate " +
            cert + "; ssl_certificate_key " + key + "; root @DIR@/www; }",
        site_port_);
    ASSERT_TRUE(site_->ok()) << site_->why();
    v_api::SetLineConsumer([this](const std::string& s) {
      std::lock_guard<std::mutex> l(mu_);
      printed_ += s;
    });
  }
  void TearDown() override {
    v_api::SetLineConsumer(nullptr);
    for (const char* v : kProxyVars) ::unsetenv(v);
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }

  std::string Url(const std::string& path) const {
    return "https://" + std::string(kSite) + ":" + std::to_string(site_port_) + path;
  }
  std::unique_ptr<kelt::testing::Squid> StartProxy(int port, const std::string& user = "",
                                                   const std::string& password = "") {
    auto squid = std::make_unique<kelt::testing::Squid>(
        MakeTempDir("squid"), port, "127.0.0.1 " + std::string(kSite) + "\n", user, password);
    EXPECT_TRUE(squid->ok()) << squid->why();
    return squid;
  }
  std::string Printed() {
    std::lock_guard<std::mutex> l(mu_);
    return printed_;
  }

  std::string dir_, body_;
  int site_port_ = 0;
  std::unique_ptr<kelt::testing::Nginx> site_;
  std::vector<std::pair<std::string, std::string>> saved_;
  std::mutex mu_;
  std::string printed_;
  VaskGo vask_;
  System sys_;
};

// Every request reads https_proxy when HTTPS_PROXY is unset, and a value without a scheme
// names an http proxy: downloads (the catalogue, archives) as much as the URL check.
TEST_F(Proxied, EveryRequestReadsTheProxyOneWay) {
  const int port = kelt::testing::FreePort();
  auto squid = StartProxy(port);
  const std::string dest = MakeTempDir("dl") + "/a.zip";
  // Without the proxy the site's name means nothing.
  EXPECT_FALSE(vask_.DownloadFileFromURL(Url("/files/a.zip"), dest, "").ok());

  for (const char* var : {"https_proxy", "HTTPS_PROXY"}) {
    for (const std::string& value :
         {"127.0.0.1:" + std::to_string(port), "http://127.0.0.1:" + std::to_string(port)}) {
      SCOPED_TRACE(std::string(var) + "=" + value);
      ::setenv(var, value.c_str(), 1);
      Error err =
          vask_.DownloadFileFromURL(Url("/files/a.zip"), dest, kelt::testing::Sha256Check(body_));
      ASSERT_TRUE(err.ok()) << err.Message();
      EXPECT_EQ(ReadTestFile(dest), body_);
      Error checked = sys_.VerifyUrl(Url("/files/a.zip"));
      EXPECT_TRUE(checked.ok()) << checked.Message();
      ::unsetenv(var);
    }
  }
}

// Basic authentication with a password that holds "@" and a blank, written unencoded as
// users do; a wrong password and a proxy that is not there are refused naming the proxy.
// No output, message or file of any case holds the password.
TEST_F(Proxied, ProxyPasswordsWorkAndNeverShow) {
  const std::string password = "p@ss w0rd";
  const int port = kelt::testing::FreePort();
  auto squid = StartProxy(port, "alice", password);
  const std::string proxy = "127.0.0.1:" + std::to_string(port);
  const std::string closed = "127.0.0.1:" + std::to_string(kelt::testing::FreePort());
  struct Case {
    const char* name;
    std::string value;
    std::string want;  // "" for success, else a part of the error
  };
  const Case cases[] = {
      {"unencoded", "http://alice:" + password + "@" + proxy, ""},
      {"encoded", "http://alice:p%40ss%20w0rd@" + proxy, ""},
      {"wrong password", "http://alice:p@ss w0rd!@" + proxy,
       "the proxy " + proxy + " refused the tunnel to " + kSite +
           ": 407 Proxy Authentication Required"},
      {"no password", proxy,
       "the proxy " + proxy + " refused the tunnel to " + kSite +
           ": 407 Proxy Authentication Required"},
      {"nothing there", "http://alice:" + password + "@" + closed,
       "the proxy " + closed + " failed: "},
  };
  std::string said;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("HTTPS_PROXY", c.value.c_str(), 1);
    const std::string dest = MakeTempDir("dl") + "/a.zip";
    Error err = vask_.DownloadFileFromURL(Url("/files/a.zip"), dest, "");
    Error checked = sys_.VerifyUrl(Url("/files/a.zip"));
    said += err.Message() + "\n" + checked.Message() + "\n";
    if (c.want.empty()) {
      EXPECT_TRUE(err.ok()) << err.Message();
      EXPECT_TRUE(checked.ok()) << checked.Message();
      EXPECT_EQ(ReadTestFile(dest), body_);
    } else {
      EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
      EXPECT_NE(checked.Message().find(c.want), std::string::npos) << checked.Message();
    }
  }
  for (const std::string& secret : {password, std::string("p%40ss"), std::string("w0rd")}) {
    EXPECT_EQ(said.find(secret), std::string::npos) << said;
    EXPECT_EQ(Printed().find(secret), std::string::npos) << Printed();
    EXPECT_EQ(FilesHolding(kelt::testing::TestHome(), secret), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace kelt::kelt_libs::util
