// Advisory cross-process file locks: an exclusive flock(2) on an open file.
//
// The lock belongs to the open file description, so two holders in one process exclude each
// other just as two processes do. Lock files are never deleted: removing one while another
// process waits on it would let a third process lock a new file of the same name.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "base/error.h"

namespace kelt {

// A held lock; releasing it (Unlock or destruction) unlocks and closes the file.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { Unlock(); }

  bool held() const { return fd_ >= 0; }
  void Unlock();

 private:
  friend std::pair<FileLock, Error> LockFile(const std::string& path);
  friend std::pair<FileLock, Error> LockFileWithin(const std::string& path,
                                                   std::chrono::milliseconds bound);
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Opens `path` for reading and writing (created with mode 0666 before the umask, close-on-
// exec) and takes an exclusive lock on it, waiting as long as another holder keeps it. The
// folder must exist. Errors are "open <path>: ..." or "flock <path>: ...".
std::pair<FileLock, Error> LockFile(const std::string& path);

// As LockFile, waiting at most `bound` for the holder: past it, "<path> is held by another
// process for more than <n> s" (Is(ErrLockHeld())).
std::pair<FileLock, Error> LockFileWithin(const std::string& path, std::chrono::milliseconds bound);
const Error& ErrLockHeld();

// How long a reader waits for a writer (its lock, its replacement) before it answers without
// it or says whom it waited for: twenty seconds, or the seconds KELT_REPLACEMENT_WAIT gives
// (a test seam).
std::chrono::milliseconds ReaderWaitBound();

}  // namespace kelt
