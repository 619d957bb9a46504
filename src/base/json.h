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
#pragma once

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

template <class T>
Error Unmarshal(std::string_view text, T& out) {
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
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static Value To(const std::map<std::string, T>& m) {
    if (m.empty()) return nullptr;
    Value o = Value::object();
    for (const auto& [k, x] : m) o[k] = Codec<T>::To(x);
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
};

}  // namespace kelt::json
