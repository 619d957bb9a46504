// Shared pieces of the engine tests: zip archives made with libzip, SHA-256 hash texts, a
// tool folder in the test's HOME with a log the test can read, and the process-wide state
// of the package-site library put back after each test.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/path.h"
#include "kelt_core/metadata/color.h"
#include "kelt_libs/logger/logger.h"
#include "kelt_libs/util/system.h"
#include "kelt_libs/util/util.h"
#include "kelt_libs/util/vaskgo.h"
#include "support/fixture_server.h"
#include "support/test_env.h"
#include "vask/v_api/state.h"
#include "vask/v_http/download.h"
#include "vask/v_http/hash.h"
#include "vask/v_pkg/remote.h"

namespace kelt::kelt_engines::testing {

struct ZipEntry {
  std::string name;
  std::string data;
  mode_t mode = 0644;
};

// The bytes of a zip archive holding the entries (Unix modes kept).
inline std::string ZipBytes(const std::vector<ZipEntry>& entries) {
  const std::string file = kelt::testing::MakeTempDir("zips") + "/a.zip";
  int err = 0;
  zip_t* za = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (za == nullptr) throw std::runtime_error("zip_open " + file);
  for (const auto& e : entries) {
    zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
    zip_int64_t idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(src);
      throw std::runtime_error("zip_file_add " + e.name);
    }
    zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>((S_IFREG | e.mode) << 16));
  }
  if (zip_close(za) != 0) throw std::runtime_error("zip_close " + file);
  return kelt::testing::ReadTestFile(file);
}

inline std::string Sha256Hash(std::string_view data) {
  vask::v_http::Sha256 sha;
  sha.Update(data.data(), data.size());
  auto d = sha.Final();
  return "sha256-" +
         encoding::HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// A fresh tool folder, real adapters, a readable log, and everything the library keeps
// process-wide reset before and after.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kelt_libs::util::internal::ResetConfigStateForTest();
    vask::v_api::SetLineConsumer(nullptr);
    vask::v_pkg::SetRootDistroUrl("");
    saved_sleep_ = vask::v_http::grabRetrySleep;
    vask::v_http::grabRetrySleep = [](std::chrono::seconds) {};
    log_file_ = kelt::testing::TestHome() + "/engine-test.log";
    kelt_libs::logger::SetGlobalLogger(std::make_shared<kelt_libs::logger::AsyncLogger>(
        log_file_, kelt_libs::logger::LoggerOptions{}));
    saved_sink_ = kelt_core::metadata::color::SetStdoutSink([this](std::string_view s) {
      std::lock_guard<std::mutex> l(out_mu_);
      stdout_ += std::string(s);
    });
  }
  void TearDown() override {
    kelt_core::metadata::color::SetStdoutSink(saved_sink_);
    kelt_libs::logger::FlushLog();
    vask::v_http::grabRetrySleep = saved_sleep_;
    vask::v_api::SetLineConsumer(nullptr);
    vask::v_pkg::SetRootDistroUrl("");
    kelt_libs::util::internal::ResetConfigStateForTest();
  }

  void Settings(const kelt_libs::util::Settings& s) { ASSERT_FALSE(util_->UpdateSettings(s)); }
  std::string KeltDir() { return path::Join(kelt::testing::TestHome(), ".varnel", "kelt"); }
  std::string CacheDir() { return path::Join(KeltDir(), "installs", "archive"); }
  std::string Logged() {
    kelt_libs::logger::FlushLog();
    return kelt::testing::ReadTestFile(log_file_);
  }
  std::string Printed() {
    std::lock_guard<std::mutex> l(out_mu_);
    return stdout_;
  }
  // Downloads of `path`: GET requests, but for a part with an end (a zip's central directory
  // read ahead); URL checks send HEAD requests.
  int Gets(const std::string& path) {
    int n = 0;
    for (const auto& r : server_.Requests(path)) {
      const std::string range = r.Header("Range");
      n += r.method == "GET" && (range.empty() || range.back() == '-');
    }
    return n;
  }
  // Serves an archive at `path`; gives its URL and hash text.
  std::pair<std::string, std::string> ServeArchive(const std::string& path,
                                                   const std::vector<ZipEntry>& entries) {
    std::string body = ZipBytes(entries);
    server_.Serve(path, body, "application/zip");
    return {server_.Url(path), Sha256Hash(body)};
  }

  kelt::testing::FixtureServer server_;
  std::shared_ptr<kelt_libs::util::Util> util_ = std::make_shared<kelt_libs::util::Util>();
  std::shared_ptr<kelt_libs::util::System> system_ = std::make_shared<kelt_libs::util::System>();
  std::shared_ptr<kelt_libs::util::VaskGo> vask_ = std::make_shared<kelt_libs::util::VaskGo>();
  std::string log_file_;

 private:
  std::function<void(std::chrono::seconds)> saved_sleep_;
  kelt_core::metadata::color::Sink saved_sink_;
  std::mutex out_mu_;
  std::string stdout_;
};

}  // namespace kelt::kelt_engines::testing
