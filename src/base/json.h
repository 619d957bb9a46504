// JSON codec: records declare their fields once; writing and reading derive from that table.
//
//   struct Site { std::string Id; int64_t FeatureLevel = 0; std::vector<Pkg> Packages; };
//   KELT_JSON_RECORD(Site,
//       kelt::json::Field("id", &Self::Id),
//       kelt::json::Field("featureLevel", &Self::FeatureLevel, kelt::json::kOmitEmpty),
//       kelt::json::Field("packages", &Self::Packages))
//
//   struct Local : Package { std::string Path; };
//   KELT_JSON_RECORD(Local, kelt::json::Embed<Package>(), kelt::json::Field("path", &Self::Path))
//
// Writing: keys in declaration order (an embedded record's keys first), map keys sorted, an
// omit-when-empty key left out when its value is empty, an empty (or absent) list or map as
// null unless it is a std::optional holding a value, "<" ">" "&" U+2028 U+2029 escaped,
// invalid UTF-8 replaced by U+FFFD.
//
// Reading: keys matched exactly, else without regard to letter case; a later duplicate
// wins; unknown keys ignored; null leaves a plain field unchanged and clears a list, map or
// link; null entries of lists of records are dropped; a value of the wrong type is reported
// as an error value (the first one), and the rest of the document is still read.
// Unmarshal reads a text straight into the record and leaves what that reader does not take
// exactly alike (errors among it) to Parse + FromValue, on the record as it was.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace kelt::json {

// A parsed document; object members keep their order (and duplicates, until read).
using Value = nlohmann::ordered_json;

enum Flags : unsigned { kNone = 0, kOmitEmpty = 1 };

// How deeply arrays and objects may nest in a document that is read.
inline constexpr size_t kMaxDepth = 512;

// Parses `text`; never throws. Invalid UTF-8 and escaped surrogates that are not half of a
// pair read as U+FFFD; nesting beyond kMaxDepth is an error. A number literal too large for
// a double is kept as its text (a binary value), so the document still reads and only a
// field that takes it fails.
Error Parse(std::string_view text, Value& out);

// Writes `v` with Go's escaping; objects keep their member order. An empty `indent` and
// `prefix` give the compact form. Any depth is written (without recursion).
std::string Dump(const Value& v, std::string_view prefix = "", std::string_view indent = "");

// Returns a copy in which every object has sorted keys and no duplicates (the last wins):
// how Go writes a decoded interface{} value. `huge_number`, when given, is set to a number
// literal in `v` too large for a double (or stays null).
Value Normalize(const Value& v, const Value** huge_number = nullptr);

// --- field tables -----------------------------------------------------------------------

template <class C, class M>
struct FieldDef {
  const char* key;
  M C::*ptr;
  unsigned flags;
};
template <class B>
struct EmbedDef {};

template <class C, class M>
constexpr FieldDef<C, M> Field(const char* key, M C::*ptr, unsigned flags = kNone) {
  return {key, ptr, flags};
}
template <class B>
constexpr EmbedDef<B> Embed() {
  return {};
}

