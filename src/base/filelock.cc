/*
 * Takes exclusive flock locks, either blocking or polling up to a time limit. Both ways open or
 * create the file, retry calls that a signal interrupts, and hand the descriptor to a FileLock,
 * which owns it until Unlock. If locking fails they close it themselves and return an empty
 * FileLock beside the error.
 */
#include "base/filelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "base/format.h"

namespace kelt {

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  // Without this test a self-move would unlock and lose the held lock.
  if (this != &other) {
    Unlock();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void FileLock::Unlock() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  // Makes a second Unlock, or the destructor after it, do nothing.
  fd_ = -1;
}

std::pair<FileLock, Error> LockFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {FileLock(), PathError("open", path, errno)};
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first, because close may change errno.
    int err = errno;
    ::close(fd);
    return {FileLock(), LockError(path, err)};
  }
  return {FileLock(fd), Error()};
}

std::chrono::milliseconds ReaderWaitBound() {
  if (const char* v = std::getenv("KELT_REPLACEMENT_WAIT"); v && *v) {
    char* end = nullptr;
    const double seconds = std::strtod(v, &end);
    // The whole text must be a number: "1.5" gives 1500 ms, "5s" falls back to 20 s. NaN fails the
    // comparisons.
    if (end && *end == '\0' && seconds >= 0 && seconds <= 3600)
      return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
  }
  return std::chrono::seconds(20);
}

const Error& ErrLockHeld() {
  static const Error e = Error::New("lock held by another process");
  return e;
}

std::pair<FileLock, Error> LockFileWithin(const std::string& path,
                                          std::chrono::milliseconds bound) {
  using Clock = std::chrono::steady_clock;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {FileLock(), PathError("open", path, errno)};
  const Clock::time_point until = Clock::now() + bound;
  auto delay = std::chrono::milliseconds(2);
  for (;;) {
    // Tried before the deadline is checked, so a bound of zero still gets one attempt.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {FileLock(fd), Error()};
    const int err = errno;
    if (err != EWOULDBLOCK && err != EINTR) {
      ::close(fd);
      return {FileLock(), LockError(path, err)};
    }
    const Clock::time_point now = Clock::now();
    if (now >= until) {
      ::close(fd);
      return {FileLock(), Errorf("%s is held by another process for more than %d s: %w", path,
                                 std::chrono::duration_cast<std::chrono::seconds>(bound).count(),
                                 ErrLockHeld())};
    }
    std::this_thread::sleep_for(
        std::min(delay, std::chrono::duration_cast<std::chrono::milliseconds>(until - now)));
    // Waits grow 2, 4, 8 up to 64 and then 100 ms; the last is cut to the time left.
    delay = std::min(delay * 2, std::chrono::milliseconds(100));
  }
}

}  // namespace kelt
