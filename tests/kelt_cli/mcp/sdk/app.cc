// A package's user interface for the MCP client tests. Writes its arguments, one per line,
// to the file named by the first, writes to its standard output and standard error (as a
// real interface does), and then runs until it is ended. On SIGUSR1 it writes to both
// streams again and then adds the line "still writing" to the file: a test can tell that
// writes after its starter has gone neither kill nor block it.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace {

volatile sig_atomic_t signalled = 0;

void Write(const char* what) {
  for (int i = 0; i < 2000; ++i) {
    std::printf("user interface %s output line %d\n", what, i);
    std::fprintf(stderr, "user interface %s diagnostics line %d\n", what, i);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  struct sigaction sa {};
  sa.sa_handler = [](int) { signalled = 1; };
  sigaction(SIGUSR1, &sa, nullptr);
  {
    std::ofstream f(argv[1]);
    for (int i = 2; i < argc; ++i) f << argv[i] << "\n";
  }
  Write("start");
  for (;;) {
    pause();
    if (!signalled) continue;
    signalled = 0;
    Write("later");
    std::ofstream(argv[1], std::ios::app) << "still writing\n";
  }
}
