// Start-up benchmark: runs of several commands, interleaved round by round (each round runs
// every command once, in the order given), so that a machine whose load changes during the
// benchmark shifts all commands alike instead of whichever happened to run then. Each run is
// started with posix_spawn, output to the null device, and waited for with wait4: its wall
// time and its CPU time (user and system time of the child).
//
//   kelt_bench_startup --runs N --cmd LABEL [--env NAME=VALUE ...] -- program args...
//                               [--cmd LABEL ... -- program args...]
//
// A command's words run up to the next "--cmd". Prints per command
// "<label> median_ms=<m> min_ms=<m> max_ms=<m> cpu_median_ms=<m> cpu_min_ms=<m>" and fails
// when any run fails.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Command {
  std::string label;
  std::vector<std::string> env;  // NAME=VALUE over the inherited environment
  std::vector<std::string> words;
  std::vector<double> wall_ms, cpu_ms;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double Ms(const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; }

// The inherited environment with the command's own settings in place of the same names.
std::vector<std::string> Environment(const std::vector<std::string>& over) {
  std::vector<std::string> out;
  for (char** e = environ; *e; e++) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = std::any_of(over.begin(), over.end(), [&](const std::string& o) {
      return o.compare(0, name.size() + 1, name + "=") == 0;
    });
    if (!replaced) out.push_back(entry);
  }
  out.insert(out.end(), over.begin(), over.end());
  return out;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

int Usage(const char* self) {
  std::fprintf(stderr,
               "usage: %s --runs N --cmd LABEL [--env NAME=VALUE ...] -- program args... "
               "[--cmd ...]\n",
               self);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 100;
  std::vector<Command> cmds;
  for (int i = 1; i < argc;) {
    std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[i + 1]);
      i += 2;
    } else if (a == "--cmd" && i + 1 < argc) {
      Command c;
      c.label = argv[i + 1];
      i += 2;
      while (i + 1 < argc && std::string(argv[i]) == "--env") {
        c.env.push_back(argv[i + 1]);
        i += 2;
      }
      if (i >= argc || std::string(argv[i]) != "--") return Usage(argv[0]);
      for (i++; i < argc && std::string(argv[i]) != "--cmd"; i++) c.words.push_back(argv[i]);
      if (c.words.empty()) return Usage(argv[0]);
      cmds.push_back(std::move(c));
    } else {
      return Usage(argv[0]);
    }
  }
  if (cmds.empty() || runs <= 0) return Usage(argv[0]);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::vector<std::string>> envs;
  for (const Command& c : cmds) envs.push_back(Environment(c.env));

  for (int r = 0; r < runs; r++) {
    for (size_t k = 0; k < cmds.size(); k++) {
      Command& c = cmds[k];
      std::vector<char*> args = Pointers(c.words);
      std::vector<char*> env = Pointers(envs[k]);
      auto t0 = std::chrono::steady_clock::now();
      pid_t pid;
      int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), env.data());
      if (rc != 0) {
        std::fprintf(stderr, "%s: cannot start %s: %s\n", c.label.c_str(), args[0],
                     std::strerror(rc));
        return 1;
      }
      int st = 0;
      rusage ru{};
      while (wait4(pid, &st, 0, &ru) < 0 && errno == EINTR) {
      }
      auto t1 = std::chrono::steady_clock::now();
      if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        std::fprintf(stderr, "%s: run %d failed (status %d)\n", c.label.c_str(), r, st);
        return 1;
      }
      c.wall_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      c.cpu_ms.push_back(Ms(ru.ru_utime) + Ms(ru.ru_stime));
    }
  }
  for (const Command& c : cmds) {
    std::printf("%s median_ms=%.3f min_ms=%.3f max_ms=%.3f cpu_median_ms=%.3f cpu_min_ms=%.3f\n",
                c.label.c_str(), Median(c.wall_ms),
                *std::min_element(c.wall_ms.begin(), c.wall_ms.end()),
                *std::max_element(c.wall_ms.begin(), c.wall_ms.end()), Median(c.cpu_ms),
                *std::min_element(c.cpu_ms.begin(), c.cpu_ms.end()));
  }
  return 0;
}