#define KELT_JSON_RECORD(T, ...)                      \
  [[maybe_unused]] inline auto JsonFields(const T*) { \
    using Self = T;                                   \
    return std::make_tuple(__VA_ARGS__);              \
  }                                                   \
  [[maybe_unused]] inline constexpr const char* JsonName(const T*) { return #T; }

namespace detail {

template <class T, class = void>
struct is_record : std::false_type {};
template <class T>
struct is_record<T, std::void_t<decltype(JsonFields(static_cast<const T*>(nullptr)))>>
    : std::true_type {};

struct ReadCtx {
  std::string top;                // Go type name of the value being read
  std::vector<std::string> path;  // keys from the top
  Error first;
  void TypeError(const Value& v, std::string_view go_type);
};

std::string KindText(const Value& v);
bool KeyEqualFold(std::string_view a, std::string_view b);

// One pass over a document straight into records, for Unmarshal. It reads only what it reads
// exactly as Parse + FromValue would; at anything else (a syntax error, nesting beyond
// kMaxDepth, a lone escaped surrogate, a number beyond a double, a byte >= 0x80 outside a
// text, a value of the wrong type) a reading function returns false and Unmarshal reads the
// text through a document instead, so every error and odd case stays as that road has it.
class Reader {
 public:
  explicit Reader(std::string_view text)
      : p_(text.data()), end_(text.data() + text.size()), budget_(text.size()) {}

  // The next byte after white space, or 0 at the end.
  char Peek() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    return p_ < end_ ? *p_ : 0;
  }
  bool AtEnd() { return Peek() == 0 && p_ == end_; }

  // Each of these starts at the byte Peek returned.
  bool Null() { return Word("null"); }
  bool Bool(bool& out) {
    out = *p_ == 't';
    return Word(out ? "true" : "false");
  }
  bool String(std::string& out);  // decoded, invalid UTF-8 as U+FFFD
  struct Number {
    enum Kind { kInt, kUint, kFloat } kind;  // as the parser types it: kInt only when negative
    int64_t i;
    uint64_t u;
    double d;
  };
  bool Num(Number& out);
  // A null (read), or else the container `open` (entered), or with `open` 0 any other value
  // (not read yet).
  enum Opened { kBad, kNull, kOpen };
  Opened NullOr(char open) {
    char c = Peek();
    if (c == 'n') return Null() ? kNull : kBad;
    return open == 0 || (c == open && Enter()) ? kOpen : kBad;
  }
  // At '[' or '{': enters it.
  bool Enter() {
    if (depth_ >= kMaxDepth) return false;
    ++depth_;
    ++p_;
    return true;
  }
  enum Step { kFail, kDone, kMore };
  // In an array entered (`first` set) or after an item: kMore when an item follows.
  Step NextItem(bool& first) {
    char c = Peek();
    if (c == ']') return Leave();
    if (first) {
      first = false;
      return kMore;
    }
    if (c != ',') return kFail;
    ++p_;
    return kMore;
  }
  // In an object entered (`first` set) or after a value: kMore with `key` and its ':' read.
  Step NextKey(bool& first, std::string& key) {
    char c = Peek();
    if (first) {
      first = false;
      if (c == '}') return Leave();
    } else {
      if (c == '}') return Leave();
      if (c != ',') return kFail;
      ++p_;
      c = Peek();
    }
    if (c != '"' || !String(key) || Peek() != ':') return kFail;
    ++p_;
    return kMore;
  }
  // Any value, checked as strictly as the parser checks it.
  bool Skip();
  // After an item of an array: how many more follow, by a look ahead that reads nothing (so a
  // list takes its room once); 0 when it cannot tell. All look aheads of one text together
  // read it about once.
  size_t CountRest();
  // Any value as Parse builds it (duplicate keys kept, in document order).
  bool Raw(Value& out);

  std::string key;  // a record's key being read; free once its value is being read

 private:
  bool Word(std::string_view w) {
    if (static_cast<size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w)
      return false;
    p_ += w.size();
    return true;
  }
  Step Leave() {
    ++p_;
    --depth_;
    return kDone;
  }
  bool ScanNumber(bool& integer);
  bool SkipString();

  const char* p_;
  const char* end_;
  size_t depth_ = 0;
  size_t budget_;  // bytes CountRest may still look at
};

}  // namespace detail

// Codec<T>: ToValue, FromValue, IsEmpty and the Go type name for one C++ type.
template <class T, class = void>
struct Codec;

template <class T>
Value ToValue(const T& v) {
  return Codec<T>::To(v);
}

template <class T>
void FromValueCtx(const Value& v, T& out, detail::ReadCtx& ctx) {
  Codec<T>::From(v, out, ctx);
}

template <class T>
Error FromValue(const Value& v, T& out) {
  detail::ReadCtx ctx;
  ctx.top = Codec<T>::GoType();
  Codec<T>::From(v, out, ctx);
  return ctx.first;
}

