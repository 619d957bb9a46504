// Work spread over the cores: the pieces of a job that need nothing of one another.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>

namespace kelt {

// Calls fn(0) to fn(n - 1), as many at a time as there are cores (the caller's thread among
// them), and returns when all have returned. With no thread to be had, the calling thread does
// them all. When calls throw, the rest are not begun and the first exception is rethrown here
// once every thread has stopped.
void ForEachParallel(size_t n, const std::function<void(size_t)>& fn);

// The part `k` of `parts` about equal parts of [0, n): its first index and the one past it.
inline std::pair<size_t, size_t> PartOf(size_t n, size_t parts, size_t k) {
  return {n * k / parts, n * (k + 1) / parts};
}

}  // namespace kelt
