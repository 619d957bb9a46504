// Preloaded into the built program by the kill tests, so that a kill lands at a step of the
// program's work rather than at a moment: it counts the renames and the unlinks the program
// makes through the C library and raises a signal at one of them.
//   KELT_HALT_LOG=<file>  appends one line per event: "<n> <kind> <path>[ <to>]", n counting
//                         the events of that kind from 1;
//   KELT_HALT_AT="<before|after> <rename|unlink> <n|*>"  raises KELT_HALT_SIGNAL ("KILL",
//                         the default, or "STOP") before or after the n-th event of that
//                         kind, or at every one.
// Only the program itself ("kelt") counts; the programs it starts (tar) inherit the preload
// and are left alone.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace {

enum Kind { kRename, kUnlink, kKinds };
const char* const kKindNames[kKinds] = {"rename", "unlink"};

struct Config {
  bool active = false;
  std::string log;
  bool after = true;
  int kind = -1;
  long n = 0;  // 0: every event of the kind
  int sig = SIGKILL;
};

Config Load() {
  Config c;
  if (strcmp(program_invocation_short_name, "kelt") != 0) return c;
  if (const char* log = getenv("KELT_HALT_LOG")) c.log = log;
  if (const char* at = getenv("KELT_HALT_AT")) {
    char when[16] = {}, kind[16] = {}, n[32] = {};
    if (sscanf(at, "%15s %15s %31s", when, kind, n) == 3) {
      c.after = strcmp(when, "before") != 0;
      for (int k = 0; k < kKinds; ++k)
        if (strcmp(kind, kKindNames[k]) == 0) c.kind = k;
      c.n = strcmp(n, "*") == 0 ? 0 : atol(n);
    }
  }
  if (const char* sig = getenv("KELT_HALT_SIGNAL"))
    c.sig = strcmp(sig, "STOP") == 0 ? SIGSTOP : SIGKILL;
  c.active = !c.log.empty() || c.kind >= 0;
  return c;
}

const Config& Conf() {
  static const Config c = Load();
  return c;
}

std::atomic<long> g_count[kKinds];

// The path as the kernel resolves it, for an event relative to a folder descriptor.
std::string Full(int dirfd, const char* path) {
  if (path[0] == '/' || dirfd == AT_FDCWD) return path;
  char link[64], dir[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
  const ssize_t len = readlink(link, dir, sizeof dir - 1);
  if (len <= 0) return path;
  return std::string(dir, static_cast<size_t>(len)) + "/" + path;
}

// One event: its number, its log line, and the signal before or after `call`.
template <typename Call>
int Event(int kind, const std::string& path, const std::string& to, Call call) {
  const Config& c = Conf();
  if (!c.active) return call();
  const long n = ++g_count[kind];
  if (!c.log.empty()) {
    std::string line = std::to_string(n) + " " + kKindNames[kind] + " " + path;
    if (!to.empty()) line += " " + to;
    line += "\n";
    const int fd = open(c.log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)!write(fd, line.data(), line.size());
      close(fd);
    }
  }
  const bool hit = kind == c.kind && (c.n == 0 || c.n == n);
  if (hit && !c.after) raise(c.sig);
  const int rc = call();
  const int saved = errno;
  if (hit && c.after) raise(c.sig);
  errno = saved;
  return rc;
}

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int rename(const char* from, const char* to) {
  static auto real = Next<int (*)(const char*, const char*)>("rename");
  return Event(kRename, from, to, [&] { return real(from, to); });
}

int renameat(int fromfd, const char* from, int tofd, const char* to) {
  static auto real = Next<int (*)(int, const char*, int, const char*)>("renameat");
  return Event(kRename, Full(fromfd, from), Full(tofd, to),
               [&] { return real(fromfd, from, tofd, to); });
}

int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned flags) {
  static auto real = Next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  return Event(kRename, Full(fromfd, from), Full(tofd, to),
               [&] { return real(fromfd, from, tofd, to, flags); });
}

int unlink(const char* path) {
  static auto real = Next<int (*)(const char*)>("unlink");
  return Event(kUnlink, path, "", [&] { return real(path); });
}

int unlinkat(int dirfd, const char* path, int flags) {
  static auto real = Next<int (*)(int, const char*, int)>("unlinkat");
  return Event(kUnlink, Full(dirfd, path), "", [&] { return real(dirfd, path, flags); });
}

}  // extern "C"