template <class T>
std::string Marshal(const T& v) {
  return Dump(ToValue(v));
}

template <class T>
std::string MarshalIndent(const T& v, std::string_view prefix, std::string_view indent) {
  return Dump(ToValue(v), prefix, indent);
}

namespace detail {
template <class T, class = void>
struct has_read : std::false_type {};
template <class T>
struct has_read<T,
                std::void_t<decltype(Codec<T>::Read(std::declval<Reader&>(), std::declval<T&>()))>>
    : std::true_type {};
}  // namespace detail

// Reads the next value of `r` into `out`; false when the document road must read it. A type
// with a codec of its own (no Read) gets the value as Parse builds it, through its From.
template <class T>
bool ReadDirect(detail::Reader& r, T& out) {
  if constexpr (detail::has_read<T>::value) {
    return Codec<T>::Read(r, out);
  } else {
    Value v;
    if (!r.Raw(v)) return false;
    detail::ReadCtx ctx;
    Codec<T>::From(v, out, ctx);
    return !ctx.first;
  }
}

// The whole of `text` straight into `out` (a copy: a reader that gives up leaves it half
// read); false when it must be read through a document.
template <class T>
bool ReadText(std::string_view text, T& out) {
  detail::Reader r(text);
  return ReadDirect(r, out) && r.AtEnd();
}

template <class T>
Error Unmarshal(std::string_view text, T& out) {
  if constexpr (std::is_copy_constructible_v<T>) {
    try {
      T tmp = out;
      if (ReadText(text, tmp)) {
        out = std::move(tmp);
        return Error();
      }
    } catch (...) {  // the document road meets the same and reports it its way
    }
  }
  Value v;
  if (Error e = Parse(text, v)) return e;
  return FromValue(v, out);
}

// --- codecs -----------------------------------------------------------------------------

template <>
struct Codec<std::string> {
  static Value To(const std::string& s) { return s; }
  static bool IsEmpty(const std::string& s) { return s.empty(); }
  static std::string GoType() { return "string"; }
  static void From(const Value& v, std::string& out, detail::ReadCtx& ctx) {
    if (v.is_null()) return;
    if (!v.is_string()) return ctx.TypeError(v, GoType());
    out = v.get_ref<const std::string&>();
  }
  static bool Read(detail::Reader& r, std::string& out) {
    char c = r.Peek();
    return c == 'n' ? r.Null() : c == '"' && r.String(out);
  }
};

