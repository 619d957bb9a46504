#include "base/parallel.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace kelt {

void ForEachParallel(size_t n, const std::function<void(size_t)>& fn) {
  std::atomic<size_t> next{0};
  // The first exception of any thread is the caller's: one thrown on a helper thread would
  // otherwise end the process (a list that runs out of memory must fail, not the service).
  std::mutex mu;
  std::exception_ptr failure;
  auto work = [&] {
    try {
      for (size_t i = next++; i < n; i = next++) fn(i);
    } catch (...) {
      next = n;  // the others stop at their next piece
      std::lock_guard lk(mu);
      if (!failure) failure = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> pool;
    const size_t workers = std::min<size_t>(n, std::max(1u, std::thread::hardware_concurrency()));
    for (size_t i = 1; i < workers; ++i) {
      try {
        pool.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // no further thread: the ones there do the rest
      }
    }
    work();
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace kelt
