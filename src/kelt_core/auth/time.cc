/*
 * Converts between Time values and RFC 3339 text by integer arithmetic, without the C library's
 * calendar routines; only the zone offset of the present machine comes from localtime_r. A Time
 * keeps its instant in UTC seconds, and the offset matters only for the text: ParseRFC3339 takes
 * it off while reading and FormatRFC3339 adds it back before splitting the value into date and
 * clock. Both directions share one day count from 1970-01-01, which may be negative. The zero
 * date-time and an unset Time stand for each other in both directions.
 */
#include "kelt_core/auth/time.h"

#include <ctime>

#include "base/format.h"

namespace kelt::kelt_core::auth {

namespace {

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian calendar).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from 1 March, so a leap day falls at the year's end and needs no special
  // case. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 +
  // 135080 - 719468 gives 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The three corrections take out the leap days gathered within the era, so that dividing by 365
  // gives the right year even on a leap year's last day.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // Months 10 and 11 of the March-based year are January and February, which belong to the next
  // civil year.
  y += m <= 2;
}

// Rounds down where C++ division rounds towards zero: FloorDiv(-1, 86400) is -1, not 0. Times
// before 1970 thus keep a remainder that is never negative.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Unix seconds of 0001-01-01T00:00:00Z, the zero date-time.
const int64_t kZeroSec = DaysFromCivil(1, 1, 1) * 86400;

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Time Time::Local(TimePoint tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  Time t;
  t.sec = FloorDiv(ns, 1000000000);
  t.nsec = static_cast<int32_t>(ns - t.sec * 1000000000);
  t.set = true;
  std::time_t tt = static_cast<std::time_t>(t.sec);
  std::tm tm{};
  // When the local time cannot be worked out the offset stays 0 and the time is written with "Z".
  if (localtime_r(&tt, &tm)) t.offset_sec = static_cast<int32_t>(tm.tm_gmtoff);
  return t;
}

Time Time::AddSeconds(int64_t s) const {
  Time t = *this;
  t.sec += s;
  return t;
}

bool Time::After(const Time& o) const {
  if (!set) return false;
  if (!o.set) return true;
  return sec != o.sec ? sec > o.sec : nsec > o.nsec;
}

std::string FormatRFC3339(const Time& t) {
  if (!t.set) return "0001-01-01T00:00:00Z";
  const int64_t local = t.sec + t.offset_sec;
  const int64_t days = FloorDiv(local, 86400);
  const int64_t secs = local - days * 86400;
  int64_t y = 0;
  unsigned m = 0, d = 0;
  CivilFromDays(days, y, m, d);
  std::string out =
      Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", y, m, d, secs / 3600, secs / 60 % 60, secs % 60);
  if (t.nsec != 0) {
    // Nine digits with leading zeros first, then the trailing zeros go: 50000000 ns becomes
    // "050000000" and then "05".
    std::string frac = Sprintf("%09d", t.nsec);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (t.offset_sec == 0) return out + "Z";
  int32_t off = t.offset_sec;
  std::string sign = off < 0 ? "-" : "+";
  // The sign is split off first, since dividing a negative offset would put a minus into both
  // parts. -19800 gives "-05:30".
  if (off < 0) off = -off;
  return out + sign + Sprintf("%02d:%02d", off / 3600, off / 60 % 60);
}

std::pair<Time, Error> ParseRFC3339(std::string_view s) {
  auto bad = [&] {
    return std::pair<Time, Error>{
        Time{}, Errorf("parsing time %q: not an RFC 3339 date-time", std::string(s))};
  };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  // Nineteen characters of date and clock plus at least one for the zone; this length test must
  // come first, as the fixed positions below are read without further checks.
  if (s.size() < 20 || !Digits(s, 0, 4, y) || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) ||
      s[13] != ':' || !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se))
    return bad();
  static const int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1 || d > kMonthDays[mo - 1] || h > 23 || mi > 59 || se > 59)
    return bad();
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap) return bad();
  size_t pos = 19;
  int32_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // The scale reaches 0 after the ninth digit, so further digits are accepted but cut off, not
      // rounded.
      if (scale > 0) nsec += static_cast<int32_t>((s[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh = 0, om = 0;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
      return bad();
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  Time t;
  t.sec = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
          mi * 60 + se - offset;
  t.nsec = nsec;
  t.offset_sec = offset;
  // The comparison is made on the UTC instant, so the zero date-time counts as unset whatever
  // offset it was written with.
  t.set = !(t.sec == kZeroSec && t.nsec == 0);
  return {t, Error()};
}

}  // namespace kelt::kelt_core::auth
