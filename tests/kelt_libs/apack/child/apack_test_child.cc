// A child program for the apack runner's tests. Its arguments are commands, run in order:
//   out TEXT / err TEXT     TEXT and "\n" to standard output / standard error
//   crlf TEXT               TEXT and "\r\n" to standard output
//   raw TEXT                TEXT alone to standard output (no line end)
//   nl                      an empty line on standard output
//   nbsp A B                A, U+00A0, B and "\n" to standard output
//   big N                   N bytes "x" and "\n" to standard output
//   errbig N                N bytes "x" and "\n" to standard error
//   argv                    every argument of this program as "[arg]" lines
//   env NAME                "NAME=value" or "NAME unset"
//   cwd                     the working folder
//   trap                    on SIGINT print "caught SIGINT" and exit 0
//   sleep MS                sleep (a pending SIGINT ends it)
//   exit N                  exit with status N
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

volatile sig_atomic_t g_interrupted = 0;

void OnInt(int) { g_interrupted = 1; }

void Write(FILE* f, const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

}  // namespace

int main(int argc, char** argv) {
  bool trapped = false;
  for (int i = 1; i < argc; ++i) {
    std::string cmd = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (cmd == "out") {
      Write(stdout, next() + "\n");
    } else if (cmd == "err") {
      Write(stderr, next() + "\n");
    } else if (cmd == "crlf") {
      Write(stdout, next() + "\r\n");
    } else if (cmd == "nl") {
      Write(stdout, "\n");
    } else if (cmd == "raw") {
      Write(stdout, next());
    } else if (cmd == "nbsp") {
      std::string a = next();
      Write(stdout, a + "\xC2\xA0" + next() + "\n");
    } else if (cmd == "big") {
      Write(stdout, std::string(std::strtoull(next().c_str(), nullptr, 10), 'x') + "\n");
    } else if (cmd == "errbig") {
      Write(stderr, std::string(std::strtoull(next().c_str(), nullptr, 10), 'x') + "\n");
    } else if (cmd == "argv") {
      for (int k = 1; k < argc; ++k) Write(stdout, std::string("[") + argv[k] + "]\n");
    } else if (cmd == "env") {
      std::string name = next();
      const char* v = std::getenv(name.c_str());
      Write(stdout, v ? name + "=" + v + "\n" : name + " unset\n");
    } else if (cmd == "cwd") {
      char buf[4096];
      Write(stdout, std::string(getcwd(buf, sizeof buf) ? buf : "?") + "\n");
    } else if (cmd == "trap") {
      struct sigaction sa {};
      sa.sa_handler = OnInt;
      sigaction(SIGINT, &sa, nullptr);
      trapped = true;
    } else if (cmd == "sleep") {
      auto until =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atoi(next().c_str()));
      while (!g_interrupted && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (g_interrupted && trapped) {
        Write(stdout, "caught SIGINT\n");
        return 0;
      }
    } else if (cmd == "exit") {
      return std::atoi(next().c_str());
    }
  }
  return 0;
}
