// Wall-clock times as the token store keeps them: RFC 3339 with fractional seconds and the
// zone offset, and a zero value ("0001-01-01T00:00:00Z") that means "never set".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json.h"

namespace kelt::kelt_core::auth {

using TimePoint = std::chrono::system_clock::time_point;

struct Time {
  // Seconds since the Unix epoch (wide enough for year 1), nanoseconds within the second.
  int64_t sec = 0;
  int32_t nsec = 0;
  int32_t offset_sec = 0;  // zone offset used when the time is written
  bool set = false;

  bool IsZero() const { return !set; }
  // The time at `tp`, written with the local zone offset of that moment.
  static Time Local(TimePoint tp);
  // This time plus `s` seconds (same offset).
  Time AddSeconds(int64_t s) const;
  // True when this time lies after `other`; a zero time lies before every set time.
  bool After(const Time& other) const;
};

// RFC 3339 with nanoseconds, trailing zeros of the fraction dropped, "Z" for a zero offset.
std::string FormatRFC3339(const Time& t);
// Reads an RFC 3339 date-time; the zero date-time reads back as an unset time.
std::pair<Time, Error> ParseRFC3339(std::string_view s);

}  // namespace kelt::kelt_core::auth

namespace kelt::json {

template <>
struct Codec<kelt_core::auth::Time> {
  static Value To(const kelt_core::auth::Time& t) { return kelt_core::auth::FormatRFC3339(t); }
  static bool IsEmpty(const kelt_core::auth::Time&) { return false; }  // a struct is never empty
  static std::string GoType() { return "time.Time"; }
  static void From(const Value& v, kelt_core::auth::Time& out, detail::ReadCtx& ctx) {
    if (v.is_null()) return;
    if (!v.is_string()) return ctx.TypeError(v, GoType());
    auto [t, err] = kelt_core::auth::ParseRFC3339(v.get_ref<const std::string&>());
    if (err) {
      if (!ctx.first) ctx.first = err;
      return;
    }
    out = t;
  }
};

}  // namespace kelt::json
