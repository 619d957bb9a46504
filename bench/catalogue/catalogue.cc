// Catalogue benchmark: generates a catalogue of 50,000 package entries (package lists of
// realistic records with archives, dependencies, tags and properties, pretty-printed JSON in
// several files of one manifest zip), serves it from a loopback HTTPS server as the one
// manifest source, mirrors it once, and then times the Core's catalogue read and merge from
// the mirrored files (readManifest of every package, which also asks the server for the time
// stamp) and one SearchManifestPackages, against
//   python3 -c "import json; [json.load(open(f)) for f in files]"
// on the same files in the same run, the loads timed inside python (its start-up left out).
// Prints each time (best of --runs), and last "catalogue_ratio=<readManifest / python>".
//
//   kelt_bench_catalogue --work DIR --cert PEM --key PEM [--entries N] [--files N] [--runs N]
#include <httplib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../bench_common.h"
#include "base/json.h"
#include "kelt_core/commands/core.h"
#include "kelt_core/commands/internal/core_internal.h"
#include "kelt_core/metadata/package.h"

namespace fs = std::filesystem;
using namespace kelt;
using kelt_core::metadata::Package;

namespace {

using bench::Fail;

struct Options : bench::ServedArgs {
  int entries = 50000;
  int files = 10;
};

Options ParseArgs(int argc, char** argv) {
  int entries = 50000, files = 10;
  Options o;
  static_cast<bench::ServedArgs&>(o) = bench::ParseServedArgs(
      argc, argv,
      {{"--entries", [&](const std::string& v) { entries = std::max(1, std::stoi(v)); }},
       {"--files", [&](const std::string& v) { files = std::max(1, std::stoi(v)); }}},
      3);
  o.entries = entries;
  o.files = files;
  return o;
}

// The same catalogue on every run; hexadecimal texts for the archive checks.
struct Rng : bench::Rng {
  std::string Hex(size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out(n, '0');
    for (auto& c : out) c = digits[Below(16)];
    return out;
  }
};

constexpr int kVersionsPerId = 5;

std::string IdOf(int n) { return "zen-tool-" + std::to_string(n / kVersionsPerId); }

// One catalogue entry as the maker's catalogues hold them: two platform archives (addresses
// relative to the source) with their checks, a few dependencies, tags and a property.
Package Entry(Rng& rng, int n) {
  Package p;
  p.Id = IdOf(n);
  const int v = n % kVersionsPerId;
  p.Version = std::to_string(1 + v / 2) + "." + std::to_string(v % 2 * 3) + "." +
              std::to_string(rng.Below(20));
  p.InstallerType = rng.Below(10) == 0 ? "conan" : "archive";
  p.PackageType = rng.Below(8) == 0 ? "sdk" : "tools";
  p.Label = "Zen Tool " + std::to_string(n / kVersionsPerId);
  p.Description = "Flashes, debugs and traces the firmware of the suite's targets (tool " +
                  std::to_string(n) + ").";
  p.CompatibleVersion = "~" + std::to_string(1 + v / 2);
  for (uint64_t d = 0, k = rng.Below(4); d < k; ++d)
    p.Dependencies.push_back({IdOf(static_cast<int>(rng.Below(50000))), "~1"});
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

void WriteFile(const std::string& file, const std::string& data) {
  fs::create_directories(fs::path(file).parent_path());
  std::ofstream f(file, std::ios::binary);
  f << data;
  if (!f) Fail("cannot write " + file);
}

// The package-list files (in `dir`) and the manifest zip holding them under manifest/.
std::vector<std::string> Generate(const Options& o, const std::string& dir,
                                  const std::string& zipFile, uint64_t& bytes) {
  Rng rng;
  std::vector<std::string> files;
  int n = 0;
  bytes = 0;
  for (int f = 0; f < o.files; ++f) {
    const int count = o.entries / o.files + (f < o.entries % o.files ? 1 : 0);
    std::vector<Package> pkgs;
    for (int i = 0; i < count; ++i) pkgs.push_back(Entry(rng, n++));
    const std::string file = dir + "/packages-" + std::to_string(f) + ".json";
    const std::string text = json::MarshalIndent(pkgs, "", " ");
    bytes += text.size();
    WriteFile(file, text);
    files.push_back(file);
  }
  fs::create_directories(fs::path(zipFile).parent_path());
  int err = 0;
  zip_t* za = zip_open(zipFile.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (za == nullptr) Fail("zip_open " + zipFile);
  for (const auto& file : files) {
    zip_source_t* src = zip_source_file(za, file.c_str(), 0, -1);
    const std::string name = "manifest/" + fs::path(file).filename().string();
    if (src == nullptr || zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0)
      Fail("zip_file_add " + name);
  }
  if (zip_close(za) != 0) Fail("zip_close " + zipFile);
  return files;
}

using Clock = std::chrono::steady_clock;

double Best(int runs, const std::function<void()>& once) {
  double best = std::numeric_limits<double>::max();
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    once();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

// Runs a program to its end; fails unless it exits 0.
void Run(const std::vector<std::string>& argv) {
  pid_t pid = ::fork();
  if (pid < 0) Fail("fork");
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    Fail(argv[0] + " failed");
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options o = ParseArgs(argc, argv);
    const std::string site = o.work + "/site";
    const std::string home = o.work + "/home";
    uint64_t bytes = 0;
    const auto files = Generate(o, o.work + "/lists", site + "/ga/manifest.zip", bytes);
    WriteFile(site + "/ga/manifest.zip.timestamp", "1000");
    std::printf("catalogue: %d entries, %d files, %.1f MB of JSON\n", o.entries, o.files,
                static_cast<double>(bytes) / 1e6);

    httplib::SSLServer server(o.cert.c_str(), o.key.c_str());
    if (!server.is_valid() || !server.set_mount_point("/", site)) Fail("cannot serve " + site);
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) Fail("cannot listen on 127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string base = "https://127.0.0.1:" + std::to_string(port);

    ::setenv("HOME", home.c_str(), 1);
    ::setenv("SSL_CERT_FILE", o.cert.c_str(), 1);
    const std::string off = base + "/none";
    WriteFile(home + "/.varnel/kelt/kelt.ini",
              "[settings]\nengines = archive\nassetsManifest = " + base +
                  "/ga/manifest.zip\nassetsGui = " + off + "/gui.zip\nassetsSettings = " + off +
                  "/settings.zip\nassetsPkgTypes = " + off + "/packages_types.json\n");
    WriteFile(home + "/.varnel/kelt/settings.toml",
              "[[remotes.sources]]\nname = \"GA\"\nurl = \"" + base + "/ga/\"\n");

    auto core = kelt_core::commands::NewCore();
    size_t count = 0;
    auto read = [&] {
      auto [pkgs, err] = kelt_core::commands::readManifest(*core, std::nullopt, "");
      if (err) Fail("readManifest: " + err.Message());
      count = pkgs.size();
    };
    // The first read mirrors the source: download and unpack.
    const double first = Best(1, read);
    std::printf("first read (download, unpack, read): %.3f s, %zu packages kept\n", first, count);

    const double kelt = Best(o.runs, read);
    size_t found = 0;
    const std::string id = IdOf(o.entries / 2);
    const double search = Best(o.runs, [&] {
      auto [pkgs, err] = core->SearchManifestPackages(id, "");
      if (err) Fail("SearchManifestPackages: " + err.Message());
      found = pkgs.size();
    });
    // The loads are timed inside python too, without the interpreter's start-up.
    const std::string pyTime = o.work + "/python-seconds";
    std::vector<std::string> py = {"python3", "-c",
                                   "import json, sys, time\nt = time.perf_counter()\n"
                                   "[json.load(open(f)) for f in sys.argv[2:]]\n"
                                   "open(sys.argv[1], 'w').write(repr(time.perf_counter() - t))",
                                   pyTime};
    py.insert(py.end(), files.begin(), files.end());
    double pythonLoads = std::numeric_limits<double>::max();
    const double python = Best(o.runs, [&] {
      Run(py);
      std::ifstream f(pyTime);
      double t = 0;
      if (!(f >> t)) Fail("python3 wrote no time");
      pythonLoads = std::min(pythonLoads, t);
    });
    server.stop();
    serving.join();

    std::printf("readManifest (mirrored, %zu packages): %.3f s\n", count, kelt);
    std::printf("SearchManifestPackages(%s): %.3f s, %zu found\n", id.c_str(), search, found);
    std::printf("python3 json.load of the same files: %.3f s (%.3f s with start-up)\n", pythonLoads,
                python);
    std::printf("search_ratio=%.2f\n", search / pythonLoads);
    std::printf("catalogue_ratio=%.2f\n", kelt / pythonLoads);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelt_bench_catalogue: %s\n", e.what());
    return 1;
  }
}