template <>
struct Codec<bool> {
  static Value To(bool b) { return b; }
  static bool IsEmpty(bool b) { return !b; }
  static std::string GoType() { return "bool"; }
  static void From(const Value& v, bool& out, detail::ReadCtx& ctx) {
    if (v.is_null()) return;
    if (!v.is_boolean()) return ctx.TypeError(v, GoType());
    out = v.get<bool>();
  }
  static bool Read(detail::Reader& r, bool& out) {
    char c = r.Peek();
    return c == 'n' ? r.Null() : (c == 't' || c == 'f') && r.Bool(out);
  }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static Value To(T n) { return n; }
  static bool IsEmpty(T n) { return n == 0; }
  static std::string GoType() {
    std::string base = std::is_signed_v<T> ? "int" : "uint";
    if constexpr (sizeof(T) == 8) return base + "64";
    if constexpr (sizeof(T) == 4) return base;
    return base + std::to_string(sizeof(T) * 8);
  }
  static void From(const Value& v, T& out, detail::ReadCtx& ctx) {
    if (v.is_null()) return;
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      int64_t n = v.get<int64_t>();
      if constexpr (std::is_signed_v<T>) {
        if (n >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
            n <= static_cast<int64_t>(std::numeric_limits<T>::max())) {
          out = static_cast<T>(n);
          return;
        }
      } else {
        if (n >= 0 && static_cast<uint64_t>(n) <= std::numeric_limits<T>::max()) {
          out = static_cast<T>(n);
          return;
        }
      }
    } else if (v.is_number_unsigned()) {
      uint64_t n = v.get<uint64_t>();
      if (n <= static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        out = static_cast<T>(n);
        return;
      }
    }
    ctx.TypeError(v, GoType());
  }
  static bool Read(detail::Reader& r, T& out) {
    char c = r.Peek();
    if (c == 'n') return r.Null();
    detail::Reader::Number n;
    if (!(c == '-' || (c >= '0' && c <= '9')) || !r.Num(n)) return false;
    if (n.kind == n.kInt) {
      if constexpr (std::is_signed_v<T>) {
        if (n.i < static_cast<int64_t>(std::numeric_limits<T>::min())) return false;
        out = static_cast<T>(n.i);
        return true;
      } else {
        if (n.i < 0) return false;  // "-0" is an int 0
        out = static_cast<T>(n.i);
        return true;
      }
    }
    if (n.kind != n.kUint || n.u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
      return false;
    out = static_cast<T>(n.u);
    return true;
  }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static Value To(T n) { return static_cast<double>(n); }
  static bool IsEmpty(T n) { return n == 0; }
  static std::string GoType() { return sizeof(T) == 4 ? "float32" : "float64"; }
  static void From(const Value& v, T& out, detail::ReadCtx& ctx) {
    if (v.is_null()) return;
    if (!v.is_number()) return ctx.TypeError(v, GoType());
    out = static_cast<T>(v.get<double>());
  }
  static bool Read(detail::Reader& r, T& out) {
    char c = r.Peek();
    if (c == 'n') return r.Null();
    detail::Reader::Number n;
    if (!(c == '-' || (c >= '0' && c <= '9')) || !r.Num(n)) return false;
    const double d = n.kind == n.kInt    ? static_cast<double>(n.i)
                     : n.kind == n.kUint ? static_cast<double>(n.u)
                                         : n.d;
    out = static_cast<T>(d);
    return true;
  }
};

