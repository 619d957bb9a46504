// What the benchmark programs share: a failure that ends the run, the same pseudo-random
// data on every run, and the command line of a program served over loopback HTTPS.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>

namespace kelt::bench {

[[noreturn]] inline void Fail(const std::string& what) { throw std::runtime_error(what); }

// xorshift64*: the same data on every run.
struct Rng {
  uint64_t s = 0x9E3779B97F4A7C15ull;
  uint64_t Next() {
    s ^= s >> 12, s ^= s << 25, s ^= s >> 27;
    return s * 2685821657736338717ull;
  }
  uint64_t Below(uint64_t n) { return Next() % n; }
};

// --work, --cert and --key (all needed), --runs (at least 1; `runs` when not given), and the
// program's own options.
struct ServedArgs {
  int runs = 1;
  std::string work, cert, key;
};
inline ServedArgs ParseServedArgs(
    int argc, char** argv,
    const std::map<std::string, std::function<void(const std::string&)>>& own, int runs = 1) {
  ServedArgs o;
  o.runs = runs;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) Fail("missing value for " + a);
    const std::string value = argv[++i];
    if (a == "--runs")
      o.runs = std::max(1, std::stoi(value));
    else if (a == "--work")
      o.work = value;
    else if (a == "--cert")
      o.cert = value;
    else if (a == "--key")
      o.key = value;
    else if (auto it = own.find(a); it != own.end())
      it->second(value);
    else
      Fail("unknown argument " + a);
  }
  if (o.work.empty() || o.cert.empty() || o.key.empty())
    Fail("--work, --cert and --key are needed");
  return o;
}

}  // namespace kelt::bench
