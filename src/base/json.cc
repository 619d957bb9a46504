#include "base/json.h"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "base/utf8.h"

namespace kelt::json {

namespace {

using ObjectVec = std::vector<std::pair<const std::string, Value>>;

// Which bytes of a text go through as they are: when it is written (no escape), when it is
// read (no decoding) and when it is skipped. A run of them is taken in one step.
struct TextBytes {
  bool written[256] = {}, read[256] = {}, skipped[256] = {};
  constexpr TextBytes() {
    for (int c = 0; c < 256; ++c) {
      const bool special = c < 0x20 || c == '"' || c == '\\';
      skipped[c] = !special;
      read[c] = !special && c < 0x80;
      written[c] = read[c] && c != '<' && c != '>' && c != '&';
    }
  }
};
constexpr TextBytes kTextBytes;

// The end of the run from p on (before `end`) of bytes that `plain` lets through: eight at a
// time while a test of the whole word finds none of the class's special bytes (controls,
// quote and backslash; with `high` bytes from 0x80 on, with `markup` "<", ">" and "&"), the
// table deciding where the test finds one.
template <bool high, bool markup>
const char* PlainRun(const char* p, const char* end, const bool (&plain)[256]) {
  constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  auto has = [](uint64_t w, unsigned char c) {
    const uint64_t x = w ^ (ones * c);
    return (x - ones) & ~x & highs;
  };
  for (;;) {
    for (uint64_t w; end - p >= 8; p += 8) {
      std::memcpy(&w, p, 8);
      uint64_t special = ((w - ones * 0x20) & ~w & highs) | has(w, '"') | has(w, '\\');
      if (high) special |= w & highs;
      if (markup) special |= has(w, '<') | has(w, '>') | has(w, '&');
      if (special) break;
    }
    const char* stop = end - p > 8 ? p + 8 : end;
    while (p < stop && plain[static_cast<unsigned char>(*p)]) ++p;
    if (p < stop || p == end) return p;
  }
}

// Builds a Value keeping duplicate object members in document order.
class Builder {
 public:
  explicit Builder(Value& root) : root_(root) {}

  bool null() { return Put(Value(nullptr)); }
  bool boolean(bool b) { return Put(Value(b)); }
  bool number_integer(Value::number_integer_t n) { return Number(Value(n)); }
  bool number_unsigned(Value::number_unsigned_t n) { return Number(Value(n)); }
  bool number_float(Value::number_float_t f, const std::string&) { return Number(Value(f)); }
  bool string(std::string& s) { return Put(Value(std::move(s))); }
  bool binary(Value::binary_t&) { return Put(Value(nullptr)); }
  bool start_object(std::size_t) {
    if (stack_.size() >= kMaxDepth) return Deep();
    Value* v = Slot();
    *v = Value::object();
    stack_.push_back(v);
    return true;
  }
  bool key(std::string& k) {
    auto& obj = static_cast<ObjectVec&>(*stack_.back()->get_ptr<Value::object_t*>());
    obj.emplace_back(std::move(k), Value());
    pending_ = &obj.back().second;
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (stack_.size() >= kMaxDepth) return Deep();
    Value* v = Slot();
    *v = Value::array();
    stack_.push_back(v);
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) {
    position_ = position;
    token_ = last_token;
    message_ = ex.what();
    id_ = ex.id;
    return false;
  }

  // Literals too large for a double, by their place among the document's numbers; they
  // were replaced by a zero of the same length before parsing.
  std::map<size_t, std::string> huge_;
  size_t position_ = 0;
  std::string token_;
  std::string message_;
  int id_ = 0;
  bool too_deep_ = false;

 private:
  Value* Slot() {
    if (stack_.empty()) return &root_;
    Value* top = stack_.back();
    if (top->is_array()) {
      top->push_back(Value());
      return &top->back();
    }
    Value* p = pending_;
    pending_ = nullptr;
    return p;
  }
  bool Put(Value v) {
    *Slot() = std::move(v);
    return true;
  }
  bool Number(Value v) {
    auto it = huge_.find(numbers_++);
    if (it == huge_.end()) return Put(std::move(v));
    return Put(Value::binary(std::vector<uint8_t>(it->second.begin(), it->second.end())));
  }
  bool Deep() {
    too_deep_ = true;
    return false;
  }