// Any JSON value (Go's interface{}): written normalised, read as given.
template <>
struct Codec<Value> {
  static Value To(const Value& v) { return Normalize(v); }
  static bool IsEmpty(const Value& v) { return v.is_null(); }
  static std::string GoType() { return "interface {}"; }
  static void From(const Value& v, Value& out, detail::ReadCtx& ctx) {
    const Value* huge = nullptr;
    Value n = Normalize(v, &huge);
    // As a decoded float64 it cannot be had: the field fails, the rest of the document reads.
    if (huge) return ctx.TypeError(*huge, "float64");
    out = std::move(n);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static Value To(const std::vector<T>& list) {
    if (list.empty()) return nullptr;
    Value a = Value::array();
    for (const auto& x : list) a.push_back(Codec<T>::To(x));
    return a;
  }
  static bool IsEmpty(const std::vector<T>& list) { return list.empty(); }
  static std::string GoType() { return "[]" + Codec<T>::GoType(); }
  static void From(const Value& v, std::vector<T>& out, detail::ReadCtx& ctx) {
    if (v.is_null()) {
      out.clear();
      return;
    }
    if (!v.is_array()) return ctx.TypeError(v, GoType());
    out.clear();
    out.reserve(v.size());
    // A null record would be a dangling entry for every algorithm after us: drop it.
    const bool drop_null = detail::is_record<T>::value || Codec<T>::GoType()[0] == '*';
    for (const auto& x : v) {
      if (x.is_null() && drop_null) continue;
      T item{};
      Codec<T>::From(x, item, ctx);
      out.push_back(std::move(item));
    }
  }
  static bool Read(detail::Reader& r, std::vector<T>& out) {
    const auto opened = r.NullOr('[');
    if (opened == r.kBad) return false;
    out.clear();
    if (opened == r.kNull) return true;
    static const bool drop_null = detail::is_record<T>::value || Codec<T>::GoType()[0] == '*';
    for (bool first = true;;) {
      auto step = r.NextItem(first);
      if (step != r.kMore) return step == r.kDone;
      if (drop_null && r.Peek() == 'n') {
        if (!r.Null()) return false;
        continue;
      }
      if constexpr (std::is_same_v<T, bool>) {  // no reference to an entry of vector<bool>
        bool b = false;
        if (!ReadDirect(r, b)) return false;
        out.push_back(b);
      } else if (!ReadDirect(r, out.emplace_back())) {
        return false;
      }
      if (out.size() == 16) out.reserve(out.size() + r.CountRest());  // a long one
    }
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static Value To(const std::map<std::string, T>& m) {
    if (m.empty()) return nullptr;
    Value o = Value::object();
    // The keys are unique and in order already: each is appended, without the object's own
    // look through every key before it (which makes a map of n keys cost n * n).
    auto& entries = static_cast<Value::object_t::Container&>(o.get_ref<Value::object_t&>());
    entries.reserve(m.size());
    for (const auto& [k, x] : m) entries.emplace_back(k, Codec<T>::To(x));
    return o;
  }
  static bool IsEmpty(const std::map<std::string, T>& m) { return m.empty(); }
  static std::string GoType() { return "map[string]" + Codec<T>::GoType(); }
  static void From(const Value& v, std::map<std::string, T>& out, detail::ReadCtx& ctx) {
    if (v.is_null()) {
      out.clear();
      return;
    }
    if (!v.is_object()) return ctx.TypeError(v, GoType());
    out.clear();
    for (auto it = v.begin(); it != v.end(); ++it) {
      T item{};
      ctx.path.push_back(it.key());
      Codec<T>::From(it.value(), item, ctx);
      ctx.path.pop_back();
      out[it.key()] = std::move(item);  // a later duplicate wins
    }
  }
  static bool Read(detail::Reader& r, std::map<std::string, T>& out) {
    const auto opened = r.NullOr('{');
    if (opened == r.kBad) return false;
    out.clear();
    if (opened == r.kNull) return true;
    std::string key;
    for (bool first = true;;) {
      auto step = r.NextKey(first, key);
      if (step != r.kMore) return step == r.kDone;
      T item{};
      if (!ReadDirect(r, item)) return false;
      out.insert_or_assign(key, std::move(item));
    }
  }
};

// A list or map that is present even when empty ("[]" rather than null), or an absent
// plain value.
template <class T>
struct Codec<std::optional<T>> {
  static Value To(const std::optional<T>& o) {
    if (!o) return nullptr;
    Value v = Codec<T>::To(*o);
    if (v.is_null()) {
      if constexpr (std::is_same_v<T, std::vector<typename T::value_type>>) return Value::array();
      return Value::object();
    }
    return v;
  }
  static bool IsEmpty(const std::optional<T>& o) { return !o || Codec<T>::IsEmpty(*o); }
  static std::string GoType() { return Codec<T>::GoType(); }
  static void From(const Value& v, std::optional<T>& out, detail::ReadCtx& ctx) {
    if (v.is_null()) {
      out.reset();
      return;
    }
    T item{};
    Codec<T>::From(v, item, ctx);
    out = std::move(item);
  }
  static bool Read(detail::Reader& r, std::optional<T>& out) {
    const auto opened = r.NullOr(0);
    if (opened != r.kOpen) {
      out.reset();
      return opened == r.kNull;
    }
    T item{};
    if (!ReadDirect(r, item)) return false;
    out = std::move(item);
    return true;
  }
};

template <class T>
struct Codec<std::shared_ptr<T>> {
  static Value To(const std::shared_ptr<T>& p) { return p ? Codec<T>::To(*p) : Value(nullptr); }
  static bool IsEmpty(const std::shared_ptr<T>& p) { return !p; }
  static std::string GoType() { return "*" + Codec<T>::GoType(); }
  static void From(const Value& v, std::shared_ptr<T>& out, detail::ReadCtx& ctx) {
    if (v.is_null()) {
      out.reset();
      return;
    }
    auto item = out ? std::make_shared<T>(*out) : std::make_shared<T>();
    Codec<T>::From(v, *item, ctx);
    out = std::move(item);
  }
  static bool Read(detail::Reader& r, std::shared_ptr<T>& out) {
    const auto opened = r.NullOr(0);
    if (opened != r.kOpen) {
      out.reset();
      return opened == r.kNull;
    }
    auto item = out ? std::make_shared<T>(*out) : std::make_shared<T>();
    if (!ReadDirect(r, *item)) return false;
    out = std::move(item);
    return true;
  }
};

namespace detail {

template <class D>
struct is_embed : std::false_type {};
template <class B>
struct is_embed<EmbedDef<B>> : std::true_type {
  using base = B;
};

// Calls f(key, member-ref, flags) for every field of `obj`, embedded records first in place.
template <class C, class Obj, class F>
void ForEachField(Obj& obj, F& f) {
  auto defs = JsonFields(static_cast<const C*>(nullptr));
  std::apply(
      [&](const auto&... d) {
        (
            [&](const auto& def) {
              using D = std::decay_t<decltype(def)>;
              if constexpr (is_embed<D>::value) {
                using B = typename is_embed<D>::base;
                using BObj = std::conditional_t<std::is_const_v<Obj>, const B, B>;
                ForEachField<B, BObj>(static_cast<BObj&>(obj), f);
              } else {
                f(def.key, obj.*(def.ptr), def.flags);
              }
            }(d),
            ...);
      },
      defs);
}

}  // namespace detail

template <class T>
struct Codec<T, std::enable_if_t<detail::is_record<T>::value>> {
  static Value To(const T& rec) {
    Value o = Value::object();
    auto f = [&](const char* key, const auto& member, unsigned flags) {
      using M = std::decay_t<decltype(member)>;
      if ((flags & kOmitEmpty) && Codec<M>::IsEmpty(member)) return;
      o[key] = Codec<M>::To(member);
    };
    detail::ForEachField<T, const T>(rec, f);
    return o;
  }
  static bool IsEmpty(const T&) { return false; }
  static std::string GoType() { return JsonName(static_cast<const T*>(nullptr)); }
  static void From(const Value& v, T& out, detail::ReadCtx& ctx) {
    if (v.is_null()) return;
    if (!v.is_object()) return ctx.TypeError(v, GoType());
    if (ctx.top.empty()) ctx.top = GoType();
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& key = it.key();
      bool done = false;
      auto exact = [&](const char* k, auto& member, unsigned) {
        if (done || key != k) return;
        done = true;
        ctx.path.push_back(k);
        FromValueCtx(it.value(), member, ctx);
        ctx.path.pop_back();
      };
      detail::ForEachField<T, T>(out, exact);
      if (done) continue;
      auto folded = [&](const char* k, auto& member, unsigned) {
        if (done || !detail::KeyEqualFold(key, k)) return;
        done = true;
        ctx.path.push_back(k);
        FromValueCtx(it.value(), member, ctx);
        ctx.path.pop_back();
      };
      detail::ForEachField<T, T>(out, folded);
    }
  }
  static bool Read(detail::Reader& r, T& out) {
    const auto opened = r.NullOr('{');
    if (opened != r.kOpen) return opened == r.kNull;
    for (bool first = true;;) {
      auto step = r.NextKey(first, r.key);
      if (step != r.kMore) return step == r.kDone;
      // The field From picks: the first exact match, else the first without letter case.
      // Exact keys are found by hash: a record of many fields is read once per key, not
      // compared with every field before the one it names.
      struct Table {
        std::vector<std::string_view> keys;
        std::unordered_map<std::string_view, size_t> first;
      };
      static const Table table = [&out] {
        Table t;
        auto add = [&](const char* key, auto&, unsigned) {
          t.first.emplace(key, t.keys.size());  // a repeated key keeps its first field
          t.keys.emplace_back(key);
        };
        detail::ForEachField<T, T>(out, add);
        return t;
      }();
      const auto& keys = table.keys;
      size_t want = keys.size();
      if (auto exact = table.first.find(r.key); exact != table.first.end()) want = exact->second;
      if (want == keys.size())
        for (want = 0; want < keys.size() && !detail::KeyEqualFold(r.key, keys[want]);) ++want;
      if (want == keys.size()) {
        if (!r.Skip()) return false;
        continue;
      }
      size_t i = 0;
      bool ok = false;
      auto read = [&](const char*, auto& member, unsigned) {
        if (i++ == want) ok = ReadDirect(r, member);
      };
      detail::ForEachField<T, T>(out, read);
      if (!ok) return false;
    }
  }
};

// --- writing straight to text -------------------------------------------------------------

namespace detail {

// A text in the codec's escaping, quotes included (Dump writes texts so).
void AppendQuoted(std::string& out, std::string_view s);
// Dump of `v` appended to `out`.
void AppendDump(std::string& out, const Value& v, std::string_view prefix, std::string_view indent);

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class T>
struct is_string_map<std::map<std::string, T>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_shared_ptr : std::false_type {};
template <class T>
struct is_shared_ptr<std::shared_ptr<T>> : std::true_type {};

struct Layout {
  std::string_view prefix, indent;
  bool pretty = false;
  void Newline(std::string& out, size_t depth) const {
    if (!pretty) return;
    out += '\n';
    out += prefix;
    for (size_t i = 0; i < depth; ++i) out += indent;
  }
};

// Through the document, at `depth` of the enclosing text.
template <class T>
void WriteByDocument(std::string& out, const T& v, const Layout& l, size_t depth) {
  std::string prefix(l.prefix);
  for (size_t i = 0; i < depth; ++i) prefix += l.indent;
  AppendDump(out, Codec<T>::To(v), prefix, l.indent);
}

// Keys that more than one field of a record's table (its embedded records' included) has.
template <class T>
const std::vector<std::string_view>& RepeatedKeys() {
  static const std::vector<std::string_view> keys = [] {
    std::vector<std::string_view> all, repeated;
    auto add = [&](const char* key, const auto&, unsigned) {
      if (std::find(all.begin(), all.end(), key) != all.end() &&
          std::find(repeated.begin(), repeated.end(), key) == repeated.end())
        repeated.emplace_back(key);
      all.emplace_back(key);
    };
    const T probe{};
    ForEachField<T, const T>(probe, add);
    return repeated;
  }();
  return keys;
}

// The keys of a record's table (its embedded records' included) in field order, each quoted
// as AppendQuoted writes it and followed by its colon: a list of thousands of records would
// otherwise escape the same few keys again for every record.
template <class T>
const std::vector<std::string>& QuotedKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> out;
    auto add = [&](const char* key, const auto&, unsigned) {
      std::string k;
      AppendQuoted(k, key);
      k += ':';
      out.push_back(std::move(k));
    };
    const T probe{};
    ForEachField<T, const T>(probe, add);
    return out;
  }();
  return keys;
}

