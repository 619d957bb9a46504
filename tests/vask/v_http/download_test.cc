#include "vask/v_http/download.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>

#include "base/encoding.h"
#include "support/fixture_server.h"
#include "support/patience.h"
#include "support/test_env.h"
#include "vask/v_api/state.h"
#include "vask/v_http/download_util.h"

namespace kelt::vask::v_http {

namespace {

using kelt::testing::FixtureServer;
using kelt::testing::MakeTempDir;
using kelt::testing::ReadTestFile;
using kelt::testing::Route;
using kelt::testing::WriteTestFile;
using v_api::DownloadOptions;
using Lines = std::vector<std::string>;

std::string Body(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

std::string Sha256Hex(const std::string& data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return encoding::HexEncode(std::string_view(reinterpret_cast<char*>(md), len));
}

bool Exists(const std::string& p) {
  return std::filesystem::exists(std::filesystem::symlink_status(p));
}

// While it lives, files this process writes cannot grow beyond `bytes`: a write past that
// fails with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    saved_signal_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit l = saved_;
    l.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &l);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, saved_signal_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  sighandler_t saved_signal_ = SIG_DFL;
};

// Captures what the library prints; keeps retries and the watcher fast.
class VaskDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    v_api::SetLineConsumer([this](const std::string& s) {
      std::lock_guard<std::mutex> l(mu_);
      lines_.push_back(s);
      if (on_line_) on_line_(s);
    });
    saved_sleep_ = grabRetrySleep;
    saved_interval_ = grabWatchInterval;
    grabRetrySleep = [this](std::chrono::seconds s) {
      sleeps_.push_back(static_cast<int>(s.count()));
    };
    grabWatchInterval = [] { return std::chrono::milliseconds(1); };
    dir_ = MakeTempDir("dl");
  }
  void TearDown() override {
    v_api::SetLineConsumer(nullptr);
    grabRetrySleep = saved_sleep_;
    grabWatchInterval = saved_interval_;
  }
  Lines TakeLines() {
    std::lock_guard<std::mutex> l(mu_);
    return std::exchange(lines_, {});
  }
  // Lines without the watcher's intermediate progress, whose number depends on timing.
  Lines SteadyLines() {
    Lines out;
    for (auto& s : TakeLines())
      if (s.empty() || s.back() != '\r') out.push_back(s);
    return out;
  }

  FixtureServer srv_;
  std::string dir_;
  std::vector<int> sleeps_;
  std::function<void(const std::string&)> on_line_;

 private:
  std::mutex mu_;
  Lines lines_;
  std::function<void(std::chrono::seconds)> saved_sleep_;
  std::function<std::chrono::milliseconds()> saved_interval_;
};

// A site that sends the first `stall_at` bytes of `body` and then nothing, with the
// connection open, until the test ends. A request for a range from `stall_at` on gets the rest
// when `resumes`, else its headers and nothing more.
class StallingSite {
 public:
  StallingSite(FixtureServer& srv, const std::string& path, std::string body, size_t stall_at,
               bool resumes)
      : body_(std::make_shared<std::string>(std::move(body))) {
    srv.Handle(path, [body = body_, stall_at, resumes, open = open_](const httplib::Request& req,
                                                                     httplib::Response& res) {
      size_t from = 0;
      const_cast<httplib::Request&>(req).ranges.clear();  // answered here, not cut again
      if (req.has_header("Range")) {
        from = std::stoull(req.get_header_value("Range").substr(6));
        res.status = 206;
        res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" +
                                            std::to_string(body->size() - 1) + "/" +
                                            std::to_string(body->size()));
      }
      res.set_header("Accept-Ranges", "bytes");
      const size_t until = from == 0 || !resumes ? std::max(stall_at, from) : body->size();
      res.set_content_provider(
          body->size() - from, "application/zip",
          [body, from, until, open](size_t offset, size_t, httplib::DataSink& sink) {
            const size_t at = from + offset;
            if (at < until) return sink.write(body->data() + at, until - at);
            if (at >= body->size()) return true;
            while (open->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return false;
          });
    });
  }
  // Lets the stalled answers end, so that the server can stop.
  ~StallingSite() { *open_ = false; }

 private:
  std::shared_ptr<std::string> body_;
  std::shared_ptr<std::atomic<bool>> open_ = std::make_shared<std::atomic<bool>>(true);
};

using Downloader = Error (*)(const std::string&, const std::string&, const DownloadOptions*,
                             const std::string&);
const std::pair<const char*, Downloader> kDownloaders[] = {{"plain", DownloadFileFromUrl},
                                                           {"resumable", GrabDownloadFileFromUrl}};

}  // namespace

TEST(VaskDownloadProgress, UnitsAndLineEndings) {
  struct Case {
    int64_t size;
    std::string done;
  };
  const Case cases[] = {
      {1023, "100%: Downloaded 1023 Bytes out of 1023 Bytes. Done!\n"},
      {1024, "100%: Downloaded 1.00 KB out of 1.00 KB. Done!\n"},
      {1048575, "100%: Downloaded 1024.00 KB out of 1024.00 KB. Done!\n"},
      {1048576, "100%: Downloaded 1.00 MB out of 1.00 MB. Done!\n"},
      {2048LL << 30, "100%: Downloaded 2048.00 GB out of 2048.00 GB. Done!\n"},
  };
  for (const auto& c : cases) {
    auto [div, unit] = conversionDivisor(c.size);
    double in_units = static_cast<double>(c.size) / static_cast<double>(div);
    EXPECT_EQ(calculateProgressDownload(c.size, in_units, c.size, div, unit, false, true).first,
              c.done);
  }
  auto [div, unit] = conversionDivisor(3 << 20);
  EXPECT_EQ(calculateProgressDownload(3 << 20, 3, 1 << 20, div, unit, true, false).first,
            "33%: Downloaded 1.00 MB out of 3.00 MB...\r");
  EXPECT_FALSE(calculateProgressDownload(3 << 20, 3, 1 << 20, div, unit, false, false).second);
}

