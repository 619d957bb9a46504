// Shortens the HTTP client's connect limit and stall window for one test.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

#include "base/http.h"

namespace kelt::testing {

// Replaces the global http::patience while it lives and puts the earlier function back at its end,
// so nested objects must end in reverse order.
class ShortPatience {
 public:
  explicit ShortPatience(std::chrono::milliseconds window = std::chrono::milliseconds(1000),
                         std::chrono::milliseconds connect = std::chrono::milliseconds(1000),
                         int64_t floor = http::Patience{}.floor)
      : saved_(http::patience) {
    // Captures by value, and starts from a default Patience: fields not set here take their
    // defaults, not the values of the replaced function.
    http::patience = [window, connect, floor] {
      http::Patience p;
      p.window = window;
      p.connect = connect;
      p.floor = floor;
      return p;
    };
  }
  ~ShortPatience() { http::patience = std::move(saved_); }
  ShortPatience(const ShortPatience&) = delete;
  ShortPatience& operator=(const ShortPatience&) = delete;

 private:
  std::function<http::Patience()> saved_;
};

}  // namespace kelt::testing