template <class T>
void Write(std::string& out, const T& v, const Layout& l, size_t depth);

template <class T>
void WriteRecord(std::string& out, const T& rec, const Layout& l, size_t depth) {
  // The document keeps a repeated key where it came first with the value it got last: such a
  // record, when it writes a key twice, goes through the document.
  if (const auto& repeated = RepeatedKeys<T>(); !repeated.empty()) {
    std::vector<size_t> written(repeated.size());
    bool twice = false;
    auto count = [&](const char* key, const auto& member, unsigned flags) {
      using M = std::decay_t<decltype(member)>;
      if ((flags & kOmitEmpty) && Codec<M>::IsEmpty(member)) return;
      for (size_t i = 0; i < repeated.size(); ++i)
        if (repeated[i] == key) twice = twice || ++written[i] > 1;
    };
    ForEachField<T, const T>(rec, count);
    if (twice) return WriteByDocument(out, rec, l, depth);
  }
  bool first = true;
  const std::vector<std::string>& keys = QuotedKeys<T>();
  size_t at = 0;
  auto field = [&](const char*, const auto& member, unsigned flags) {
    using M = std::decay_t<decltype(member)>;
    const std::string& key = keys[at++];
    if ((flags & kOmitEmpty) && Codec<M>::IsEmpty(member)) return;
    out += first ? '{' : ',';
    first = false;
    l.Newline(out, depth + 1);
    out += key;
    if (l.pretty) out += ' ';
    Write(out, member, l, depth + 1);
  };
  ForEachField<T, const T>(rec, field);
  if (first) {
    out += "{}";
    return;
  }
  l.Newline(out, depth);
  out += '}';
}