TEST_F(VaskDownload, PlainProgressLines) {
  const std::string url = srv_.Url("/f.zip");
  struct Case {
    size_t size;
    bool no_length;
    bool show;
    Lines want;
  };
  const Case cases[] = {
      {100,
       false,
       true,
       {"Downloading 100 Bytes from " + url + " ...\n",
        "f.zip: 100%: Downloaded 100 Bytes out of 100 Bytes...\r",
        "f.zip: 100%: Downloaded 100 Bytes out of 100 Bytes. Done!\n"}},
      {20000,
       true,
       true,
       {"Downloading file from " + url + " (unknown size)...\n",
        "f.zip: Downloaded 8192 Bytes (unknown total size)...\r",
        "f.zip: Downloaded 16384 Bytes (unknown total size)...\r",
        "f.zip: Downloaded 20000 Bytes (unknown total size). Done!\n"}},
      {20000,
       false,
       false,
       {"Downloading 19.53 KB from " + url + " ...\n",
        "f.zip: 100%: Downloaded 19.53 KB out of 19.53 KB. Done!\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Route r;
    r.body = Body(c.size);
    r.no_length = c.no_length;
    r.chunk_size = 1000;
    srv_.Set("/f.zip", r);
    DownloadOptions opts;
    opts.SetShowPercentage(c.show);
    const std::string dest = dir_ + "/f.zip";
    ASSERT_TRUE(DownloadFileFromUrl(url, dest, &opts, "sha256-" + Sha256Hex(r.body)).ok());
    EXPECT_EQ(TakeLines(), c.want);
    EXPECT_EQ(ReadTestFile(dest), r.body);
  }

  // 101 bytes go one byte at a time: a line per byte, then the done line.
  srv_.Serve("/f.zip", Body(101), "application/zip");
  ASSERT_TRUE(DownloadFileFromUrl(url, dir_ + "/g.zip", nullptr, "").ok());
  Lines got = TakeLines();
  ASSERT_EQ(got.size(), 1u + 101u + 1u + 1u);
  EXPECT_EQ(got[1], "f.zip: 0%: Downloaded 1 Bytes out of 101 Bytes...\r");
  EXPECT_EQ(got[100], "f.zip: 99%: Downloaded 100 Bytes out of 101 Bytes...\r");
  EXPECT_EQ(got[101], "f.zip: 100%: Downloaded 101 Bytes out of 101 Bytes...\r");
  EXPECT_EQ(got[102], "f.zip: 100%: Downloaded 101 Bytes out of 101 Bytes. Done!\n");
  EXPECT_EQ(got[103], "no hash or signature for " + url + "; integrity not verified\n");
}

// The progress lines of a download name it, so that those of downloads at once are told
// apart: by its file, else its host, in one line.
TEST_F(VaskDownload, ProgressLinesNameTheirDownload) {
  const std::pair<std::string, std::string> cases[] = {
      {"/site/gcc-12.1.zip", "gcc-12.1.zip"}, {"/site/tools/", "tools"}, {"/", "127.0.0.1"}};
  for (const auto& [path, name] : cases) {
    for (const auto& [kind, download] : kDownloaders) {
      SCOPED_TRACE(std::string(kind) + " " + path);
      srv_.Serve(path, Body(1000), "application/zip");
      Error err = download(srv_.Url(path), dir_ + "/f.zip", nullptr, "");
      ASSERT_FALSE(err) << err.Message();
      Lines got = TakeLines();
      const std::string done = name + ": 100%: Downloaded 1000 Bytes out of 1000 Bytes. Done!\n";
      EXPECT_NE(std::find(got.begin(), got.end(), done), got.end()) << ::testing::PrintToString(got);
    }
  }
  auto [u, err] = url::Parse("https://site.test/a/x%0Ay%1B.zip");
  ASSERT_FALSE(err);
  EXPECT_EQ(detail::ProgressName(u), "x?y?.zip");
}

TEST_F(VaskDownload, ProtocolRulesHoldBeforeAnyRequest) {
  FixtureServer plain(FixtureServer::Scheme::kHttp);
  plain.Serve("/f.zip", "data");
  const std::string http = plain.Url("/f.zip");
  const std::string port = std::to_string(plain.Port());
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {http,
       "only secure encrypted HTTPS protocol is allowed. Downloads via HTTP are blocked: " + http},
      // Signed URLs keep their credentials out of messages.
      {"http://user:pw@127.0.0.1:" + port + "/f.zip?sig=SECRET#frag",
       "only secure encrypted HTTPS protocol is allowed. Downloads via HTTP are blocked: " + http},
      {"ftp://127.0.0.1:" + port + "/f.zip?sig=SECRET",
       "failed GET request to download file: Get \"ftp://127.0.0.1:" + port +
           "/f.zip\": unsupported protocol scheme \"ftp\""},
      {"file:///etc/passwd",
       "failed GET request to download file: Get \"file:///etc/passwd\": unsupported protocol "
       "scheme \"file\""},
      {"::nope?sig=SECRET",
       "invalid url for file download: parse \"::nope\": missing protocol scheme"},
  };
  for (const auto& [name, download] : kDownloaders) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(name) + " " + c.url);
      Error err = download(c.url, dir_ + "/f.zip", nullptr, "");
      EXPECT_EQ(err.Message(), c.error);
    }
  }
  EXPECT_EQ(plain.TotalCount(), 0);
  EXPECT_FALSE(Exists(dir_ + "/f.zip"));
  EXPECT_FALSE(Exists(dir_ + "/f.zip.dat"));

  // With allowHttp plain HTTP works, but an https URL is never redirected to it.
  DownloadOptions opts;
  opts.SetAllowHttp(true);
  srv_.Handle("/moved", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", http);
  });
  for (const auto& [name, download] : kDownloaders) {
    SCOPED_TRACE(name);
    std::string dest = dir_ + "/" + name + ".zip";
    ASSERT_TRUE(download(http, dest, &opts, "").ok());
    EXPECT_EQ(ReadTestFile(dest), "data");
    EXPECT_FALSE(download(srv_.Url("/moved"), dir_ + "/moved.zip", &opts, "").ok());
  }
  EXPECT_EQ(plain.Count("/f.zip"), 2);
  EXPECT_FALSE(Exists(dir_ + "/moved.zip"));
}

