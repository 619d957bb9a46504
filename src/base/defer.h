// Runs a function on every way out of a scope (a lock's release, a clean-up).
#pragma once

#include <functional>
#include <utility>

namespace kelt {

class Defer {
 public:
  Defer() = default;
  explicit Defer(std::function<void()> f) : f_(std::move(f)) {}
  ~Defer() {
    if (f_) f_();
  }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

  // Runs `f` instead of what was set before, which is dropped.
  void Set(std::function<void()> f) { f_ = std::move(f); }

 private:
  std::function<void()> f_;
};

}  // namespace kelt
