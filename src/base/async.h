// Running a function in a background task and delivering its one result.
//
//   auto pending = RunAsync([&] { return ReadLocals(); });  // returns {T, Error}
//   ... other work ...
//   auto [pkgs, err] = ExtractAsyncData<std::vector<LocalPackage>>(pending.get(), "ReadLocals");
//
// The future is the one-slot channel: it holds exactly one AsyncResult. A future from the
// background form waits for the task when it is destroyed, so the task never outlives the
// caller's scope.
#pragma once

#include <any>
#include <exception>
#include <future>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/record_memo.h"

namespace kelt {

struct AsyncResult {
  std::any data;  // empty when the function crashed
  Error error;
};

namespace async_detail {

// A readable name for a stored type ("string", "[]int", demangled C++ names otherwise).
std::string TypeInfoName(const std::type_info& t);

template <class T>
std::string ExpectedTypeName() {
  if constexpr (fmt_detail::has_type_name<T>::value) {
    return T::GoTypeName();
  } else if constexpr (fmt_detail::is_vector<T>::value) {
    return "[]" + ExpectedTypeName<typename T::value_type>();
  } else {
    return TypeInfoName(typeid(T));
  }
}

inline std::string FoundTypeName(const std::any& a) {
  return a.has_value() ? TypeInfoName(a.type()) : "<nil>";
}

// The text of an escaped exception, for "panic in async operation: %v".
std::string CurrentExceptionText();

}  // namespace async_detail

// Runs `fn` (returning std::pair<T, Error>) in a new task, or in the caller's task before
// returning when `run_now` is true. An exception escaping `fn` is delivered as the error
// "panic in async operation: <what>" with no data, except a FatalError: the future rethrows
// that one to the task that takes the result (or RunAsync itself does, with `run_now`).
template <class F>
std::future<AsyncResult> RunAsync(F fn, bool run_now = false) {
  auto body = [fn = std::move(fn), memo = RecordMemo::Current()]() mutable -> AsyncResult {
    RecordMemo::Bind bind(memo);
    try {
      auto [data, err] = fn();
      return AsyncResult{std::any(std::move(data)), std::move(err)};
    } catch (const FatalError&) {
      throw;
    } catch (...) {
      return AsyncResult{
          std::any(), Errorf("panic in async operation: %v", async_detail::CurrentExceptionText())};
    }
  };
  if (!run_now) {
    try {
      return std::async(std::launch::async, std::move(body));
    } catch (const std::system_error& e) {
      // No task could be started: report that rather than running on a thread we lack.
      std::promise<AsyncResult> p;
      p.set_value(
          AsyncResult{std::any(), Errorf("panic in async operation: %v", std::string(e.what()))});
      return p.get_future();
    }
  }
  std::promise<AsyncResult> p;
  p.set_value(body());
  return p.get_future();
}

// The data of `r` as a T: the result's error unchanged when it has one; otherwise the data
// when it is a T, else "unexpected type for <context> result: expected <T>, got <found>".
template <class T>
std::pair<T, Error> ExtractAsyncData(const AsyncResult& r, std::string_view context) {
  if (r.error) return {T{}, r.error};
  if (const T* v = std::any_cast<T>(&r.data)) return {*v, Error()};
  return {T{}, Errorf("unexpected type for %s result: expected %s, got %s", context,
                      async_detail::ExpectedTypeName<T>(), async_detail::FoundTypeName(r.data))};
}

}  // namespace kelt