TEST_F(VaskDownload, CertificateChecksAndProxyFollowTheOptions) {
  srv_.Serve("/f.zip", "data");
  const std::string url = srv_.Url("/f.zip");
  // Dead proxies in the environment are never used.
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
  ::setenv("https_proxy", "http://127.0.0.1:1", 1);
  EXPECT_TRUE(DownloadFileFromUrl(url, dir_ + "/a.zip", nullptr, "").ok());

  DownloadOptions proxied;
  ASSERT_TRUE(proxied.SetProxyFromEnvVar("HTTPS_PROXY").ok());
  ASSERT_TRUE(proxied.GetProxy().has_value());
  EXPECT_EQ(proxied.GetProxy()->Hostname(), "127.0.0.1");
  Error err = DownloadFileFromUrl(url, dir_ + "/b.zip", &proxied, "");
  EXPECT_EQ(err.Message().rfind("failed GET request to download file: Get \"" + url + "\": ", 0),
            0u)
      << err.Message();
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("https_proxy");
  ASSERT_TRUE(proxied.SetProxyFromEnvVar("HTTPS_PROXY").ok());
  EXPECT_FALSE(proxied.GetProxy().has_value());

  // A proxy that does not parse leaves the old one, and its password stays hidden.
  ASSERT_TRUE(proxied.SetProxy("http://proxy.example:3128").ok());
  err = proxied.SetProxy("http://user:hunter2@proxy.example:31x8");
  EXPECT_EQ(err.Message(),
            "parse \"http://user:xxxxx@proxy.example:31x8\": invalid port \":31x8\" after host");
  EXPECT_EQ(proxied.GetProxy()->String(), "http://proxy.example:3128");

  // An untrusted certificate fails unless the options skip the check.
  std::string ca = std::getenv("SSL_CERT_FILE");
  ::setenv("SSL_CERT_FILE", "/nonexistent-ca.pem", 1);
  Error strict = DownloadFileFromUrl(url, dir_ + "/c.zip", nullptr, "");
  DownloadOptions lax = v_api::DefaultSecurityOptions();
  lax.SetSkipCertCheck(true);
  Error skipped = DownloadFileFromUrl(url, dir_ + "/d.zip", &lax, "");
  ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
  EXPECT_FALSE(strict.ok());
  EXPECT_TRUE(skipped.ok()) << skipped.Message();
  EXPECT_EQ(ReadTestFile(dir_ + "/d.zip"), "data");
}

TEST_F(VaskDownload, PlainHashChecks) {
  const std::string body = Body(5000);
  srv_.Serve("/f.zip", body, "application/zip");
  const std::string url = srv_.Url("/f.zip");
  const std::string good = Sha256Hex(body);
  std::string upper = good;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string hash;
    std::string error;  // "" = success
  };
  const Case cases[] = {
      {"sha256-" + good, ""},
      {"sha256-" + upper, ""},
      {"sha256-" + Sha256Hex("other"), "hash mismatch for downloaded file " + dir_ +
                                           "/f.zip: its sha256 digest is " + good +
                                           ", expected sha256-" + Sha256Hex("other")},
      {"sha256-" + good + "-x", "hashing error: hash format should be <hashType>-<hashContent>"},
      {"md5-abc", "hashing error: unsupported hash type: 'md5', supported type is 'sha256'"},
      {"sha256-zz", "hashing error: encoding/hex: invalid byte: U+007A 'z'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hash);
    const std::string dest = dir_ + "/f.zip";
    Error err = DownloadFileFromUrl(url, dest, nullptr, c.hash);
    EXPECT_EQ(err.Message(), c.error);
    // A file that failed its check is not left behind.
    EXPECT_EQ(Exists(dest), c.error.empty());
    Lines got = TakeLines();
    EXPECT_EQ(got.back(), "f.zip: 100%: Downloaded 4.88 KB out of 4.88 KB. Done!\n");
  }
}