// What Write writes itself: the codec's own kinds of values; anything else (numbers with a
// fraction, documents, types with codecs of their own) goes through the document.
template <class T>
constexpr bool WritesItself() {
  if constexpr (std::is_same_v<T, std::string> || std::is_integral_v<T> || is_record<T>::value ||
                is_vector<T>::value || is_string_map<T>::value) {
    return true;
  } else if constexpr (is_optional<T>::value) {
    using V = typename T::value_type;
    return is_vector<V>::value || is_string_map<V>::value || std::is_same_v<V, std::string> ||
           std::is_integral_v<V> || is_record<V>::value;
  } else if constexpr (is_shared_ptr<T>::value) {
    return is_record<typename T::element_type>::value;
  } else {
    return false;
  }
}

template <class T>
void Write(std::string& out, const T& v, const Layout& l, size_t depth) {
  if constexpr (!WritesItself<T>()) {
    WriteByDocument(out, v, l, depth);
  } else if constexpr (std::is_same_v<T, std::string>) {
    AppendQuoted(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
  } else if constexpr (is_vector<T>::value) {
    if (v.empty()) {
      out += "null";
      return;
    }
    for (size_t i = 0; i < v.size(); ++i) {
      out += i ? ',' : '[';
      l.Newline(out, depth + 1);
      if constexpr (std::is_same_v<T, std::vector<bool>>) {
        out += v[i] ? "true" : "false";
      } else {
        Write(out, v[i], l, depth + 1);
      }
    }
    l.Newline(out, depth);
    out += ']';
  } else if constexpr (is_string_map<T>::value) {
    if (v.empty()) {
      out += "null";
      return;
    }
    bool first = true;
    for (const auto& [k, x] : v) {  // std::map: sorted, as the codec writes map keys
      out += first ? '{' : ',';
      first = false;
      l.Newline(out, depth + 1);
      AppendQuoted(out, k);
      out += l.pretty ? ": " : ":";
      Write(out, x, l, depth + 1);
    }
    l.Newline(out, depth);
    out += '}';
  } else if constexpr (is_optional<T>::value) {
    using V = typename T::value_type;
    if (!v) {
      out += "null";
    } else if constexpr (is_vector<V>::value || is_string_map<V>::value) {
      if (v->empty())
        out += is_vector<V>::value ? "[]" : "{}";
      else
        Write(out, *v, l, depth);
    } else {
      Write(out, *v, l, depth);
    }
  } else if constexpr (is_shared_ptr<T>::value) {
    if (!v)
      out += "null";
    else
      Write(out, *v, l, depth);
  } else {
    WriteRecord(out, v, l, depth);
  }
}

}  // namespace detail

// Appends MarshalIndent(v, prefix, indent) (Marshal's text when both are empty) to `out`,
// written straight from the field tables: a list of thousands of records never exists as a
// document of small allocations first.
template <class T>
void AppendMarshal(std::string& out, const T& v, std::string_view prefix = "",
                   std::string_view indent = "") {
  detail::Write(out, v, detail::Layout{prefix, indent, !prefix.empty() || !indent.empty()}, 0);
}

}  // namespace kelt::json
