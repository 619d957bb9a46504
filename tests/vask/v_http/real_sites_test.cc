// Package sites as real servers serve them: nginx over HTTP/2 with TLS, with its own ETag,
// Last-Modified and ranges, a file replaced between two runs, gzip and a redirect to plain
// http.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "support/fixture_server.h"
#include "support/package_site.h"
#include "support/real_servers.h"
#include "support/test_env.h"
#include "vask/v_api/state.h"
#include "vask/v_http/download.h"
#include "vask/v_http/rest_get.h"

namespace kelt::vask::v_http {
namespace {

using kelt::testing::MakeTempDir;
using kelt::testing::ReadTestFile;
using kelt::testing::WriteTestFile;

std::string Noise(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// One nginx with a TLS site over HTTP/2 and a plain one, both serving `www`.
class RealSites : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kelt::testing::Nginx::Available()) GTEST_SKIP() << "nginx is not installed";
    dir_ = MakeTempDir("nginx");
    www_ = dir_ + "/www";
    std::filesystem::create_directories(www_ + "/files");
    std::filesystem::create_directories(www_ + "/gz");
    auto [cert, key] = kelt::testing::WriteServerCertificate(dir_, {});
    tls_ = kelt::testing::FreePort();
    plain_ = kelt::testing::FreePort();
    const std::string p = std::to_string(plain_);
    const std::string body =
        "server {\n"
        "  listen 127.0.0.1:" +
        std::to_string(tls_) +
        " ssl http2;\n"
        "  ssl_certificate " +
        cert + ";\n  ssl_certificate_key " + key +
        ";\n"
        "  root @DIR@/www;\n"
        "  location /gz/ { gzip_static always; }\n"
        "  location = /down { return 302 http://127.0.0.1:" +
        p +
        "/files/a.zip; }\n"
        "  location = /expired {\n"
        "    default_type application/xml;\n"
        "    return 403 '<?xml version=\"1.0\" encoding=\"UTF-8\"?>\\n<Error><Code>AccessDenied"
        "</Code><Message>Request has expired</Message></Error>';\n"
        "  }\n"
        "}\n"
        "server { listen 127.0.0.1:" +
        p + "; root @DIR@/www; }\n";
    server_ = std::make_unique<kelt::testing::Nginx>(dir_, body, tls_);
    ASSERT_TRUE(server_->ok()) << server_->why();
    v_api::SetLineConsumer([this](const std::string& s) {
      std::lock_guard<std::mutex> l(mu_);
      lines_ += s;
      if (s == "Download cancelled.\n") cancelled_ = true;
      cv_.notify_all();
    });
    saved_interval_ = grabWatchInterval;
    grabWatchInterval = [] { return std::chrono::milliseconds(5); };
  }
  void TearDown() override {
    v_api::SetLineConsumer(nullptr);
    if (saved_interval_) grabWatchInterval = saved_interval_;
    server_.reset();
  }

  std::string Url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(tls_) + path;
  }
  size_t Logged() const {
    const std::string log = ReadTestFile(dir_ + "/access.log");
    return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
  }
  // The access log's lines since the last call: "<request> <status> if-range=... range=...".
  std::vector<std::string> Served() {
    std::vector<std::string> out;
    const std::string log = ReadTestFile(dir_ + "/access.log");
    size_t start = seen_;
    for (size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1)
      out.push_back(log.substr(start, end - start));
    seen_ = start;
    return out;
  }
  // Downloads `path` and cancels once `at_least` bytes are in the partial file: the bytes
  // wait until the download has seen the cancel.
  void Interrupt(const std::string& path, const std::string& dest, int64_t at_least) {
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    v_api::DownloadOptions opts = v_api::DefaultSecurityOptions();
    opts.cancel = cancel;
    {
      std::lock_guard<std::mutex> l(mu_);
      cancelled_ = false;
    }
    opts.tap = [this, cancel, at_least](int64_t at, std::string_view bytes) {
      if (at + static_cast<int64_t>(bytes.size()) < at_least) return;
      *cancel = true;
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [this] { return cancelled_; });
    };
    const size_t logged = Logged();
    Error err = GrabDownloadFileFromUrl(Url(path), dest, &opts, "");
    ASSERT_TRUE(err.Is(ErrCancelled())) << err.Message();
    // nginx logs the request it was cut off from once it notices: wait for that, so that the
    // line is not taken for one of the next run's.
    while (Logged() == logged) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(std::filesystem::file_size(PartialPath(dest)), static_cast<uintmax_t>(at_least));
  }

  std::string dir_, www_;
  int tls_ = 0, plain_ = 0;
  std::unique_ptr<kelt::testing::Nginx> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  std::string lines_;
  size_t seen_ = 0;
  std::function<std::chrono::milliseconds()> saved_interval_;
};

