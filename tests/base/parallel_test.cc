// Work spread over the threads: every piece once, and a failure in any of them is the caller's.
#include "base/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

namespace kelt {
namespace {

TEST(ForEachParallel, EveryPieceOnceAndAThrowReachesTheCaller) {
  for (size_t n : {0u, 1u, 7u, 1000u}) {
    std::vector<std::atomic<int>> calls(n);
    ForEachParallel(n, [&](size_t i) { ++calls[i]; });
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(calls[i], 1) << n << " " << i;
  }
  // Whichever thread runs the failing piece (the caller's or a helper), the caller gets the
  // exception once all have stopped, and the process goes on.
  for (size_t bad : {0u, 1u, 500u, 999u}) {
    std::atomic<int> running{0};
    EXPECT_THROW(ForEachParallel(1000,
                                 [&](size_t i) {
                                   ++running;
                                   if (i == bad) {
                                     --running;
                                     throw std::runtime_error("out of room");
                                   }
                                   --running;
                                 }),
                 std::runtime_error)
        << bad;
    EXPECT_EQ(running, 0);
  }
}

}  // namespace
}  // namespace kelt