TEST_F(VaskDownload, PlainFailures) {
  const std::string body = Body(3000);
  Route dropped;
  dropped.body = body;
  dropped.drop_after = 1000;
  srv_.Set("/dropped", dropped);
  srv_.ServeStatus("/missing", 404, "not here", "text/plain");
  srv_.Serve("/empty", "");
  srv_.Serve("/f.zip", body);
  WriteTestFile(dir_ + "/file", "x");
  struct Case {
    std::string path;
    std::string dest;
    std::string error_prefix;
    rlim_t size_limit = 0;  // 0: none
  };
  const Case cases[] = {
      {"/missing", "/m.zip", "URL " + srv_.Url("/missing") + "; HTTP error: 404"},
      {"/empty", "/e.zip", "downloaded file " + srv_.Url("/empty") + " has zero length"},
      {"/dropped", "/d.zip",
       "downloading content encountered an issue: Get \"" + srv_.Url("/dropped") + "\": "},
      {"/f.zip", "/file/f.zip",
       "downloader cannot create destination: open " + dir_ + "/file/f.zip: not a directory"},
      {"/f.zip", "/full.zip",
       "downloading content encountered an issue: write " + dir_ + "/full.zip: file too large",
       1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.dest);
    std::optional<FileSizeLimit> limit;
    if (c.size_limit) limit.emplace(c.size_limit);
    Error err = DownloadFileFromUrl(srv_.Url(c.path), dir_ + c.dest, nullptr, "");
    limit.reset();
    EXPECT_EQ(err.Message().substr(0, c.error_prefix.size()), c.error_prefix) << err.Message();
  }
  EXPECT_FALSE(Exists(dir_ + "/m.zip"));
  EXPECT_FALSE(Exists(dir_ + "/e.zip"));
  EXPECT_EQ(srv_.Count("/dropped"), 1);  // the plain download never retries
}

TEST_F(VaskDownload, PlainCancelStopsBetweenChunksAndRemovesTheFile) {
  srv_.Serve("/f.zip", Body(10000), "application/zip");
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  on_line_ = [cancel](const std::string& s) {
    if (s.back() == '\r') *cancel = true;
  };
  v_api::DownloadOptions work;
  work.cancel = cancel;
  const std::string dest = dir_ + "/f.zip";
  Error err = DownloadFileFromUrl(srv_.Url("/f.zip"), dest, &work, "");
  EXPECT_TRUE(IsCancelled(err)) << err.Message();
  EXPECT_EQ(TakeLines(),
            (Lines{"Downloading 9.77 KB from " + srv_.Url("/f.zip") + " ...\n",
                   "f.zip: 1%: Downloaded 0.10 KB out of 9.77 KB...\r", "Download cancelled.\n"}));
  EXPECT_FALSE(Exists(dest));
}

TEST_F(VaskDownload, ResumesAfterDroppedConnections) {
  const std::string body = Body(300000);
  Route r;
  r.body = body;
  r.ranges = true;
  r.drop_after = 100000;
  srv_.Set("/f.zip", r);
  const std::string url = srv_.Url("/f.zip?sig=SECRET");
  const std::string shown = srv_.Url("/f.zip");
  const std::string dest = dir_ + "/f.zip";
  ASSERT_TRUE(GrabDownloadFileFromUrl(url, dest, nullptr, "sha256-" + Sha256Hex(body)).ok());
  EXPECT_EQ(ReadTestFile(dest), body);
  EXPECT_FALSE(Exists(dest + ".dat"));

  auto reqs = srv_.Requests("/f.zip");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Header("Range"), "");
  EXPECT_EQ(reqs[1].Header("Range"), "bytes=100000-");
  EXPECT_EQ(reqs[2].Header("Range"), "bytes=200000-");
  EXPECT_EQ(sleeps_, (std::vector<int>{1, 2}));

  Lines got = SteadyLines();
  for (const auto& line : got) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
  ASSERT_EQ(got.size(), 12u);
  EXPECT_EQ(got[0], "downloading " + shown + "...\n");
  EXPECT_EQ(got[1], "Downloading 292.97 KB from " + shown + " ...\n");
  EXPECT_EQ(got[2].rfind("Error during download: Get \"" + shown + "\": ", 0), 0u) << got[2];
  EXPECT_EQ(got[3], "Download retry, attempt 1 out of 5, sleep time secs: 1s \n");
  EXPECT_EQ(got[4], "The download from 127.0.0.1 broke off; trying again (1 of 5)\n");
  EXPECT_EQ(got[5], got[1]);
  EXPECT_EQ(got[7], "Download retry, attempt 2 out of 5, sleep time secs: 2s \n");
  EXPECT_EQ(got[8], "The download from 127.0.0.1 broke off; trying again (2 of 5)\n");
  EXPECT_EQ(got[9], got[1]);
  EXPECT_EQ(got[10], "f.zip: 100%: Downloaded 292.97 KB out of 292.97 KB. Done!\n");
  EXPECT_EQ(got[11], "Downloaded file: " + dest + "\n");
}

