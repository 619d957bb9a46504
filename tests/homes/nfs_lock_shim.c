// Preloaded to make locks behave as an NFS client's do: flock(2) is carried out as a POSIX
// byte-range lock there, which an exclusive lock may take only on a file open for writing and
// a shared one only on a file open for reading; anything else fails with EBADF. A folder can
// never be opened for writing, so an exclusive lock on one always fails.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>

int flock(int fd, int operation) {
  static int (*real)(int, int);
  if (!real) real = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
  const int mode = fcntl(fd, F_GETFL);
  if (mode < 0) return -1;
  const int access = mode & O_ACCMODE;
  if (((operation & LOCK_EX) && access == O_RDONLY) ||
      ((operation & LOCK_SH) && access == O_WRONLY)) {
    errno = EBADF;
    return -1;
  }
  return real(fd, operation);
}