  Value& root_;
  std::vector<Value*> stack_;
  Value* pending_ = nullptr;
  size_t numbers_ = 0;
};

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The value of the escape "\uXXXX" at `i`, or -1.
int EscapedUnit(const std::string& s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    if (!IsHexDigit(s[k])) return -1;
    v = v * 16 + (s[k] <= '9' ? s[k] - '0' : (s[k] | 0x20) - 'a' + 10);
  }
  return v;
}

// One pass over the text before the parser sees it, changing nothing of its length:
// - an escaped surrogate that is not half of a pair becomes "\ufffd", as other readers take
//   it, instead of failing the whole document;
// - a number literal beyond the range of a double becomes a zero of the same length and is
//   noted by its place among the numbers, so only a field that reads it fails.
void PrepareText(std::string& s, std::map<size_t, std::string>& huge) {
  size_t numbers = 0;
  bool in_string = false;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (in_string) {
      if (c == '"') {
        in_string = false;
        ++i;
      } else if (c == '\\') {
        int unit = EscapedUnit(s, i);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          int low = EscapedUnit(s, i + 6);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            i += 12;
            continue;
          }
        }
        if (unit >= 0xD800 && unit <= 0xDFFF) s.replace(i + 2, 4, "fffd");
        i += unit >= 0 ? 6 : 2;
      } else {
        ++i;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      ++i;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      ++i;
      continue;
    }
    size_t end = i;
    bool exponent = false;
    while (end < s.size() && ((s[end] >= '0' && s[end] <= '9') || s[end] == '-' || s[end] == '+' ||
                              s[end] == '.' || s[end] == 'e' || s[end] == 'E')) {
      exponent = exponent || s[end] == 'e' || s[end] == 'E';
      ++end;
    }
    // Only an exponent or some 309 digits can leave the range of a double.
    if (exponent || end - i > 300) {
      std::string literal = s.substr(i, end - i);
      char* stop = nullptr;
      double d = std::strtod(literal.c_str(), &stop);
      if (stop == literal.c_str() + literal.size() && std::isinf(d) && literal.size() >= 3) {
        huge[numbers] = literal;
        std::string zero = "0e" + std::string(literal.size() - 2, '0');
        s.replace(i, literal.size(), zero);
      }
    }
    ++numbers;
    i = end;
  }
}

void EscapeString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // A run that needs no escape goes in whole.
    const char* end = s.data() + s.size();
    const auto plain =
        static_cast<size_t>(PlainRun<true, true>(s.data() + i, end, kTextBytes.written) - s.data());
    if (plain > i) {
      out.append(s.data() + i, plain - i);
      i = plain;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    auto [r, n] = utf8::Decode(s.substr(i));
    if (r == utf8::kInvalid && n == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

void DumpScalar(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Value::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    case Value::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return;
    case Value::value_t::number_float:
      out += FormatFloatJSON(v.get<double>());
      return;
    case Value::value_t::string:
      EscapeString(out, v.get_ref<const std::string&>());
      return;
    case Value::value_t::binary: {
      // A number literal too large for a double, written back as it was read.
      const auto& bytes = v.get_binary();
      out.append(bytes.begin(), bytes.end());
      return;
    }
    default:
      out += "null";
      return;
  }
}

// Iterative, so that no nesting depth can exhaust the stack.
void DumpTo(std::string& out, const Value& root, std::string_view prefix, std::string_view indent) {
  const bool pretty = !prefix.empty() || !indent.empty();
  auto newline = [&](size_t d) {
    out += '\n';
    out += prefix;
    for (size_t k = 0; k < d; ++k) out += indent;
  };
  struct Frame {
    const Value* v;
    Value::const_iterator it;
    bool first;
  };
  std::vector<Frame> stack;
  auto open = [&](const Value& v) {
    if ((v.is_array() || v.is_object()) && !v.empty()) {
      out += v.is_array() ? '[' : '{';
      stack.push_back(Frame{&v, v.begin(), true});
    } else if (v.is_array()) {
      out += "[]";
    } else if (v.is_object()) {
      out += "{}";
    } else {
      DumpScalar(out, v);
    }
  };
  open(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.it == f.v->end()) {
      if (pretty) newline(stack.size() - 1);
      out += f.v->is_array() ? ']' : '}';
      stack.pop_back();
      continue;
    }
    if (!f.first) out += ',';
    f.first = false;
    if (pretty) newline(stack.size());
    if (f.v->is_object()) {
      EscapeString(out, f.it.key());
      out += pretty ? ": " : ":";
    }
    const Value& child = *f.it;
    ++f.it;
    open(child);  // may grow the stack: `f` is not used after this
  }
}

}  // namespace