// A partial file continues only the answer its record names; without a record nothing says
// which file it holds the start of, and it is fetched again from the start.
TEST_F(VaskDownload, ResumeContinuesOrRestartsThePartialFile) {
  const std::string body = Body(5000);
  struct Case {
    const char* name;
    std::string partial;
    bool ranges;
    int requests;
    std::optional<PartialRecord> record = PartialRecord{"", "", 5000};
  };
  const Case cases[] = {
      {"continued", body.substr(0, 1234), true, 1},
      {"range ignored", "garbage", false, 1},
      {"complete", body, true, 2},
      {"over-long", body + "tail", true, 2},
      {"another size", body.substr(0, 1234), true, 2, PartialRecord{"", "", 6000}},
      {"no record", body.substr(0, 1234), true, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Route r;
    r.body = body;
    r.ranges = c.ranges;
    const std::string path = "/c" + std::to_string(srv_.TotalCount());
    srv_.Set(path, r);
    const std::string dest = dir_ + path + ".zip";
    WriteTestFile(dest + ".dat", c.partial);
    if (c.record) {
      ASSERT_TRUE(WritePartialRecord(dest, *c.record).ok());
    }
    Error err = GrabDownloadFileFromUrl(srv_.Url(path), dest, nullptr, "sha256-" + Sha256Hex(body));
    ASSERT_TRUE(err.ok()) << err.Message();
    EXPECT_EQ(ReadTestFile(dest), body);
    auto reqs = srv_.Requests(path);
    ASSERT_EQ(static_cast<int>(reqs.size()), c.requests);
    EXPECT_EQ(reqs[0].Header("Range"),
              c.record ? "bytes=" + std::to_string(c.partial.size()) + "-" : "");
    if (c.requests == 2) {
      EXPECT_EQ(reqs[1].Header("Range"), "");
    }
    EXPECT_FALSE(Exists(PartialRecordPath(dest)));
    EXPECT_TRUE(sleeps_.empty());
  }
}

// A 206 continues the partial file only when its range starts at the partial's end and ends
// below its total; any other is fetched again from the start.
TEST_F(VaskDownload, ResumeTrustsOnlyARangeThatFitsThePartialFile) {
  const std::string body = Body(5000);
  const std::string partial = body.substr(0, 1234);
  const char* ranges[] = {"bytes 1234-4999/3000", "bytes 1234-1000/5000", "bytes 1000-4999/5000",
                          "bytes 1234-5000/5000", "nonsense"};
  for (const char* range : ranges) {
    SCOPED_TRACE(range);
    const std::string path = "/r" + std::to_string(srv_.TotalCount());
    srv_.Handle(path, [&](const httplib::Request& req, httplib::Response& res) {
      if (req.has_header("Range")) {
        res.status = 206;
        res.set_header("Content-Range", range);
        res.set_content(body.substr(1234), "application/octet-stream");
      } else {
        res.set_content(body, "application/octet-stream");
      }
    });
    const std::string dest = dir_ + path + ".zip";
    WriteTestFile(dest + ".dat", partial);
    ASSERT_TRUE(WritePartialRecord(dest, PartialRecord{}).ok());
    Error err = GrabDownloadFileFromUrl(srv_.Url(path), dest, nullptr, "");
    ASSERT_TRUE(err.ok()) << err.Message();
    EXPECT_EQ(ReadTestFile(dest), body);
    EXPECT_EQ(srv_.Count(path), 2);
  }
}

// The record beside a partial file names the answer it continues; the next call asks for the
// rest of that very file only (If-Range with its ETag, else its Last-Modified), and a server
// that has another file now answers with all of it. When the parts still do not make the
// file the hash names, it is fetched once more whole before a mismatch is reported.
TEST_F(VaskDownload, AResumeContinuesOnlyTheSameFile) {
  const std::string old_body = Body(5000);
  std::string new_body = old_body;
  for (size_t i = 100; i < 200; ++i) new_body[i] = static_cast<char>(~new_body[i]);
  struct Case {
    const char* name;
    std::string etag, last_modified;  // of the file the server has now
    PartialRecord record;
    std::string want_if_range;
    int want_requests;
  };
  const Case cases[] = {
      {"same etag", "\"v1\"", "", {"\"v1\"", "Mon, 01 Jan 2024 00:00:00 GMT", 5000}, "\"v1\"", 1},
      {"changed etag", "\"v2\"", "", {"\"v1\"", "", 5000}, "\"v1\"", 1},
      {"last-modified only",
       "",
       "Tue, 02 Jan 2024 00:00:00 GMT",
       {"", "Mon, 01 Jan 2024 00:00:00 GMT", 5000},
       "Mon, 01 Jan 2024 00:00:00 GMT",
       1},
      // A server that keeps the old validator for a new file: only the hash can tell.
      {"stale validator", "\"v1\"", "", {"\"v1\"", "", 5000}, "\"v1\"", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool honours = std::string(c.name) == "stale validator";
    const std::string path = "/s" + std::to_string(srv_.TotalCount());
    srv_.Handle(path, [&](const httplib::Request& req, httplib::Response& res) {
      const_cast<httplib::Request&>(req).ranges.clear();
      if (!c.etag.empty()) res.set_header("ETag", c.etag);
      if (!c.last_modified.empty()) res.set_header("Last-Modified", c.last_modified);
      const std::string if_range = req.get_header_value("If-Range");
      const bool same = if_range == c.etag || if_range == c.last_modified;
      if (req.has_header("Range") && (same || honours)) {
        res.status = 206;
        res.set_header("Content-Range", "bytes 1234-4999/5000");
        res.set_content(new_body.substr(1234), "application/zip");
      } else {
        res.set_content(new_body, "application/zip");
      }
    });
    const std::string dest = dir_ + path + ".zip";
    // The start of the file the record names: the new one only where the server still has
    // the file the partial began.
    const bool same_file = std::string(c.name) == "same etag";
    WriteTestFile(PartialPath(dest), (same_file ? new_body : old_body).substr(0, 1234));
    ASSERT_TRUE(WritePartialRecord(dest, c.record).ok());
    Error err =
        GrabDownloadFileFromUrl(srv_.Url(path), dest, nullptr, "sha256-" + Sha256Hex(new_body));
    ASSERT_TRUE(err.ok()) << err.Message();
    EXPECT_EQ(ReadTestFile(dest), new_body);
    auto reqs = srv_.Requests(path);
    ASSERT_EQ(static_cast<int>(reqs.size()), c.want_requests);
    EXPECT_EQ(reqs[0].Header("If-Range"), c.want_if_range);
    EXPECT_EQ(reqs.back().Header("Range"), c.want_requests == 2 ? "" : "bytes=1234-");
    EXPECT_FALSE(Exists(PartialRecordPath(dest)));
  }

  // A whole file that fails its hash is not fetched again.
  const std::string path = "/whole";
  Route r;
  r.body = new_body;
  r.ranges = true;
  srv_.Set(path, r);
  Error err = GrabDownloadFileFromUrl(srv_.Url(path), dir_ + "/whole.zip", nullptr,
                                      "sha256-" + Sha256Hex(old_body));
  EXPECT_NE(err.Message().find("hash mismatch for downloaded file"), std::string::npos)
      << err.Message();
  EXPECT_EQ(srv_.Count(path), 1);
}

// An error answer says why in its body: an expired signed URL, a missing grant. Its first
// line goes into the refusal, bounded and without control characters or the URL's secrets.
TEST_F(VaskDownload, AnErrorStatusNamesWhatTheServerSaid) {
  const std::string expired =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>AccessDenied</Code>"
      "<Message>Request has expired</Message><X-Amz-Expires>60</X-Amz-Expires></Error>";
  struct Case {
    const char* name;
    int status;
    std::string body, content_type, said;
  };
  const Case cases[] = {
      {"object store", 403, expired, "application/xml", " - Request has expired"},
      {"json", 401, R"({"error":{"message":"token expired"}})", "application/json",
       " - token expired"},
      {"html", 404, "<html><head><title>404 Not Found</title></head><body>...</body></html>",
       "text/html", " - 404 Not Found"},
      {"text with control characters", 500, "\n\n  disk\x1b[31m full\r\nsecond line", "text/plain",
       " - disk [31m full"},
      {"echoed signature", 403, "bad signature s1gnature-abc", "text/plain",
       " - bad signature ***"},
      {"long", 503, std::string(300, 'x'), "text/plain", " - " + std::string(200, 'x') + "..."},
      {"empty", 410, "", "text/plain", ""},
      // Words of a retried failure in the server's text do not make the status one.
      {"reads like a network failure", 503, "upstream connect error: connection timeout",
       "text/plain", " - upstream connect error: connection timeout"},
  };
  for (const auto& [kind, download] : kDownloaders) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind) + ", " + c.name);
      const std::string path = "/e" + std::to_string(srv_.TotalCount());
      srv_.ServeStatus(path, c.status, c.body, c.content_type);
      Error err =
          download(srv_.Url(path) + "?sig=s1gnature-abc", dir_ + path + ".zip", nullptr, "");
      EXPECT_EQ(err.Message(),
                "URL " + srv_.Url(path) + "; HTTP error: " + std::to_string(c.status) + c.said);
      EXPECT_EQ(srv_.Count(path), 1);
    }
  }
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(VaskDownload, ResumableRetriesEndInAbort) {
  const std::string body = Body(1000);
  Route r;
  r.body = body;
  r.ranges = true;
  r.drop_after = 10;
  srv_.Set("/f.zip", r);
  const std::string dest = dir_ + "/f.zip";
  Error err = GrabDownloadFileFromUrl(srv_.Url("/f.zip"), dest, nullptr, "");
  EXPECT_EQ(err.Message().rfind("Get \"" + srv_.Url("/f.zip") + "\": ", 0), 0u) << err.Message();
  EXPECT_EQ(srv_.Count("/f.zip"), 6);
  EXPECT_EQ(sleeps_, (std::vector<int>{1, 2, 3, 4, 5}));
  Lines got = SteadyLines();
  EXPECT_EQ(got.back(), "Download aborted\n");
  EXPECT_EQ(got[got.size() - 2], "Error during download: " + err.Message() + "\n");
  // What arrived stays for a later call to continue.
  EXPECT_EQ(ReadTestFile(dest + ".dat"), body.substr(0, 60));
  EXPECT_FALSE(Exists(dest));
}