// A partial file left by one run is continued by the next only while nginx still has that
// very file; a file replaced in between is fetched whole; a file replaced under the same
// validator (same size, time stamp put back) fails the hash once and is then fetched whole.
TEST_F(RealSites, AResumeContinuesOnlyTheFileItBegan) {
  // Larger than what a download holds in flight (its blocks and the sockets' buffers), so
  // that the cancel comes before the transfer ends.
  const size_t size = 24 << 20;
  const std::string first = Noise(size, 1);
  struct Case {
    const char* name;
    std::string now;  // the file nginx has at the second run
    bool keep_time;   // its time stamp put back: the same ETag and Last-Modified
    std::vector<std::string> want_statuses;  // of the second run's requests
  };
  std::string same_size = Noise(size, 2);
  const Case cases[] = {
      {"unchanged", first, true, {"206"}},
      {"replaced", same_size, false, {"200"}},
      {"replaced with a longer file", Noise(size + 1000, 3), false, {"200"}},
      {"replaced under the same validator", same_size, true, {"206", "200"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = www_ + "/files/f" + std::to_string(n) + ".zip";
    const std::string path = "/files/f" + std::to_string(n++) + ".zip";
    WriteTestFile(file, first);
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    const std::string dest = MakeTempDir("dl") + "/f.zip";
    Interrupt(path, dest, 1 << 20);
    auto [record, known] = ReadPartialRecord(dest);
    ASSERT_TRUE(known);
    EXPECT_FALSE(record.etag.empty());
    EXPECT_EQ(record.size, static_cast<int64_t>(size));
    Served();

    if (c.now != first) {
      WriteTestFile(file, c.now);
      // A time stamp a second later at least, as a later publication has.
      utimbuf later{before.st_atime, before.st_mtime + 10};
      utimbuf same{before.st_atime, before.st_mtime};
      ASSERT_EQ(::utime(file.c_str(), c.keep_time ? &same : &later), 0);
    }
    Error err =
        GrabDownloadFileFromUrl(Url(path), dest, nullptr, kelt::testing::Sha256Check(c.now));
    ASSERT_TRUE(err.ok()) << err.Message();
    EXPECT_EQ(ReadTestFile(dest), c.now);
    EXPECT_FALSE(std::filesystem::exists(PartialRecordPath(dest)));
    const auto served = Served();
    ASSERT_EQ(served.size(), c.want_statuses.size());
    for (size_t i = 0; i < served.size(); ++i) {
      EXPECT_NE(served[i].find(" " + c.want_statuses[i] + " "), std::string::npos) << served[i];
    }
    // The first request of the second run asks for the rest of the file it began.
    EXPECT_EQ(served[0].find("if-range=\"\""), std::string::npos) << served[0];
    EXPECT_NE(served[0].find(" range=\"bytes="), std::string::npos) << served[0];
  }
}

// What nginx sends that kelt does not take is refused with its cause named: a file in a
// Content-Encoding, a redirect down to plain http, an expired signed URL.
TEST_F(RealSites, RefusalsNameTheirCause) {
  WriteTestFile(www_ + "/files/a.zip", "PK\x05\x06" + std::string(18, '\0'));
  WriteTestFile(www_ + "/gz/catalogue.zip.gz", std::string("\x1f\x8b\x08\x00", 4) + "gz");
  const std::string dest = MakeTempDir("dl") + "/f.zip";
  struct Case {
    const char* name;
    std::string path, want;
  };
  const std::string target = "http://127.0.0.1:" + std::to_string(plain_) + "/files/a.zip";
  const Case cases[] = {
      {"gzip", "/gz/catalogue.zip",
       "the answer from 127.0.0.1 came with Content-Encoding \"gzip\", which kelt does not take"},
      {"down to http", "/down", "refused a redirect from https to plain http: " + target},
      {"expired", "/expired", "URL " + Url("/expired") + "; HTTP error: 403 - Request has expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto download : {DownloadFileFromUrl, GrabDownloadFileFromUrl}) {
      Error err = download(Url(c.path), dest, nullptr, "");
      EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
    }
  }
  // Metadata too: an https distro that redirects to plain http is not read there.
  auto [body, err] = RestGet(Url("/down"));
  EXPECT_EQ(err.Message(),
            "Get \"" + Url("/down") + "\": refused a redirect from https to plain http: " + target);
  for (const std::string& line : Served())
    EXPECT_EQ(line.find("GET /files/a.zip"), std::string::npos) << "the plain leg was asked";
}

}  // namespace
}  // namespace kelt::vask::v_http
