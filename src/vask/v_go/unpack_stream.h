// An archive file while its download writes it, for the extractions that read it as it
// arrives: how much of it is in the file, and how much they may stage before the archive has
// passed its check.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace kelt::vask::v_go {

// Until the archive has passed its check, what an extraction stages from it stays within
// kStageFactor times the bytes received, or kStageFloor when that is more.
inline constexpr uint64_t kStageFloor = uint64_t{64} << 20;
inline constexpr uint64_t kStageFactor = 16;

class Arrival {
 public:
  // `tail`, when given, holds the bytes at `tail_at` to the end of a file of `size` bytes, as a
  // range request answered them before the download; reads there need not wait for them.
  Arrival() = default;
  Arrival(int64_t size, int64_t tail_at, std::string tail);
  ~Arrival();
  Arrival(const Arrival&) = delete;
  Arrival& operator=(const Arrival&) = delete;

  // From the download's tap: the bytes [offset, offset + n) are in `partial`, the file it
  // writes. Anything but the next bytes in order (a transfer started afresh, say) stops it.
  void Arrived(const std::string& partial, int64_t offset, size_t n);
  // The download is under way: from now on a read waits for its bytes (before, a read of
  // bytes that are not known fails).
  void Follow();

  // Reads at most `max` bytes at `at`, waiting until some are there; 0 at the end of the
  // file, -1 once stopped.
  ssize_t ReadAt(char* out, size_t max, int64_t at);

  // Counts `n` more staged bytes, waiting while they would pass the bound; false once
  // stopped. Unstage gives back what was counted and not written.
  bool Stage(uint64_t n);
  void Unstage(uint64_t n);

  // The download has completed and `archive` has passed its check. True when `archive` is
  // the file that arrived, whole, with the tail that was known: staging is unbounded from now
  // on and reads take the whole file. False: stopped.
  bool Settle(const std::string& archive);
  // Ends it: waiting reads and counts fail, now and later.
  void Stop();
  bool Stopped();

  // The tail given at construction (it never changes).
  const std::string& Tail() const { return tail_; }
  // The size known beforehand (-1: none).
  int64_t Size();
  // The lowest offset a read asked for before Follow and did not find (-1: none).
  int64_t Missed();

 private:
  bool SameFileLocked(const std::string& archive) const;

  std::mutex mu_;
  std::condition_variable cv_;
  int fd_ = -1;           // the file the download writes, opened at its first bytes
  int64_t size_ = -1;     // -1 until known
  int64_t tail_at_ = -1;  // -1: no tail
  std::string tail_;
  int64_t received_ = 0;
  int64_t missed_ = -1;
  uint64_t staged_ = 0;
  bool following_ = false, settled_ = false, stopped_ = false;
};

}  // namespace kelt::vask::v_go