Error Parse(std::string_view text, Value& out) {
  std::string clean = utf8::Sanitize(text);
  Value root;
  Builder b(root);
  PrepareText(clean, b.huge_);
  bool ok = false;
  try {
    ok = Value::sax_parse(clean.begin(), clean.end(), &b, Value::input_format_t::json, true);
  } catch (const std::exception& e) {
    return Error::New(std::string("invalid JSON: ") + e.what());
  }
  if (!ok) {
    if (b.too_deep_)
      return Error::New("invalid JSON: nesting deeper than " + std::to_string(kMaxDepth) +
                        " levels");
    std::string trimmed = clean;
    while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\n' ||
                                trimmed.back() == '\r' || trimmed.back() == '\t'))
      trimmed.pop_back();
    if (b.position_ >= trimmed.size() + 1 && b.id_ == 101)
      return Error::New("unexpected end of JSON input");
    if (b.id_ == 406) return Error::New("invalid JSON: number out of range: " + b.token_);
    std::string m = b.message_;
    auto pos = m.find("] ");
    if (pos != std::string::npos) m = m.substr(pos + 2);
    return Error::New("invalid JSON: " + m);
  }
  out = std::move(root);
  return Error();
}

std::string Dump(const Value& v, std::string_view prefix, std::string_view indent) {
  std::string out;
  DumpTo(out, v, prefix, indent);
  return out;
}

namespace detail {
void AppendQuoted(std::string& out, std::string_view s) { EscapeString(out, s); }
void AppendDump(std::string& out, const Value& v, std::string_view prefix,
                std::string_view indent) {
  DumpTo(out, v, prefix, indent);
}
}  // namespace detail

Value Normalize(const Value& v, const Value** huge_number) {
  Value out;
  // Iterative: each job fills one slot whose container is complete before its children run.
  std::vector<std::pair<const Value*, Value*>> jobs{{&v, &out}};
  while (!jobs.empty()) {
    auto [src, dst] = jobs.back();
    jobs.pop_back();
    if (src->is_array()) {
      *dst = Value::array();
      auto& arr = *dst->get_ptr<Value::array_t*>();
      arr.resize(src->size());
      size_t i = 0;
      for (const auto& x : *src) jobs.emplace_back(&x, &arr[i++]);
    } else if (src->is_object()) {
      std::map<std::string_view, const Value*> sorted;  // the last duplicate wins
      for (auto it = src->begin(); it != src->end(); ++it) sorted[it.key()] = &it.value();
      *dst = Value::object();
      auto& vec = static_cast<ObjectVec&>(*dst->get_ptr<Value::object_t*>());
      vec.reserve(sorted.size());
      for (const auto& [k, x] : sorted) vec.emplace_back(std::string(k), Value());
      size_t i = 0;
      for (const auto& [k, x] : sorted) jobs.emplace_back(x, &vec[i++].second);
    } else {
      if (src->is_binary() && huge_number && !*huge_number) *huge_number = src;
      *dst = *src;
    }
  }
  return out;
}

namespace detail {

std::string KindText(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string:
      return "string";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    case Value::value_t::number_integer:
      return "number " + std::to_string(v.get<int64_t>());
    case Value::value_t::number_unsigned:
      return "number " + std::to_string(v.get<uint64_t>());
    case Value::value_t::number_float:
      return "number " + FormatFloatJSON(v.get<double>());
    case Value::value_t::binary: {
      const auto& bytes = v.get_binary();
      return "number " + std::string(bytes.begin(), bytes.end());
    }
    default:
      return "null";
  }
}

void ReadCtx::TypeError(const Value& v, std::string_view go_type) {
  if (first) return;
  std::string what = KindText(v);
  const bool numeric_target = go_type.rfind("int", 0) == 0 || go_type.rfind("uint", 0) == 0 ||
                              go_type.rfind("float", 0) == 0;
  if (v.is_binary()) {
    // A literal too large for any number type is named; other targets say only "number".
    if (!numeric_target) what = "number";
  } else if (v.is_number_integer() || v.is_number_unsigned()) {
    // Go names the literal only when it does not fit the target.
    if (go_type.rfind("int", 0) != 0 && go_type.rfind("uint", 0) != 0) what = "number";
  } else if (v.is_number_float() && go_type.rfind("float", 0) == 0) {
    what = "number";
  } else if (v.is_number_float() && go_type.rfind("int", 0) != 0 && go_type.rfind("uint", 0) != 0) {
    what = "number";
  }
  if (path.empty()) {
    first = Error::New("json: cannot unmarshal " + what + " into Go value of type " +
                       std::string(go_type));
    return;
  }
  std::string field;
  for (const auto& p : path) {
    if (!field.empty()) field += '.';
    field += p;
  }
  first = Error::New("json: cannot unmarshal " + what + " into Go struct field " + top + "." +
                     field + " of type " + std::string(go_type));
}