TEST_F(VaskDownload, ResumableFailuresThatAreNotRetried) {
  srv_.ServeStatus("/missing", 404, "not here", "text/plain");
  srv_.Serve("/empty", "");
  srv_.Serve("/f.zip", Body(3000));
  WriteTestFile(dir_ + "/file", "x");
  struct Case {
    std::string path;
    std::string dest;
    std::string error;
    bool aborted;           // printed "Download aborted"
    rlim_t size_limit = 0;  // 0: none
  };
  const Case cases[] = {
      {"/missing", "/m.zip", "URL " + srv_.Url("/missing") + "; HTTP error: 404 - not here", true},
      {"/empty", "/e.zip", "downloaded file " + srv_.Url("/empty") + " has zero length", false},
      {"/f.zip", "/file/f.zip", "open " + dir_ + "/file/f.zip.dat: not a directory", true},
      {"/f.zip", "/full.zip", "write " + dir_ + "/full.zip.dat: file too large", true, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.dest);
    std::optional<FileSizeLimit> limit;
    if (c.size_limit) limit.emplace(c.size_limit);
    Error err = GrabDownloadFileFromUrl(srv_.Url(c.path), dir_ + c.dest, nullptr, "");
    limit.reset();
    EXPECT_EQ(err.Message(), c.error);
    Lines got = SteadyLines();
    if (c.aborted) {
      EXPECT_EQ(got[got.size() - 2], "Error during download: " + c.error + "\n");
      EXPECT_EQ(got.back(), "Download aborted\n");
    } else {
      EXPECT_EQ(got.back(), "downloading " + srv_.Url(c.path) + "...\n");
    }
  }
  EXPECT_EQ(srv_.Count("/missing"), 1);
  EXPECT_EQ(srv_.Count("/empty"), 1);
  EXPECT_TRUE(sleeps_.empty());
}

