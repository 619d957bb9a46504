// Adds packages to the local package database of $HOME, one locked read-change-write per
// package, so that the tests can run several writers at once.
//   localdb_writer PREFIX ROUNDS
// Package i is PREFIX-i with the folder $HOME (which exists, so no read prunes it).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kelt_libs/util/util.h"

int main(int argc, char** argv) {
  if (argc != 3) return 64;
  const std::string prefix = argv[1];
  const int rounds = std::atoi(argv[2]);
  const char* home = std::getenv("HOME");
  if (home == nullptr) return 64;
  const std::string exe = std::string(home) + "/bin/kelt";
  kelt::kelt_libs::util::executablePathFn = [exe] {
    return std::pair<std::string, kelt::Error>(exe, kelt::Error());
  };
  kelt::kelt_libs::util::Util util;
  for (int i = 0; i < rounds; ++i) {
    kelt::Error err =
        util.UpdateLocals([&](std::vector<kelt::kelt_core::metadata::LocalPackage>& l) {
          kelt::kelt_core::metadata::LocalPackage p;
          p.Id = prefix + "-" + std::to_string(i);
          p.Version = "1.0";
          p.Path = home;
          l.push_back(p);
          return kelt::Error();
        });
    if (err) {
      std::fprintf(stderr, "%s\n", err.Message().c_str());
      return 1;
    }
  }
  return 0;
}
