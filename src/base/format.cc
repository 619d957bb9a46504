/*
 * Renders Go-style format strings over a list of typed arguments. Format reads each directive into
 * a Spec and passes it with the next argument to FormatArg, which renders by verb and then pads;
 * list and map items are rendered recursively. Mistakes in a format raise no error: a wrong verb,
 * a missing or a surplus argument shows up as "%!" text in the output. VErrorf takes the same path
 * and also collects the %w errors as causes. JSON values are turned into arguments first, and the
 * quoting and float functions can also be called alone.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/utf8.h"

namespace kelt {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Go's strconv.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII space.
// Left out here are the other spaces, line and paragraph separators, control, format,
// surrogate and private-use characters and the noncharacters; unassigned code points are
// taken as printable (that would need the whole Unicode table).
bool IsPrintRune(uint32_t r) {
  if (r < 0x20 || r == 0x7f) return false;
  if (r < 0x7f) return true;
  if (r < 0xa0) return false;
  struct Range {
    uint32_t lo, hi;
  };
  static constexpr Range kNotPrint[] = {
      {0x00a0, 0x00a0},   {0x00ad, 0x00ad},   {0x0600, 0x0605},    {0x061c, 0x061c},
      {0x06dd, 0x06dd},   {0x070f, 0x070f},   {0x0890, 0x0891},    {0x08e2, 0x08e2},
      {0x1680, 0x1680},   {0x180e, 0x180e},   {0x2000, 0x200f},    {0x2028, 0x202f},
      {0x205f, 0x2064},   {0x2066, 0x206f},   {0x3000, 0x3000},    {0xd800, 0xf8ff},
      {0xfdd0, 0xfdef},   {0xfeff, 0xfeff},   {0xfff9, 0xfffb},    {0x110bd, 0x110bd},
      {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3},  {0x1d173, 0x1d17a},
      {0xe0001, 0xe0001}, {0xe0020, 0xe007f}, {0xf0000, 0x10ffff},
  };
  // The mask catches the last two code points of every plane, such as U+1FFFE and U+1FFFF.
  if (r > 0x10ffff || (r & 0xfffe) == 0xfffe) return false;
  for (const Range& x : kNotPrint) {
    // Needs the table sorted and without overlaps: the first range that starts above r ends the
    // search.
    if (r < x.lo) return true;
    if (r <= x.hi) return false;
  }
  return true;
}

// Appends rune `r` as strconv quotes it inside `quote` marks.
void AppendQuotedRune(std::string& out, uint32_t r, char quote) {
  // Only the mark in use is escaped: Quote leaves an apostrophe alone, QuoteRune puts a backslash
  // before it.
  if (r == static_cast<uint32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  // The longest escape is ten characters, as in \U0010ffff, plus the terminating zero.
  char buf[12];
  if (IsPrintRune(r)) {
    out += utf8::Encode(r);
  } else if (r < 0x80) {
    // Only control characters and 0x7f arrive here, so two hex digits are enough.
    out += "\\x";
    out += kHex[r >> 4];
    out += kHex[r & 15];
  } else if (r < 0x10000) {
    std::snprintf(buf, sizeof buf, "\\u%04x", r);
    out += buf;
  } else {
    std::snprintf(buf, sizeof buf, "\\U%08x", r);
    out += buf;
  }
}

// Splits a shortest scientific text "d.ddde+XX" into digits and the decimal exponent.
void ShortestDigits(double f, std::string& digits, int& exp10) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view s(buf, r.ptr - buf);
  auto e = s.find('e');
  std::string_view mant = s.substr(0, e);
  exp10 = std::atoi(std::string(s.substr(e + 1)).c_str());
  digits.clear();
  for (char c : mant)
    if (c >= '0' && c <= '9') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

// Places the point after dp digits: "12345" with exp10 3 gives "1234.5", "5" with -3 gives
// "0.005", "12" with 3 gives "1200".
std::string FixedFromDigits(const std::string& digits, int exp10) {
  // value = 0.d1d2... * 10^(exp10+1)
  int dp = exp10 + 1;
  std::string out;
  if (dp <= 0) {
    out = "0." + std::string(-dp, '0') + digits;
  } else if (dp >= static_cast<int>(digits.size())) {
    out = digits + std::string(dp - digits.size(), '0');
  } else {
    out = digits.substr(0, dp) + "." + digits.substr(dp);
  }
  return out;
}

// The first digit stands before the point. "1" with exp10 -7 gives "1e-07" for min_exp_digits 2
// and "1e-7" for 1.
std::string ExpFromDigits(const std::string& digits, int exp10, int min_exp_digits) {
  std::string out = digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  out += 'e';
  out += exp10 < 0 ? '-' : '+';
  std::string e = std::to_string(exp10 < 0 ? -exp10 : exp10);
  while (static_cast<int>(e.size()) < min_exp_digits) e = "0" + e;
  return out + e;
}

std::string Pad(std::string s, int width, bool left, char fill) {
  // Width counts code points, not bytes, so text beyond ASCII is not padded too little.
  int n = static_cast<int>(utf8::RuneCount(s));
  if (width <= n) return s;
  std::string pad(width - n, fill);
  if (left) return s + std::string(width - n, ' ');
  // Zeros go between sign and digits: "-5" at width 4 becomes "-005".
  if (fill == '0' && !s.empty() && (s[0] == '-' || s[0] == '+'))
    return s.substr(0, 1) + pad + s.substr(1);
  return pad + s;
}

struct Spec {
  bool plus = false, minus = false, sharp = false, space = false, zero = false;
  // -1 means not given, which differs from an explicit 0: "%.0f" prints no decimals, "%f" prints
  // six.
  int width = -1, prec = -1;
  char verb = 'v';
};

std::string BadVerb(const Spec& sp, const FmtArg& a);
std::string FormatArg(const Spec& sp, const FmtArg& a, bool top);

std::string FormatValueV(const FmtArg& a, bool plus) {
  switch (a.kind) {
    case FmtArg::Kind::kString:
    case FmtArg::Kind::kError:
      return a.s;
    case FmtArg::Kind::kStringer:
      if (plus && a.plus_v) return *a.plus_v;
      return a.s;
    case FmtArg::Kind::kInt:
      return std::to_string(a.i);
    case FmtArg::Kind::kUint:
      return std::to_string(a.u);
    case FmtArg::Kind::kFloat:
      return FormatFloatV(a.f);
    case FmtArg::Kind::kBool:
      return a.b ? "true" : "false";
    case FmtArg::Kind::kNil:
      // An untyped nil prints "<nil>"; a nil that carries another type name prints as an empty
      // list.
      return a.type_name == "<nil>" || a.type_name.empty() ? "<nil>" : "[]";
    case FmtArg::Kind::kList: {
      std::string out = "[";
      for (size_t i = 0; i < a.items.size(); ++i) {
        if (i) out += ' ';
        out += FormatValueV(a.items[i], plus);
      }
      return out + "]";
    }
    case FmtArg::Kind::kMap: {
      std::string out = "map[";
      // Keys and values alternate in items, so the step is two and the bound keeps i + 1 in range.
      for (size_t i = 0; i + 1 < a.items.size(); i += 2) {
        if (i) out += ' ';
        out += FormatValueV(a.items[i], plus) + ":" + FormatValueV(a.items[i + 1], plus);
      }
      return out + "]";
    }
  }
  return "";
}

// A list ("[a b]") or map ("map[k:v]") with every item formatted by the same verb.
std::string FormatItems(const Spec& sp, const FmtArg& a) {
  Spec inner = sp;
  // Items are not padded one by one; FormatArg pads the finished text once, so "%7s" of the items
  // a and b gives two spaces and "[a b]".
  inner.width = -1;
  const bool map = a.kind == FmtArg::Kind::kMap;
  std::string out = map ? "map[" : "[";
  for (size_t i = 0; i < a.items.size(); ++i) {
    // In a map the odd positions are values: ":" goes before them and a space before each further
    // key.
    if (i) out += (map && i % 2) ? ":" : " ";
    out += FormatArg(inner, a.items[i], false);
  }
  return out + "]";
}

std::string FormatArg(const Spec& sp, const FmtArg& a, bool top) {
  using K = FmtArg::Kind;
  std::string out;
  // '-' overrides '0', as zeros after a number would change its value.
  char fill = sp.zero && !sp.minus ? '0' : ' ';
  switch (sp.verb) {
    case 'v':
      if (a.plus_v && sp.plus) {
        out = *a.plus_v;
      } else if (a.kind == K::kList && !top) {
        out = FormatValueV(a, sp.plus);
      } else if (a.kind == K::kInt && sp.plus) {
        out = (a.i >= 0 ? "+" : "") + std::to_string(a.i);
      } else {
        out = FormatValueV(a, sp.plus);
      }
      // Zero fill is kept for numbers only; "%05v" of a string pads with spaces.
      fill = (a.kind == K::kInt || a.kind == K::kUint || a.kind == K::kFloat) ? fill : ' ';
      break;
    case 's':
      if (a.kind == K::kString || a.kind == K::kError || a.kind == K::kStringer) {
        out = a.s;
        if (sp.prec >= 0) out = utf8::TruncateRunes(out, sp.prec);
      } else if (a.kind == K::kList || a.kind == K::kMap) {
        out = FormatItems(sp, a);
      } else if (a.kind == K::kNil) {
        out = a.type_name == "<nil>" ? "%!s(<nil>)" : "[]";
      } else {
        return BadVerb(sp, a);
      }
      fill = ' ';
      break;
    case 'q':
      if (a.kind == K::kString || a.kind == K::kError || a.kind == K::kStringer) {
        out = Quote(a.s);
      } else if (a.kind == K::kList) {
        out = FormatItems(sp, a);
      } else if (a.kind == K::kInt || a.kind == K::kUint) {
        // The range is tested before the cast to 32 bits, where 0x100000041 would otherwise turn
        // into 'A'.
        const bool fits = a.kind == K::kInt ? a.i >= 0 && a.i <= 0x10ffff : a.u <= 0x10ffff;
        out =
            QuoteRune(fits ? static_cast<uint32_t>(a.kind == K::kInt ? a.i : a.u) : utf8::kInvalid);
      } else {
        return BadVerb(sp, a);
      }
      fill = ' ';
      break;
    case 'd':
      if (a.kind == K::kInt) {
        out = (sp.plus && a.i >= 0 ? "+" : "") + std::to_string(a.i);
      } else if (a.kind == K::kUint) {
        out = (sp.plus ? "+" : "") + std::to_string(a.u);
      } else if (a.kind == K::kList) {
        out = FormatItems(sp, a);
      } else {
        return BadVerb(sp, a);
      }
      break;
    case 'x':
    case 'X': {
      std::string digits = sp.verb == 'x' ? kHex : "0123456789ABCDEF";
      if (a.kind == K::kString || a.kind == K::kError || a.kind == K::kStringer) {
        for (unsigned char c : a.s) out += digits[c >> 4], out += digits[c & 15];
      } else if (a.kind == K::kInt || a.kind == K::kUint) {
        bool neg = a.kind == K::kInt && a.i < 0;
        // Negating in unsigned arithmetic also works for the smallest integer, whose magnitude has
        // no signed form.
        uint64_t u = a.kind == K::kInt ? (neg ? 0 - static_cast<uint64_t>(a.i) : a.i) : a.u;
        // Runs at least once, so that zero gives "0".
        do {
          out.insert(out.begin(), digits[u & 15]);
          u >>= 4;
        } while (u);
        // Prefix first, then sign: -255 with "%#x" becomes "-0xff".
        if (sp.sharp) out = (sp.verb == 'x' ? "0x" : "0X") + out;
        if (neg) out = "-" + out;
      } else {
        return BadVerb(sp, a);
      }
      break;
    }
    case 'f':
    case 'F':
    case 'e':
    case 'g': {
      double f;
      if (a.kind == K::kFloat) {
        f = a.f;
      } else {
        return BadVerb(sp, a);
      }
      if (sp.verb == 'g' && sp.prec < 0) {
        out = FormatFloatV(f);
      } else {
        // Has room for the largest double under "%f": 309 digits, the point and the default six
        // decimals.
        char buf[512];
        std::string fm = "%";
        if (sp.plus) fm += '+';
        fm += "." + std::to_string(sp.prec < 0 ? 6 : sp.prec) + (sp.verb == 'F' ? 'f' : sp.verb);
        std::snprintf(buf, sizeof buf, fm.c_str(), f);
        out = buf;
      }
      // Replaces the C library's "inf" and "nan" by Go's spellings.
      if (std::isinf(f)) out = f > 0 ? (sp.plus ? "+Inf" : "+Inf") : "-Inf";
      if (std::isnan(f)) out = "NaN";
      break;
    }
    case 't':
      if (a.kind != K::kBool) return BadVerb(sp, a);
      out = a.b ? "true" : "false";
      break;
    case 'c':
      if (a.kind != K::kInt && a.kind != K::kUint) return BadVerb(sp, a);
      out = utf8::Encode(static_cast<uint32_t>(a.kind == K::kInt ? a.i : a.u));
      break;
    case 'T':
      out = a.type_name.empty() ? "<nil>" : a.type_name;
      fill = ' ';
      break;
    case 'w':
      if (a.kind == K::kError) {
        // Prints the text as %s does; the link to the cause is recorded in Format.
        out = a.s;
      } else if (a.kind == K::kNil && a.type_name == "<nil>") {
        out = "%!w(<nil>)";
      } else {
        return BadVerb(sp, a);
      }
      fill = ' ';
      break;
    default:
      return BadVerb(sp, a);
  }
  // BadVerb results returned above skip this and are not padded.
  if (sp.width >= 0) out = Pad(out, sp.width, sp.minus, fill);
  return out;
}

// Describes the mismatch as type and value: "%d" with the JSON string hi gives "%!d(string=hi)".
// The value is formatted with 'v', which has no path back to BadVerb, so the two functions cannot
// recurse without end.
std::string BadVerb(const Spec& sp, const FmtArg& a) {
  std::string out = "%!";
  out += sp.verb;
  out += "(";
  if (a.kind == FmtArg::Kind::kNil && a.type_name == "<nil>") return out + "<nil>)";
  Spec v;
  out += a.type_name + "=" + FormatArg(v, a, true) + ")";
  return out;
}

std::string Format(std::string_view format, const std::vector<FmtArg>& args,
                   std::vector<Error>* wrapped) {
  std::string out;
  size_t argi = 0;
  size_t i = 0;
  while (i < format.size()) {
    char c = format[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    ++i;
    Spec sp;
    // A zero is a flag only here, before the width starts: "%05d" is zero fill with width 5,
    // "%10d" is width 10.
    for (; i < format.size(); ++i) {
      char f = format[i];
      if (f == '+') {
        sp.plus = true;
      } else if (f == '-') {
        sp.minus = true;
      } else if (f == '#') {
        sp.sharp = true;
      } else if (f == ' ') {
        sp.space = true;
      } else if (f == '0') {
        sp.zero = true;
      } else {
        break;
      }
    }
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (format[i] - '0');
      ++i;
    }
    if (i < format.size() && format[i] == '.') {
      ++i;
      // A point without digits means precision 0.
      sp.prec = 0;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        sp.prec = sp.prec * 10 + (format[i] - '0');
        ++i;
      }
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = format[i++];
    // Tested before the argument lookup, since "%%" uses up no argument.
    if (sp.verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      out += sp.verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[argi++];
    // Only an argument of the error kind is collected; %w with anything else yields text alone.
    if (sp.verb == 'w' && wrapped && a.kind == FmtArg::Kind::kError) wrapped->push_back(a.err);
    out += FormatArg(sp, a, true);
  }
  // Surplus arguments are listed at the end: format "a" with the JSON number 1 gives "a%!(EXTRA
  // float64=1)".
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      Spec v;
      out += (args[k].type_name.empty() ? "<nil>" : args[k].type_name) + "=" +
             FormatArg(v, args[k], true);
    }
    out += ")";
  }
  return out;
}

template <class J>
FmtArg JsonArg(const J& j) {
  FmtArg a;
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      a.kind = FmtArg::Kind::kNil, a.type_name = "<nil>";
      break;
    case nlohmann::json::value_t::boolean:
      a.kind = FmtArg::Kind::kBool, a.b = j.template get<bool>(), a.type_name = "bool";
      break;
    // Every JSON number becomes a float64, as when Go decodes into an interface, so "%d" with the
    // number 5 gives "%!d(float64=5)". Integers beyond 2^53 may lose digits.
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      a.kind = FmtArg::Kind::kFloat, a.f = j.template get<double>(), a.type_name = "float64";
      break;
    case nlohmann::json::value_t::string:
      a.kind = FmtArg::Kind::kString, a.s = j.template get<std::string>(), a.type_name = "string";
      break;
    case nlohmann::json::value_t::array:
      a.kind = FmtArg::Kind::kList, a.type_name = "[]interface {}";
      for (const auto& x : j) a.items.push_back(JsonArg(x));
      break;
    case nlohmann::json::value_t::object: {
      a.kind = FmtArg::Kind::kMap, a.type_name = "map[string]interface {}";
      // ordered_json keeps insertion order, but Go prints maps by sorted key: {"b":1,"a":2} yields
      // the items a, 2, b, 1 and then "map[a:2 b:1]".
      std::map<std::string, FmtArg> sorted;
      for (auto it = j.begin(); it != j.end(); ++it) sorted[it.key()] = JsonArg(it.value());
      for (auto& [k, v] : sorted) {
        a.items.push_back(MakeFmtArg(k));
        a.items.push_back(std::move(v));
      }
      break;
    }
    case nlohmann::json::value_t::binary:
      a.kind = FmtArg::Kind::kString, a.type_name = "[]uint8";
      break;
  }
  return a;
}

}  // namespace

FmtArg MakeFmtArg(const nlohmann::json& j) { return JsonArg(j); }
FmtArg MakeFmtArg(const nlohmann::ordered_json& j) { return JsonArg(j); }

std::string Quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    auto [r, n] = utf8::Decode(s.substr(i));
    // A broken byte is told from a real U+FFFD by its length of one, as U+FFFD itself takes three
    // bytes in UTF-8.
    if (r == utf8::kInvalid && n == 1) {
      unsigned char b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      i += 1;
      continue;
    }
    i += n;
    AppendQuotedRune(out, r, '"');
  }
  return out + "\"";
}

std::string QuoteRune(uint32_t r) {
  // Not a code point (a surrogate or beyond U+10FFFF): the replacement character.
  if (r > 0x10ffff || (r >= 0xd800 && r < 0xe000)) r = utf8::kInvalid;
  std::string out = "'";
  AppendQuotedRune(out, r, '\'');
  return out + "'";
}

std::string FormatFloatV(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  // Handled apart because f < 0 below is false for negative zero, which would lose its sign.
  if (f == 0) return std::signbit(f) ? "-0" : "0";
  std::string digits;
  int exp10;
  ShortestDigits(std::fabs(f), digits, exp10);
  const int eprec = 6;  // strconv: shortest %g switches to exponent form at 1e+06
  // 100000 has exp10 5 and prints in full, 1000000 becomes "1e+06"; 0.0001 stays, 0.00001 becomes
  // "1e-05".
  std::string body = (exp10 < -4 || exp10 >= eprec) ? ExpFromDigits(digits, exp10, 2)
                                                    : FixedFromDigits(digits, exp10);
  return f < 0 ? "-" + body : body;
}

std::string FormatFloatJSON(double f) {
  if (f == 0) return "0";
  double a = std::fabs(f);
  std::string digits;
  int exp10;
  ShortestDigits(a, digits, exp10);
  // The bounds compare the value itself: 1e20 prints as 1 and twenty zeros, 1e21 as "1e+21", 1e-7
  // as "1e-7".
  std::string body =
      (a < 1e-6 || a >= 1e21) ? ExpFromDigits(digits, exp10, 1) : FixedFromDigits(digits, exp10);
  return f < 0 ? "-" + body : body;
}

std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  return out + "]";
}

std::string VSprintf(std::string_view format, const std::vector<FmtArg>& args) {
  // There is no list to collect into, so %w prints its text and the link to the cause is lost.
  return Format(format, args, nullptr);
}

Error VErrorf(std::string_view format, const std::vector<FmtArg>& args) {
  std::vector<Error> wrapped;
  std::string msg = Format(format, args, &wrapped);
  if (wrapped.empty()) return Error::New(std::move(msg));
  // A single cause is linked directly, so Causes() returns that error with its identity.
  if (wrapped.size() == 1) return Error::Wrap(std::move(msg), wrapped[0]);
  // Several %w: one error with all of them as causes.
  Error joined = Error::Join(wrapped);
  // Causes() here gives the one joined error; Is still reaches each cause through it.
  return Error::Wrap(std::move(msg), joined);
}

}  // namespace kelt
