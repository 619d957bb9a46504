// What the benchmarks over a catalogue share: the generated catalogue (package lists of
// realistic entries, pretty-printed JSON in several files of one manifest zip), the package
// site on 127.0.0.1 that serves it over HTTPS, and a HOME whose configuration names that site
// as its one manifest source and every other remote address a path the site does not have.
#pragma once

#include <httplib.h>
#include <stdlib.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "bench_common.h"
#include "kelt_core/metadata/package.h"

namespace kelt::bench {

// The same catalogue on every run; hexadecimal texts for the archive checks.
struct CatalogueRng : Rng {
  std::string Hex(size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out(n, '0');
    for (auto& c : out) c = digits[Below(16)];
    return out;
  }
};

// The shape of a generated catalogue: `entries` entries, `versionsPerId` versions of each
// id, spread over `files` package-list files.
struct CatalogueShape {
  int entries = 50000;
  int versionsPerId = 5;
  int files = 10;

  std::string IdOf(int n) const { return "zen-tool-" + std::to_string(n / versionsPerId); }

  // The n-th entry as the maker's catalogues hold them: two platform archives (addresses
  // relative to the source) with their checks, a few dependencies, tags and a property.
  kelt_core::metadata::Package Entry(CatalogueRng& rng, int n) const {
    kelt_core::metadata::Package p;
    p.Id = IdOf(n);
    const int v = n % versionsPerId;
    p.Version = std::to_string(1 + v / 2) + "." + std::to_string(v % 2 * 3) + "." +
                std::to_string(rng.Below(20));
    p.InstallerType = rng.Below(10) == 0 ? "conan" : "archive";
    p.PackageType = rng.Below(8) == 0 ? "sdk" : "tools";
    p.Label = "Zen Tool " + std::to_string(n / versionsPerId);
    p.Description = "Flashes, debugs and traces the firmware of the suite's targets (tool " +
                    std::to_string(n) + ").";
    p.CompatibleVersion = "~" + std::to_string(1 + v / 2);
    for (uint64_t d = 0, k = rng.Below(4); d < k; ++d)
      p.Dependencies.push_back(
          {IdOf(static_cast<int>(rng.Below(static_cast<uint64_t>(entries)))), "~1"});
    static const char* const platforms[][2] = {{"linux", "amd64"}, {"windows", "amd64"}};
    for (const auto& pl : platforms) {
      kelt_core::metadata::Archive a;
      a.OS = pl[0];
      a.Arch = pl[1];
      a.URL = "archives/" + p.Id + "-" + p.Version + "-" + pl[0] + "-" + pl[1] + ".zip";
      a.Signature = "sha256-" + rng.Hex(64);
      p.Archives.push_back(a);
    }
    p.Tags = {"shortcut:linux=bin/" + p.Id + ":" + p.Label, "category:debug"};
    p.KeltPropertyMap = {{"icon", "icons/" + p.Id + ".png"}};
    return p;
  }
};

inline void WriteFile(const std::string& file, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  std::ofstream f(file, std::ios::binary);
  f << data;
  if (!f) Fail("cannot write " + file);
}

// Writes the package-list files into `dir` and the manifest zip holding them under manifest/
// with its time stamp; returns the files, their size in `bytes`.
inline std::vector<std::string> WriteCatalogue(const CatalogueShape& shape, const std::string& dir,
                                               const std::string& zipFile, uint64_t& bytes) {
  CatalogueRng rng;
  std::vector<std::string> files;
  int n = 0;
  bytes = 0;
  for (int f = 0; f < shape.files; ++f) {
    const int count = shape.entries / shape.files + (f < shape.entries % shape.files ? 1 : 0);
    std::vector<kelt_core::metadata::Package> pkgs;
    for (int i = 0; i < count; ++i) pkgs.push_back(shape.Entry(rng, n++));
    const std::string file = dir + "/packages-" + std::to_string(f) + ".json";
    const std::string text = json::MarshalIndent(pkgs, "", " ");
    bytes += text.size();
    WriteFile(file, text);
    files.push_back(file);
  }
  std::filesystem::create_directories(std::filesystem::path(zipFile).parent_path());
  int err = 0;
  zip_t* za = zip_open(zipFile.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (za == nullptr) Fail("zip_open " + zipFile);
  for (const auto& file : files) {
    zip_source_t* src = zip_source_file(za, file.c_str(), 0, -1);
    const std::string name = "manifest/" + std::filesystem::path(file).filename().string();
    if (src == nullptr || zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0)
      Fail("zip_file_add " + name);
  }
  if (zip_close(za) != 0) Fail("zip_close " + zipFile);
  WriteFile(zipFile + ".timestamp", "1000");
  return files;
}

// A package site on 127.0.0.1 serving the files of a folder over HTTPS, until destroyed.
class LoopbackSite {
 public:
  LoopbackSite(const std::string& dir, const std::string& cert, const std::string& key)
      : server_(cert.c_str(), key.c_str()) {
    if (!server_.is_valid() || !server_.set_mount_point("/", dir)) Fail("cannot serve " + dir);
    // Replies go out whole at once: otherwise the body of a small reply waits for the
    // client's delayed acknowledgement of its head (some 40 ms), a stall of this server alone.
    server_.set_tcp_nodelay(true);
    // A connection serves many requests, as a package site's does: the library's default of 5
    // would have every few lists open a new TLS connection, a cost of this server alone.
    server_.set_keep_alive_max_count(1000);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) Fail("cannot listen on 127.0.0.1");
    serving_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackSite() {
    server_.stop();
    serving_.join();
  }
  std::string Url() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread serving_;
};

// Makes `home` the HOME of this process, trusting `cert`: the archive engine only, the
// manifest at <base>/ga/manifest.zip as the one source "GA", with `packageTypes` the
// package-type table (which an install reads) at <base>/ga/packages_types.json, every other
// asset a path the site does not have.
inline void ConfigureHome(const std::string& home, const std::string& base, const std::string& cert,
                          bool packageTypes = false) {
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
  const std::string off = base + "/none";
  WriteFile(home + "/.varnel/kelt/kelt.ini",
            "[settings]\nengines = archive\nassetsManifest = " + base +
                "/ga/manifest.zip\nassetsGui = " + off + "/gui.zip\nassetsSettings = " + off +
                "/settings.zip\nassetsPkgTypes = " + (packageTypes ? base + "/ga" : off) +
                "/packages_types.json\n");
  WriteFile(home + "/.varnel/kelt/settings.toml",
            "[[remotes.sources]]\nname = \"GA\"\nurl = \"" + base + "/ga/\"\n");
}

}  // namespace kelt::bench