namespace {

int Hex4(const char* p) {
  int v = 0;
  for (int k = 0; k < 4; ++k) {
    char c = p[k];
    if (!IsHexDigit(c)) return -1;
    v = v * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Parse replaces invalid UTF-8 first (Sanitize), byte by byte from the start: inside a text,
// where the reader meets it, that is the same replacement.
bool Reader::String(std::string& out) {
  out.clear();
  const char* p = p_ + 1;
  for (;;) {
    const char* run = p;
    p = PlainRun<true, false>(p, end_, kTextBytes.read);
    out.append(run, static_cast<size_t>(p - run));
    if (p == end_) return false;
    auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      p_ = p + 1;
      return true;
    }
    if (c < 0x20) return false;
    if (c >= 0x80) {
      auto [r, n] = utf8::Decode(std::string_view(p, static_cast<size_t>(end_ - p)));
      if (r == utf8::kInvalid && n == 1)
        out += "\xEF\xBF\xBD";
      else
        out.append(p, n);
      p += n;
      continue;
    }
    if (end_ - p < 2) return false;
    char e = p[1];
    p += 2;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out += e;
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        if (end_ - p < 4) return false;
        int u = Hex4(p);
        if (u < 0) return false;
        p += 4;
        if (u >= 0xD800 && u <= 0xDFFF) {
          // Only a whole pair: a lone half reads as U+FFFD on the document road.
          if (u > 0xDBFF || end_ - p < 6 || p[0] != '\\' || p[1] != 'u') return false;
          int low = Hex4(p + 2);
          if (low < 0xDC00 || low > 0xDFFF) return false;
          p += 6;
          u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
        }
        out += utf8::Encode(static_cast<uint32_t>(u));
        break;
      }
      default:
        return false;
    }
  }
}

// Any \uXXXX passes: on the document road a lone surrogate became U+FFFD before parsing, and
// invalid UTF-8 was replaced.
bool Reader::SkipString() {
  const char* p = p_ + 1;
  while ((p = PlainRun<false, false>(p, end_, kTextBytes.skipped)) < end_) {
    auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      p_ = p + 1;
      return true;
    }
    if (c < 0x20) return false;
    // A backslash.
    if (end_ - p < 2) return false;
    char e = p[1];
    if (e == 'u') {
      if (end_ - p < 6 || Hex4(p + 2) < 0) return false;
      p += 6;
    } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' ||
               e == 't') {
      p += 2;
    } else {
      return false;
    }
  }
  return false;
}

// The parser's grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool Reader::ScanNumber(bool& integer) {
  const char* p = p_;
  if (p < end_ && *p == '-') ++p;
  if (p == end_ || !IsDigit(*p)) return false;
  if (*p++ != '0')
    while (p < end_ && IsDigit(*p)) ++p;
  integer = true;
  if (p < end_ && *p == '.') {
    integer = false;
    if (++p == end_ || !IsDigit(*p)) return false;
    while (p < end_ && IsDigit(*p)) ++p;
  }
  if (p < end_ && (*p == 'e' || *p == 'E')) {
    integer = false;
    ++p;
    if (p < end_ && (*p == '+' || *p == '-')) ++p;
    if (p == end_ || !IsDigit(*p)) return false;
    while (p < end_ && IsDigit(*p)) ++p;
  }
  p_ = p;
  return true;
}

// Typed as the parser types it: an integer that fits 64 bits (kInt only when negative), else
// strtod with the locale's decimal point, as the parser calls it. A value beyond a double
// reads on the document road as a kept literal: give up.
bool Reader::Num(Number& out) {
  const char* start = p_;
  bool integer = false;
  if (!ScanNumber(integer)) return false;
  if (integer) {
    const bool neg = *start == '-';
    uint64_t v = 0;
    bool over = false;
    for (const char* d = start + (neg ? 1 : 0); d < p_; ++d) {
      auto digit = static_cast<uint64_t>(*d - '0');
      if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
        over = true;
        break;
      }
      v = v * 10 + digit;
    }
    if (!over && !neg) {
      out.kind = Number::kUint;
      out.u = v;
      return true;
    }
    if (!over && v <= (uint64_t{1} << 63)) {
      out.kind = Number::kInt;
      out.i =
          v == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
      return true;
    }
  }
  const lconv* loc = localeconv();
  const char point = loc->decimal_point && *loc->decimal_point ? *loc->decimal_point : '.';
  std::string literal(start, static_cast<size_t>(p_ - start));
  if (point != '.') std::replace(literal.begin(), literal.end(), '.', point);
  const double d = std::strtod(literal.c_str(), nullptr);
  if (std::isinf(d)) return false;
  out.kind = Number::kFloat;
  out.d = d;
  return true;
}

