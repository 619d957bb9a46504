// Go-style formatting: the message texts of the system are written with Go's verbs
// (%v %s %d %q %w %T %+v %x %f ...), so they can be kept byte for byte.
//
//   Sprintf("Package %s; version: %s not found", id, version)
//   Errorf("failed to read auth data: %w", err)      // wraps err
//
// Arguments are converted to FmtArg: texts, numbers, bools, Error, containers of these,
// JSON values (printed as Go prints decoded interface{} values), and any type with a
// `std::string String() const` member (Go's Stringer). A type can give its Go type name
// for %T with a static `GoTypeName()` member, and its %+v form with `GoPlusV()`.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace kelt {

struct FmtArg {
  enum class Kind { kString, kInt, kUint, kFloat, kBool, kError, kList, kMap, kNil, kStringer };
  Kind kind = Kind::kNil;
  std::string s;  // kString, kStringer (its String()), kError (message)
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  bool b = false;
  Error err;
  std::vector<FmtArg> items;          // kList; kMap as key, value pairs
  std::string type_name;              // for %T
  std::optional<std::string> plus_v;  // for %+v
};

// Go's strconv.Quote (what %q prints for a text).
std::string Quote(std::string_view s);
// Go's strconv.QuoteRune (what %q prints for a character): 'a', '\'', '"', '\u00a0'.
std::string QuoteRune(uint32_t r);
// Go's %v of a float64 (strconv 'g' with the shortest precision).
std::string FormatFloatV(double f);
// The shortest text that reads back as `f`, as encoding/json writes numbers.
std::string FormatFloatJSON(double f);
// "[a b c]": Go's %v of a list of texts.
std::string FormatList(const std::vector<std::string>& items);

namespace fmt_detail {
template <class T, class = void>
struct has_string : std::false_type {};
template <class T>
struct has_string<T, std::void_t<decltype(std::declval<const T&>().String())>> : std::true_type {};
template <class T, class = void>
struct has_type_name : std::false_type {};
template <class T>
struct has_type_name<T, std::void_t<decltype(T::GoTypeName())>> : std::true_type {};
template <class T, class = void>
struct has_plus_v : std::false_type {};
template <class T>
struct has_plus_v<T, std::void_t<decltype(std::declval<const T&>().GoPlusV())>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class K, class V, class C, class A>
struct is_map<std::map<K, V, C, A>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace fmt_detail

FmtArg MakeFmtArg(const nlohmann::json& j);
FmtArg MakeFmtArg(const nlohmann::ordered_json& j);

template <class T>
FmtArg MakeFmtArg(const T& v) {
  using D = std::decay_t<T>;
  FmtArg a;
  if constexpr (std::is_same_v<D, bool>) {
    a.kind = FmtArg::Kind::kBool, a.b = v, a.type_name = "bool";
  } else if constexpr (std::is_same_v<D, char>) {
    a.kind = FmtArg::Kind::kInt, a.i = static_cast<unsigned char>(v), a.type_name = "uint8";
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = FmtArg::Kind::kInt, a.i = v;
    a.type_name = sizeof(D) == 4 ? "int" : (sizeof(D) == 8 ? "int64" : "int16");
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = FmtArg::Kind::kUint, a.u = v;
    a.type_name = sizeof(D) == 4 ? "uint" : (sizeof(D) == 8 ? "uint64" : "uint8");
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = FmtArg::Kind::kFloat, a.f = v, a.type_name = sizeof(D) == 4 ? "float32" : "float64";
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    a.kind = FmtArg::Kind::kString, a.s = std::string(std::string_view(v)), a.type_name = "string";
  } else if constexpr (std::is_same_v<D, Error>) {
    if (v.ok()) {
      a.kind = FmtArg::Kind::kNil, a.type_name = "<nil>";
    } else {
      a.kind = FmtArg::Kind::kError, a.err = v, a.s = v.Message();
      a.type_name = v.Causes().empty() ? "*errors.errorString" : "*fmt.wrapError";
    }
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    a.kind = FmtArg::Kind::kNil, a.type_name = "<nil>";
  } else if constexpr (fmt_detail::is_optional<D>::value) {
    if (v) return MakeFmtArg(*v);
    a.kind = FmtArg::Kind::kNil, a.type_name = "<nil>";
  } else if constexpr (fmt_detail::has_string<D>::value) {
    a.kind = FmtArg::Kind::kStringer, a.s = v.String();
  } else if constexpr (fmt_detail::is_vector<D>::value) {
    a.kind = FmtArg::Kind::kList;
    for (const auto& x : v) a.items.push_back(MakeFmtArg(x));
    using E = typename D::value_type;
    a.type_name = "[]" + MakeFmtArg(E{}).type_name;
  } else if constexpr (fmt_detail::is_map<D>::value) {
    a.kind = FmtArg::Kind::kMap;
    for (const auto& [k, x] : v) {
      a.items.push_back(MakeFmtArg(k));
      a.items.push_back(MakeFmtArg(x));
    }
    a.type_name = "map[" + MakeFmtArg(typename D::key_type{}).type_name + "]" +
                  MakeFmtArg(typename D::mapped_type{}).type_name;
  } else {
    static_assert(fmt_detail::has_string<D>::value, "type cannot be formatted");
  }
  if constexpr (fmt_detail::has_type_name<D>::value) a.type_name = D::GoTypeName();
  if constexpr (fmt_detail::has_plus_v<D>::value) a.plus_v = v.GoPlusV();
  return a;
}

std::string VSprintf(std::string_view format, const std::vector<FmtArg>& args);
Error VErrorf(std::string_view format, const std::vector<FmtArg>& args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return VSprintf(format, std::vector<FmtArg>{MakeFmtArg(args)...});
}

// Like Sprintf; every Error given for a %w verb becomes a wrapped cause.
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  return VErrorf(format, std::vector<FmtArg>{MakeFmtArg(args)...});
}

// The Go type name that %T prints for a value.
template <class T>
std::string TypeName(const T& v) {
  return MakeFmtArg(v).type_name;
}

}  // namespace kelt
