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
#include "kelt_core/commands/internal/catalogue.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "../bench_common.h"
#include "../catalogue_site.h"
#include "kelt_core/commands/core.h"

using namespace kelt;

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
    bench::CatalogueShape shape;
    shape.entries = o.entries;
    shape.files = o.files;
    uint64_t bytes = 0;
    const auto files =
        bench::WriteCatalogue(shape, o.work + "/lists", site + "/ga/manifest.zip", bytes);
    std::printf("catalogue: %d entries, %d files, %.1f MB of JSON\n", o.entries, o.files,
                static_cast<double>(bytes) / 1e6);

    auto server = std::make_unique<bench::LoopbackSite>(site, o.cert, o.key);
    bench::ConfigureHome(home, server->Url(), o.cert);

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
    const std::string id = shape.IdOf(o.entries / 2);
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
    server.reset();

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