bool Reader::Skip() {
  char closers[kMaxDepth];
  size_t open = 0;
  for (;;) {
    // A value.
    char c = Peek();
    bool done = true;  // a whole value read, or a container entered
    switch (c) {
      case '{':
      case '[':
        if (!Enter()) return false;
        closers[open++] = c == '{' ? '}' : ']';
        if (Peek() == closers[open - 1]) {
          Leave();
          --open;
        } else if (c == '{') {
          if (Peek() != '"' || !SkipString() || Peek() != ':') return false;
          ++p_;
          done = false;
        } else {
          done = false;
        }
        break;
      case '"':
        if (!SkipString()) return false;
        break;
      case 't':
        if (!Word("true")) return false;
        break;
      case 'f':
        if (!Word("false")) return false;
        break;
      case 'n':
        if (!Word("null")) return false;
        break;
      default: {
        bool integer = false;
        if (!(c == '-' || IsDigit(c)) || !ScanNumber(integer)) return false;
      }
    }
    if (!done) continue;
    // After a value: close containers until the next one is wanted.
    for (;;) {
      if (open == 0) return true;
      c = Peek();
      if (c == closers[open - 1]) {
        Leave();
        --open;
        continue;
      }
      if (c != ',') return false;
      ++p_;
      if (closers[open - 1] == '}') {
        if (Peek() != '"' || !SkipString() || Peek() != ':') return false;
        ++p_;
      }
      break;
    }
  }
}

size_t Reader::CountRest() {
  const char* start = p_;
  const size_t depth = depth_;
  size_t n = 0;
  bool counted = false;
  for (;;) {
    char c = Peek();
    if (c == ']') {
      counted = true;
      break;
    }
    if (c != ',') break;
    ++p_;
    if (!Skip() || static_cast<size_t>(p_ - start) > budget_) break;
    ++n;
  }
  const auto seen = static_cast<size_t>(p_ - start);
  budget_ = seen < budget_ ? budget_ - seen : 0;
  p_ = start;
  depth_ = depth;
  return counted ? n : 0;
}

bool Reader::Raw(Value& out) {
  std::vector<Value*> open;  // containers, outermost first
  Value* slot = &out;
  // Points `slot` at a new member of the object on top, after its key and ':'.
  auto member = [&]() {
    if (Peek() != '"' || !String(key) || Peek() != ':') return false;
    ++p_;
    auto& obj = static_cast<ObjectVec&>(*open.back()->get_ptr<Value::object_t*>());
    obj.emplace_back(std::move(key), Value());
    slot = &obj.back().second;
    return true;
  };
  for (;;) {
    char c = Peek();
    bool done = true;
    switch (c) {
      case '{':
      case '[':
        if (!Enter()) return false;
        *slot = c == '{' ? Value::object() : Value::array();
        open.push_back(slot);
        if (Peek() == (c == '{' ? '}' : ']')) {
          Leave();
          open.pop_back();
        } else if (c == '{') {
          if (!member()) return false;
          done = false;
        } else {
          slot->push_back(Value());
          slot = &slot->back();
          done = false;
        }
        break;
      case '"': {
        std::string s;
        if (!String(s)) return false;
        *slot = std::move(s);
        break;
      }
      case 't':
      case 'f': {
        bool b = false;
        if (!Bool(b)) return false;
        *slot = b;
        break;
      }
      case 'n':
        if (!Null()) return false;
        *slot = nullptr;
        break;
      default: {
        Number n{};
        if (!(c == '-' || IsDigit(c)) || !Num(n)) return false;
        if (n.kind == Number::kInt)
          *slot = n.i;
        else if (n.kind == Number::kUint)
          *slot = n.u;
        else
          *slot = n.d;
      }
    }
    if (!done) continue;
    for (;;) {
      if (open.empty()) return true;
      Value* top = open.back();
      c = Peek();
      if (c == (top->is_object() ? '}' : ']')) {
        Leave();
        open.pop_back();
        continue;
      }
      if (c != ',') return false;
      ++p_;
      if (top->is_object()) {
        if (!member()) return false;
      } else {
        top->push_back(Value());
        slot = &top->back();
      }
      break;
    }
  }
}

bool KeyEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace detail

}  // namespace kelt::json
