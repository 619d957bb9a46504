// Catalogue benchmark: generates a catalogue (package lists of realistic records with
// archives, dependencies, tags and properties, pretty-printed JSON in one manifest zip; by
// default 10,000 entries in one file, as the maker's catalogues come), serves it from a
// loopback HTTPS server as the one manifest source, mirrors it once, and then times on the
// mirrored files
//   - the Core's catalogue read and merge (readManifest of every package, which also asks the
//     server for the time stamp; the read every command and web list makes) and one
//     SearchManifestPackages, in this process;
//   - with --kelt, the built program's `kelt list --versions <id>` in the same HOME (the
//     catalogue's read and decode as a command makes it, start-up included), and with
//     --baseline another build of it, run after it in each round, with the ratio of the two;
//   - the codec's decode of the same files into package records alone (json::Unmarshal, the
//     decode readManifest makes), in this process;
//   - the floor, where simdjson is installed: its parse of the same files alone (their bytes
//     checked and their tape built, no record made), the speed of their bytes;
//   - python3 -c "import json; [json.load(open(f)) for f in files]", the loads timed inside
//     python (its start-up left out).
// Prints each time (best of --runs; medians for the programs), then
// "floor_ratio=<readManifest / floor>" (with the floor), "search_ratio=<search / python>" and
// last "catalogue_ratio=<readManifest / python>".
//
//   kelt_bench_catalogue --work DIR --cert PEM --key PEM [--entries N] [--files N] [--runs N]
//                        [--kelt PROGRAM [--baseline PROGRAM]]
#include "kelt_core/commands/internal/catalogue.h"

#include <fcntl.h>
#ifdef KELT_BENCH_SIMDJSON
#include <simdjson.h>
#endif
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "../bench_common.h"
#include "../catalogue_site.h"
#include "base/json.h"
#include "kelt_core/commands/core.h"

using namespace kelt;

namespace {

using bench::Fail;

struct Options : bench::ServedArgs {
  int entries = 10000;
  int files = 1;
  std::string kelt, baseline;
};

Options ParseArgs(int argc, char** argv) {
  int entries = 10000, files = 1;
  std::string kelt, baseline;
  Options o;
  static_cast<bench::ServedArgs&>(o) = bench::ParseServedArgs(
      argc, argv,
      {{"--entries", [&](const std::string& v) { entries = std::max(1, std::stoi(v)); }},
       {"--files", [&](const std::string& v) { files = std::max(1, std::stoi(v)); }},
       {"--kelt", [&](const std::string& v) { kelt = v; }},
       {"--baseline", [&](const std::string& v) { baseline = v; }}},
      5);
  o.entries = entries;
  o.files = files;
  o.kelt = kelt;
  o.baseline = baseline;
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

// Runs a program to its end; fails unless it exits 0. With `quiet` its output goes nowhere.
// Returns its CPU time (user and system), in seconds.
double Run(const std::vector<std::string>& argv, bool quiet = false) {
  pid_t pid = ::fork();
  if (pid < 0) Fail("fork");
  if (pid == 0) {
    if (quiet) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    Fail(argv[0] + " failed");
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double Seconds(const std::function<void()>& once) {
  auto t0 = Clock::now();
  once();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::vector<std::string> Texts(const std::vector<std::string>& files) {
  std::vector<std::string> texts;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    texts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return texts;
}

// The decode of each file into package records with `decode`, read into memory first.
double Decode(int runs, const std::vector<std::string>& texts,
              kelt::Error (*decode)(std::string_view, std::vector<kelt_core::metadata::Package>&)) {
  return Best(runs, [&] {
    for (const auto& t : texts) {
      std::vector<kelt_core::metadata::Package> pkgs;
      if (kelt::Error e = decode(t, pkgs)) Fail("decode: " + e.Message());
    }
  });
}

#ifdef KELT_BENCH_SIMDJSON
// simdjson's parse of each file, read into memory first (as the Core reads them).
double ParseFloor(int runs, const std::vector<std::string>& texts) {
  return Best(runs, [&] {
    for (const auto& t : texts) {
      simdjson::dom::parser parser;
      simdjson::dom::element root;
      if (parser.parse(t.data(), t.size()).get(root) != simdjson::SUCCESS)
        Fail("simdjson refused the catalogue");
    }
  });
}
#endif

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
    const auto texts = Texts(files);
#ifdef KELT_BENCH_SIMDJSON
    const double floor = ParseFloor(o.runs, texts);
#else
    const double floor = 0;
#endif
    using Pkgs = std::vector<kelt_core::metadata::Package>;
    const double unmarshal = Decode(o.runs, texts, json::Unmarshal<Pkgs>);

    // The built program's read of the same catalogue, in the same HOME; the baseline's right
    // after it in each round.
    std::vector<double> program, baseline, programCpu, baselineCpu;
    if (!o.kelt.empty()) {
      auto list = [&](const std::string& kelt) {
        return Run({kelt, "list", "--versions", id}, true);
      };
      list(o.kelt);  // the first run of each may write what later runs only read
      if (!o.baseline.empty()) list(o.baseline);
      for (int i = 0; i < o.runs; ++i) {
        program.push_back(Seconds([&] { programCpu.push_back(list(o.kelt)); }));
        if (!o.baseline.empty())
          baseline.push_back(Seconds([&] { baselineCpu.push_back(list(o.baseline)); }));
      }
    }
    server.reset();

    std::printf("readManifest (mirrored, %zu packages): %.3f s\n", count, kelt);
    std::printf("SearchManifestPackages(%s): %.3f s, %zu found\n", id.c_str(), search, found);
    std::printf("decode into records alone (Unmarshal): %.3f s, %.0f MB/s\n", unmarshal,
                static_cast<double>(bytes) / 1e6 / unmarshal);
    if (floor > 0)
      std::printf("simdjson parse of the same files (the floor): %.3f s, %.0f MB/s\n", floor,
                  static_cast<double>(bytes) / 1e6 / floor);
    std::printf("python3 json.load of the same files: %.3f s (%.3f s with start-up)\n", pythonLoads,
                python);
    if (!program.empty()) {
      std::printf("kelt list --versions %s: median %.3f s, CPU %.3f s\n", id.c_str(),
                  Median(program), Median(programCpu));
      if (!baseline.empty()) {
        std::printf("baseline list --versions %s: median %.3f s, CPU %.3f s\n", id.c_str(),
                    Median(baseline), Median(baselineCpu));
        std::printf("program_ratio=%.2f program_cpu_ratio=%.2f\n",
                    Median(program) / Median(baseline), Median(programCpu) / Median(baselineCpu));
      }
    }
    if (floor > 0)
      std::printf("floor_ratio=%.2f decode_floor_ratio=%.2f\n", kelt / floor, unmarshal / floor);
    std::printf("search_ratio=%.2f\n", search / pythonLoads);
    std::printf("catalogue_ratio=%.2f\n", kelt / pythonLoads);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelt_bench_catalogue: %s\n", e.what());
    return 1;
  }
}