// A link planted where the downloader writes (the destination, or the partial file of the
// resumable download) is replaced by the downloaded file; what it points at stays as it was.
TEST_F(VaskDownload, ALinkWhereTheDownloadIsWrittenIsReplacedNotWrittenThrough) {
  const std::string body = Body(3000);
  srv_.Serve("/f.zip", body);
  struct Case {
    const char* name;
    Downloader download;
    std::string link;  // below dir_, next to the destination f.zip
  };
  const Case cases[] = {
      {"plain, at the destination", DownloadFileFromUrl, "f.zip"},
      {"resumable, at the partial file", GrabDownloadFileFromUrl, "f.zip.dat"},
      {"resumable, at the destination", GrabDownloadFileFromUrl, "f.zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = MakeTempDir("dl-link");
    const std::string victim = dir + "/victim";
    WriteTestFile(victim, "keep");
    std::filesystem::create_symlink(victim, dir + "/" + c.link);
    Error err = c.download(srv_.Url("/f.zip"), dir + "/f.zip", nullptr, "");
    EXPECT_TRUE(err.ok()) << err.Message();
    EXPECT_EQ(ReadTestFile(victim), "keep");
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(dir + "/f.zip")));
    EXPECT_EQ(ReadTestFile(dir + "/f.zip"), body);
    EXPECT_FALSE(Exists(dir + "/f.zip.dat"));
    TakeLines();
  }
}

TEST_F(VaskDownload, ResumableLinesWithoutPercentages) {
  srv_.Serve("/f.zip", Body(1024), "application/zip");
  DownloadOptions opts;
  opts.SetShowPercentage(false);
  const std::string url = srv_.Url("/f.zip"), dest = dir_ + "/f.zip";
  ASSERT_TRUE(GrabDownloadFileFromUrl(url, dest, &opts, "").ok());
  EXPECT_EQ(
      TakeLines(),
      (Lines{"downloading " + url + "...\n", "Downloading 1.00 KB from " + url + " ...\n",
             "f.zip: 100%: Downloaded 1.00 KB out of 1.00 KB. Done!\n", "Downloaded file: " + dest + "\n",
             "no hash or signature for " + url + "; integrity not verified\n"}));
}

TEST_F(VaskDownload, ResumableCancelKeepsThePartialFile) {
  Route slow;
  slow.body = Body(200000);
  slow.chunk_size = 1000;
  slow.chunk_delay_ms = 5;
  slow.ranges = true;
  srv_.Set("/f.zip", slow);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  on_line_ = [cancel](const std::string& s) {
    if (s.rfind("Downloading ", 0) == 0) *cancel = true;
  };
  v_api::DownloadOptions work;
  work.cancel = cancel;
  const std::string dest = dir_ + "/f.zip";
  Error err = GrabDownloadFileFromUrl(srv_.Url("/f.zip"), dest, &work, "");
  EXPECT_TRUE(IsCancelled(err)) << err.Message();
  Lines got = SteadyLines();
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[got.size() - 3], "Download cancelled.\n");
  EXPECT_EQ(got[got.size() - 2], "Error during download: cancelled\n");
  EXPECT_EQ(got.back(), "Download aborted\n");
  EXPECT_TRUE(Exists(dest + ".dat"));
  EXPECT_FALSE(Exists(dest));
  EXPECT_EQ(srv_.Count("/f.zip"), 1);
}

