/*
 * Checks the round trip of a background task: RunAsync starts a function that returns a value and
 * an Error, get() waits for the AsyncResult, and ExtractAsyncData turns its untyped data back into
 * the expected type. The tests follow results, ordinary errors, thrown exceptions and wrong types
 * along that path, several of them both in the background and in the caller's thread.
 */
#include "base/async.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace kelt {
namespace {

using Names = std::vector<std::string>;

TEST(Async, DeliversResultOrErrorFromBackgroundTask) {
  auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  auto pending = RunAsync([&] {
    ran_on = std::this_thread::get_id();
    return std::pair<Names, Error>{{"a", "b"}, Error()};
  });
  // ran_on is written by the task through a reference, so it may be read only after get() has
  // waited for the task to end.
  auto [names, err] = ExtractAsyncData<Names>(pending.get(), "ReadLocals");
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(names, (Names{"a", "b"}));
  EXPECT_NE(ran_on, caller);

  // An error comes back unchanged (same identity), even when data came with it.
  Error cause = Errorf("wrapped: %w", ErrNotExist());
  auto failed = RunAsync([&] { return std::pair<Names, Error>{{"partial"}, cause}; });
  AsyncResult r = failed.get();
  // The raw result still holds the partial data; it is the extraction that drops it once an error
  // is set.
  EXPECT_EQ(std::any_cast<Names>(r.data), Names{"partial"});
  auto [none, err2] = ExtractAsyncData<Names>(r, "ReadLocals");
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(err2.SameIdentity(cause));
}

TEST(Async, RunNowRunsInCallerBeforeReturning) {
  auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  bool done = false;
  auto pending = RunAsync(
      [&] {
        ran_on = std::this_thread::get_id();
        done = true;
        return std::pair<int, Error>{7, Error()};
      },
      true);
  // Checked before get(), so waiting for the result cannot be what made it true.
  EXPECT_TRUE(done);
  EXPECT_EQ(ran_on, caller);
  EXPECT_EQ(ExtractAsyncData<int>(pending.get(), "x").first, 7);
}

TEST(Async, CrashIsCaughtAndDeliveredAsError) {
  struct Case {
    std::function<std::pair<Names, Error>()> fn;
    const char* want;
  };
  const Case cases[] = {
      {[]() -> std::pair<Names, Error> { throw std::runtime_error("index out of range"); },
       "panic in async operation: index out of range"},
      {[]() -> std::pair<Names, Error> { throw 42; },
       "panic in async operation: unknown exception"},
  };
  for (const auto& c : cases) {
    // Both modes must turn an exception into the same message, including a thrown int, which has
    // no what() text to quote.
    for (bool now : {false, true}) {
      AsyncResult r = RunAsync(c.fn, now).get();
      EXPECT_FALSE(r.data.has_value());
      EXPECT_EQ(r.error.Message(), c.want);
    }
  }
}

// A failure the process cannot go on from stays one: it reaches the task that waits for the
// result instead of becoming an ordinary error.
TEST(Async, FatalErrorReachesTheWaitingTask) {
  auto fatal = []() -> std::pair<Names, Error> { throw FatalError("no home folder"); };
  for (bool now : {false, true}) {
    try {
      // Starting and extracting both sit inside the try, so the test accepts the exception from
      // either step in either mode.
      auto pending = RunAsync(fatal, now);
      (void)ExtractAsyncData<Names>(pending.get(), "ReadLocals");
      ADD_FAILURE() << "no exception";
    } catch (const FatalError& e) {
      EXPECT_STREQ(e.what(), "no home folder");
    }
  }
}

TEST(Async, ExtractReportsUnexpectedType) {
  struct Case {
    AsyncResult r;
    const char* want;
  };
  // An empty result is named <nil>, and the C++ types appear under Go names: a vector of strings
  // is []string.
  const Case cases[] = {
      {AsyncResult{}, "unexpected type for ReadLocals result: expected []string, got <nil>"},
      {AsyncResult{std::any(std::string("x")), Error()},
       "unexpected type for ReadLocals result: expected []string, got string"},
  };
  for (const auto& c : cases) {
    auto [v, err] = ExtractAsyncData<Names>(c.r, "ReadLocals");
    EXPECT_TRUE(v.empty());
    EXPECT_EQ(err.Message(), c.want);
  }
}

}  // namespace
}  // namespace kelt
