/*
 * Lets an extraction read a file that is still being downloaded, with one mutex and one condition
 * variable guarding the shared state. Arrived advances the received count, ReadAt serves bytes
 * below it or from a tail held in memory, and Stage holds back output until it fits a bound that
 * grows with the input. Settle ties the arrival to the finished file, which ends the waiting and
 * lifts the bound; Stop makes later reads and Stage calls fail, even after a Settle.
 */
#include "vask/v_go/unpack_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>

namespace kelt::vask::v_go {

namespace {

// Gives a short count at the end of the file or on an error, never -1, so callers must compare it
// with what they asked for.
ssize_t PreadAll(int fd, char* out, size_t n, int64_t at) {
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::pread(fd, out + done, n - done, static_cast<off_t>(at + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

Arrival::Arrival(int64_t size, int64_t tail_at, std::string tail)
    : size_(size), tail_at_(tail_at), tail_(std::move(tail)) {}

Arrival::~Arrival() {
  if (fd_ >= 0) ::close(fd_);
}

void Arrival::Arrived(const std::string& partial, int64_t offset, size_t n) {
  std::lock_guard<std::mutex> l(mu_);
  if (stopped_ || settled_) return;
  // Reports must be contiguous: with 100 bytes received only offset 100 continues, and a restart
  // at 0 stops the arrival.
  if (offset != received_) {
    stopped_ = true;
  } else {
    if (fd_ < 0) fd_ = ::open(partial.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) stopped_ = true;
    received_ += static_cast<int64_t>(n);
  }
  cv_.notify_all();
}

void Arrival::Follow() {
  std::lock_guard<std::mutex> l(mu_);
  following_ = true;
}

ssize_t Arrival::ReadAt(char* out, size_t max, int64_t at) {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    if (stopped_ || at < 0) return -1;
    if (size_ >= 0 && at >= size_) return 0;
    // Tested before `received_`, so the tail can be read before the download gets there.
    if (tail_at_ >= 0 && at >= tail_at_) {
      const size_t from = static_cast<size_t>(at - tail_at_);
      if (from >= tail_.size()) return 0;
      const size_t n = std::min(max, tail_.size() - from);
      std::memcpy(out, tail_.data() + from, n);
      return static_cast<ssize_t>(n);
    }
    if (at < received_) break;
    if (settled_) return 0;
    // Until Follow is called a read too far ahead fails instead of waiting, and the lowest such
    // offset is kept for Missed.
    if (!following_) {
      if (missed_ < 0 || at < missed_) missed_ = at;
      return -1;
    }
    cv_.wait(l);
  }
  // A read stops where the tail begins: with 1000 bytes received, a tail at 900 and `at` 850, a
  // request for 200 gives 50.
  int64_t upto = received_;
  if (tail_at_ >= 0) upto = std::min(upto, tail_at_);
  const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(max), upto - at));
  const int fd = fd_;  // closed only when the arrival goes
  // The disk read runs unlocked so that it does not hold up Arrived; pread takes its own offset,
  // so readers do not disturb each other.
  l.unlock();
  ssize_t got = PreadAll(fd, out, n, at);
  return got == 0 ? -1 : got;  // the file is shorter than what arrived: not the file it was
}

bool Arrival::Stage(uint64_t n) {
  std::unique_lock<std::mutex> l(mu_);
  const auto fits = [&] {
    const uint64_t in = static_cast<uint64_t>(received_) + tail_.size();
    // Dividing before multiplying keeps the product from overflowing; the floor lets staging begin
    // while little has arrived.
    const uint64_t bound =
        std::max(kStageFloor, in > std::numeric_limits<uint64_t>::max() / kStageFactor
                                  ? std::numeric_limits<uint64_t>::max()
                                  : in * kStageFactor);
    return staged_ + n <= bound;
  };
  cv_.wait(l, [&] { return stopped_ || settled_ || fits(); });
  if (stopped_) return false;
  staged_ += n;
  return true;
}

void Arrival::Unstage(uint64_t n) {
  std::lock_guard<std::mutex> l(mu_);
  // Clamped, since the unsigned count would wrap below zero and block every later Stage.
  staged_ -= std::min(n, staged_);
  cv_.notify_all();
}

// The caller holds `mu_`. Device and inode are compared, not names, so a renamed download still
// matches.
bool Arrival::SameFileLocked(const std::string& archive) const {
  struct stat have, file;
  if (fd_ < 0 || ::fstat(fd_, &have) != 0 || ::lstat(archive.c_str(), &file) != 0) return false;
  if (!S_ISREG(file.st_mode) || have.st_dev != file.st_dev || have.st_ino != file.st_ino)
    return false;
  if (have.st_size != received_ || (size_ >= 0 && size_ != received_)) return false;
  // Reads of the tail were served from memory, so it must equal the bytes now in the file.
  if (tail_at_ < 0) return true;
  // In pieces: the tail can be a large central directory.
  char there[64 << 10];
  for (size_t at = 0; at < tail_.size();) {
    const size_t n = std::min(sizeof there, tail_.size() - at);
    if (PreadAll(fd_, there, n, tail_at_ + static_cast<int64_t>(at)) != static_cast<ssize_t>(n) ||
        std::memcmp(there, tail_.data() + at, n) != 0)
      return false;
    at += n;
  }
  return true;
}

bool Arrival::Settle(const std::string& archive) {
  std::lock_guard<std::mutex> l(mu_);
  if (!stopped_ && SameFileLocked(archive)) {
    settled_ = true;
    // A size unknown until now becomes known, so reads at the end return 0.
    size_ = received_;
  } else {
    stopped_ = true;
  }
  cv_.notify_all();
  return settled_ && !stopped_;
}

void Arrival::Stop() {
  std::lock_guard<std::mutex> l(mu_);
  stopped_ = true;
  cv_.notify_all();
}

bool Arrival::Stopped() {
  std::lock_guard<std::mutex> l(mu_);
  return stopped_;
}

int64_t Arrival::Size() {
  std::lock_guard<std::mutex> l(mu_);
  return size_;
}

int64_t Arrival::Missed() {
  std::lock_guard<std::mutex> l(mu_);
  return missed_;
}

}  // namespace kelt::vask::v_go