// A transfer that goes quiet with its connection open is a failed attempt: the resumable
// download resumes it, and names the site and the stall when it gives up; the plain one fails.
TEST_F(VaskDownload, AStalledTransferEndsTheAttempt) {
  kelt::testing::ShortPatience patience(std::chrono::milliseconds(200));
  const std::string body = Body(100000);
  auto stalled = [this](const std::string& path) {
    return "Get \"" + srv_.Url(path) + "\": the transfer from 127.0.0.1 stalled: no data for 200ms";
  };
  {
    StallingSite site(srv_, "/once.zip", body, 40000, true);
    const std::string dest = dir_ + "/once.zip";
    Error err =
        GrabDownloadFileFromUrl(srv_.Url("/once.zip"), dest, nullptr, "sha256-" + Sha256Hex(body));
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(ReadTestFile(dest), body);
    auto reqs = srv_.Requests("/once.zip");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].Header("Range"), "bytes=40000-");
    EXPECT_EQ(sleeps_, (std::vector<int>{1}));
    Lines got = SteadyLines();
    ASSERT_GE(got.size(), 5u);
    EXPECT_EQ(got[2], "Error during download: " + stalled("/once.zip") + "\n");
    EXPECT_EQ(got[4], "No data from 127.0.0.1 for 200 ms; trying again (1 of 5)\n");
    EXPECT_TRUE(IsRetryNote(got[4]));
    EXPECT_FALSE(IsRetryNote(got[3]));
    // A line that only ends like a note brings no second line into a log.
    EXPECT_FALSE(IsRetryNote("forged\n2026/01/01 x; trying again (1 of 5)\n"));
  }
  sleeps_.clear();
  TakeLines();
  {
    StallingSite site(srv_, "/always.zip", body, 40000, false);
    const std::string dest = dir_ + "/always.zip";
    Error err = GrabDownloadFileFromUrl(srv_.Url("/always.zip"), dest, nullptr, "");
    EXPECT_EQ(err.Message(), stalled("/always.zip"));
    EXPECT_TRUE(err.Is(ErrNetworkTimeout()));
    EXPECT_EQ(srv_.Count("/always.zip"), 6);
    EXPECT_EQ(sleeps_, (std::vector<int>{1, 2, 3, 4, 5}));
    Lines got = SteadyLines();
    EXPECT_EQ(got.back(), "Download aborted\n");
    // Every retry says why, and which of how many it is.
    Lines notes;
    for (const auto& l : got)
      if (IsRetryNote(l)) notes.push_back(l);
    ASSERT_EQ(notes.size(), 5u);
    EXPECT_EQ(notes[4], "No data from 127.0.0.1 for 200 ms; trying again (5 of 5)\n");
    EXPECT_EQ(ReadTestFile(dest + ".dat"), body.substr(0, 40000));
  }
  {
    StallingSite site(srv_, "/plain.zip", body, 40000, false);
    Error err = DownloadFileFromUrl(srv_.Url("/plain.zip"), dir_ + "/plain.zip", nullptr, "");
    EXPECT_EQ(err.Message(), "downloading content encountered an issue: " + stalled("/plain.zip"));
    EXPECT_EQ(srv_.Count("/plain.zip"), 1);
  }
}

// A body that trickles below the floor is a stalled attempt too, though bytes keep coming: the
// resumable download resumes it from what arrived and installs the same file.
TEST_F(VaskDownload, ATrickleBelowTheFloorIsResumed) {
  kelt::testing::ShortPatience patience;
  const std::string body = Body(5000);
  kelt::testing::HoldingServer site([&](const kelt::testing::RecordedRequest& req, int n) {
    if (n == 0) {
      const std::string whole = kelt::testing::HoldingServer::Response(200, body);
      kelt::testing::Hold h =
          kelt::testing::Hold::Trickle(whole.substr(whole.size() - 3000), 1, 400);
      h.sent = whole.substr(0, whole.size() - 3000);
      return h;
    }
    const size_t from = std::stoull(req.Header("Range").substr(6));
    return kelt::testing::Hold::Whole(kelt::testing::HoldingServer::Response(
        206, body.substr(from),
        "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) +
            "/" + std::to_string(body.size()) + "\r\n"));
  });
  DownloadOptions opts = v_api::DefaultSecurityOptions();
  opts.allowHttp = true;
  const std::string dest = dir_ + "/slow.zip";
  Error err =
      GrabDownloadFileFromUrl(site.Url("/slow.zip"), dest, &opts, "sha256-" + Sha256Hex(body));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadTestFile(dest), body);
  auto reqs = site.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[1].Header("Range"), "");
  EXPECT_EQ(sleeps_, (std::vector<int>{1}));
  Lines got = SteadyLines();
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[2], "Error during download: Get \"" + site.Url("/slow.zip") +
                        "\": the transfer from 127.0.0.1 stalled: less than 10 bytes/s for 1s\n");
}

TEST(VaskDownloadRetry, ResumableErrors) {
  struct Case {
    Error err;
    int retries;
    bool resumable;
  };
  const Case cases[] = {
      {Error(), 0, false},
      {Error::New("read tcp: Connection Reset by peer"), 0, true},
      {Error::New("write: broken pipe"), 0, true},
      {Error::New("a connection attempt failed"), 0, true},
      {Error::New("wsarecv: closed"), 0, true},
      {Error::New("dial: i/o timeout"), 0, true},
      {Error::New("resource temporarily unavailable"), 0, true},
      {Error::New("dial tcp: connection refused"), 0, true},
      {Error::New("software caused connection aborted"), 0, true},
      {Error::New("network is unreachable"), 0, true},
      {Error::New("Unexpected EOF"), 0, true},
      {Error::New("tls: bad record MAC"), 0, true},
      {Error::Wrap("Get \"u\": Operation timed out after 10 ms", ErrNetworkTimeout()), 0, true},
      {Error::Wrap("Get \"u\": transfer closed with 5 bytes remaining", ErrUnexpectedEOF()), 4,
       true},
      {Error::Wrap("Get \"u\": Recv failure", ErrClosedPipe()), 5, false},
      {Error::New("connection reset"), 5, false},
      {Error::New("URL u; HTTP error: 503"), 0, false},
      {ErrCancelled(), 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isResumableError(c.err, c.retries), c.resumable)
        << c.err.Message() << " " << c.retries;
  }
}

}  // namespace kelt::vask::v_http
