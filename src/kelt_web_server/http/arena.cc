#include "kelt_web_server/http/arena.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace kelt::kelt_web_server::http {

// Each connection runs on a thread of its own, and each such thread allocates from an
// allocator arena of its own. With the allocator's adaptive limits, a megabyte reply raises
// the size that an arena keeps at its end after a free to tens of megabytes, and malloc_trim
// never gives that part of a thread's arena back: after a burst the service would stay
// hundreds of megabytes large. Fixed limits keep replies inside the arenas (no mapping per
// reply), and as many arenas as cores, not eight times as many, leave what is kept in few
// places. An arena keeps up to kKeptAtEnd at its end after a free: the package lists, which
// read the whole catalogue each time, find their memory still there instead of having the
// system map and clear it afresh for every list. Once the service has been idle a while it is
// given back (TrimThreadArena, TrimArenas).
constexpr int kKeptAtEnd = 64 << 20;
// What an idle trim leaves at the end of an arena.
constexpr int kKeptWhenIdle = 128 << 10;

static int ArenaCount() {
  return static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
}

void BoundAllocatorArenas() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, kKeptAtEnd);
    ::mallopt(M_ARENA_MAX, ArenaCount());
  });
}

namespace {

// The end of an arena goes back only when something of 64 KiB or more is freed in it while the
// limit is below what lies there, and a thread frees what it allocates in its own arena: each
// of the threads that `give_back` runs on frees such a block while the limit is lowered. Then
// the rest of what the arenas hold free goes back.
void WithLimitLowered(const std::function<void()>& give_back) {
  BoundAllocatorArenas();
  static std::mutex mu;  // one lowering of the limit at a time, so each is raised again
  std::lock_guard lk(mu);
  ::mallopt(M_TRIM_THRESHOLD, kKeptWhenIdle);
  give_back();
  ::mallopt(M_TRIM_THRESHOLD, kKeptAtEnd);
  ::malloc_trim(0);
}

void FreeABlock() {
  void* volatile block = ::malloc(256 << 10);
  ::free(block);
}

}  // namespace

void TrimThreadArena() { WithLimitLowered(FreeABlock); }

void TrimArenas() {
  WithLimitLowered([] {
    // The arenas of threads that have ended (those of short-lived helpers as well) go to new
    // threads first: as many threads as there are arenas, all holding a block at once, take
    // one each.
    const int n = ArenaCount();
    std::mutex mu;
    std::condition_variable cv;
    int holding = 0;
    std::vector<std::thread> threads;
    auto take = [&] {
      void* volatile block = ::malloc(256 << 10);
      std::unique_lock lk(mu);
      ++holding;
      cv.notify_all();
      cv.wait_for(lk, std::chrono::seconds(1), [&] { return holding == n; });
      lk.unlock();
      ::free(block);
    };
    for (int i = 0; i < n; ++i) {
      try {
        threads.emplace_back(take);
      } catch (const std::system_error&) {
        std::lock_guard lk(mu);
        holding += n - i;  // none of the others waits for threads that are not there
        cv.notify_all();
        break;
      }
    }
    for (auto& t : threads) t.join();
  });
}

}  // namespace kelt::kelt_web_server::http
