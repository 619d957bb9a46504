// JSON read benchmark: json::Unmarshal, which reads a document straight into the records,
// against the document road it falls back to (Parse into a document, then FromValue), on
//   - the web service's package list (the answer /api/list reads, 10,000 entries, compact),
//   - a catalogue file of the Core (10,000 package entries, indented),
//   - the package list with a wrong type in its last entry: the direct reader gives up at
//     the end and the document road reads it all again (the worst case of the fallback).
// Each time is the median of --runs, and each road's memory at its peak beyond what the process
// held before it; both roads must give the same records.
//
//   kelt_bench_json_read [--entries N] [--runs N] [--only NAME] [--road unmarshal|document]
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../bench_common.h"
#include "../web_list.h"
#include "base/json.h"
#include "kelt_core/metadata/package.h"
#include "kelt_web_server/presenter/presenter.h"

using namespace kelt;
using Clock = std::chrono::steady_clock;
using WebPkg = kelt_web_server::presenter::Pkg;
using kelt_core::metadata::Package;

namespace {

std::string Hex(bench::Rng& rng, int n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < n; ++i) s += digits[rng.Below(16)];
  return s;
}

// Catalogue entries as the catalogue benchmark makes them.
std::string Catalogue(int entries) {
  bench::Rng rng;
  std::vector<Package> pkgs;
  for (int n = 0; n < entries; ++n) {
    Package p;
    p.Id = "zen-tool-" + std::to_string(n / 4);
    p.Version = std::to_string(1 + n % 4 / 2) + "." + std::to_string(n % 2 * 3) + "." +
                std::to_string(rng.Below(20));
    p.InstallerType = rng.Below(10) == 0 ? "conan" : "archive";
    p.PackageType = rng.Below(8) == 0 ? "sdk" : "tools";
    p.Label = "Zen Tool " + std::to_string(n / 4);
    p.Description = "Flashes, debugs and traces the firmware of the suite's targets (tool " +
                    std::to_string(n) + ").";
    p.CompatibleVersion = "~" + std::to_string(1 + n % 4 / 2);
    for (uint64_t d = 0, k = rng.Below(4); d < k; ++d)
      p.Dependencies.push_back({"zen-tool-" + std::to_string(rng.Below(12500)), "~1"});
    for (const char* os : {"linux", "windows"}) {
      kelt_core::metadata::Archive a;
      a.OS = os;
      a.Arch = "amd64";
      a.URL = "archives/" + p.Id + "-" + p.Version + "-" + os + "-amd64.zip";
      a.Signature = "sha256-" + Hex(rng, 64);
      p.Archives.push_back(a);
    }
    p.Tags = {"shortcut:linux=bin/" + p.Id + ":" + p.Label, "category:debug"};
    p.KeltPropertyMap = {{"icon", "icons/" + p.Id + ".png"}};
    pkgs.push_back(std::move(p));
  }
  return json::MarshalIndent(pkgs, "", " ");
}

long StatusKb(const std::string& key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return 0;
}

// The memory a road takes at its peak beyond what the process held before it (freed memory
// handed back first, and the peak count restarted).
struct PeakKb {
  long base;
  PeakKb() {
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    base = StatusKb("VmRSS");
  }
  long Now() const { return StatusKb("VmHWM") - base; }
};

double Median(int runs, const std::function<void()>& f) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

template <class T>
Error ReadByDocument(const std::string& text, T& out) {
  json::Value v;
  if (Error e = json::Parse(text, v)) return e;
  return json::FromValue(v, out);
}

// Times both roads on `text`, after checking that they read it alike.
struct Options {
  int entries = 10000, runs = 20;
  std::string only, road;  // one case, one road (for a profiler; no comparison then)
};

template <class T>
void Measure(const char* name, const std::string& text, const Options& o) {
  if (!o.only.empty() && o.only != name) return;
  const int runs = o.runs;
  if (o.road.empty()) {
    T direct, document;
    Error de = json::Unmarshal(text, direct);
    Error oe = ReadByDocument(text, document);
    if (de.Message() != oe.Message() || json::Marshal(direct) != json::Marshal(document))
      bench::Fail(std::string(name) + ": the two roads read differently");
  }
  PeakKb peak_a;
  const double a = o.road == "document" ? 0 : Median(runs, [&] {
    T out;
    (void)json::Unmarshal(text, out);
  });
  const long kb_a = peak_a.Now();
  PeakKb peak_b;
  const double b = o.road == "unmarshal" ? 0 : Median(runs, [&] {
    T out;
    (void)ReadByDocument(text, out);
  });
  const long kb_b = peak_b.Now();
  std::printf(
      "%s_unmarshal_p50_ms=%.2f %s_document_p50_ms=%.2f %s_ratio=%.2f "
      "%s_unmarshal_peak_kb=%ld %s_document_peak_kb=%ld bytes=%zu\n",
      name, a, name, b, name, b / a, name, kb_a, name, kb_b, text.size());
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; ++i) {
    std::string a = argv[i];
    if (a == "--entries")
      o.entries = std::max(1, std::stoi(argv[++i]));
    else if (a == "--runs")
      o.runs = std::max(1, std::stoi(argv[++i]));
    else if (a == "--only")
      o.only = argv[++i];
    else if (a == "--road")
      o.road = argv[++i];
  }
  try {
    const std::string web = json::Dump(bench::WebPackageList(o.entries));
    Measure<std::vector<WebPkg>>("web_list", web, o);
    Measure<std::vector<Package>>("catalogue", Catalogue(o.entries), o);
    // A wrong type in the last entry.
    std::string late = web;
    late.insert(late.size() - 2, R"(,"hidden":"yes")");
    Measure<std::vector<WebPkg>>("late_type_error", late, o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
