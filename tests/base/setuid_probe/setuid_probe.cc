// What a setuid helper such as `sudo svc &` leaves behind: installed set-user-ID root, it takes
// uid 0 for good (so that the account that started it may no longer signal it), writes its pid
// into the file named first, and lives until every writer of the FIFO named second has closed
// it.
#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  if (::setgroups(0, nullptr) != 0 || ::setresgid(0, 0, 0) != 0 || ::setresuid(0, 0, 0) != 0)
    return 3;
  char pid[32];
  const int n = std::snprintf(pid, sizeof pid, "%d\n", static_cast<int>(::getpid()));
  const int out = ::open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0 || ::write(out, pid, static_cast<size_t>(n)) != n) return 4;
  ::close(out);
  const int hold = ::open(argv[2], O_RDONLY | O_CLOEXEC);
  if (hold < 0) return 5;
  char buf[64];
  while (::read(hold, buf, sizeof buf) > 0) {
  }
  return 0;
}
