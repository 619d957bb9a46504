// Start-up benchmark: median wall time of runs of a command, each started with posix_spawn
// and waited for, output to the null device.
//
//   kelt_bench_startup --runs N --label NAME -- program args...
//
// Prints "<label> median_ms=<m> min_ms=<m> max_ms=<m>" and fails when any run fails.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

int main(int argc, char** argv) {
  int runs = 100;
  std::string label = "run";
  int i = 1;
  for (; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (a == "--label" && i + 1 < argc) {
      label = argv[++i];
    } else if (a == "--") {
      i++;
      break;
    }
  }
  if (i >= argc || runs <= 0) {
    std::fprintf(stderr, "usage: %s [--runs N] [--label NAME] -- program args...\n", argv[0]);
    return 2;
  }
  std::vector<char*> args(argv + i, argv + argc);
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<double> ms;
  for (int r = 0; r < runs; r++) {
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    if (rc != 0) {
      std::fprintf(stderr, "%s: cannot start %s: %s\n", label.c_str(), args[0], std::strerror(rc));
      return 1;
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0) {
    }
    auto t1 = std::chrono::steady_clock::now();
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
      std::fprintf(stderr, "%s: run %d failed (status %d)\n", label.c_str(), r, st);
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  double median =
      ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
  std::printf("%s median_ms=%.3f min_ms=%.3f max_ms=%.3f\n", label.c_str(), median, ms.front(),
              ms.back());
  return 0;
}
