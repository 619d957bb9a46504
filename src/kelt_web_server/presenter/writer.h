// Writes records straight to compact JSON text from their field tables, byte for byte as
// json::Marshal writes them, without building a JSON tree first: a list reply of thousands
// of packages would otherwise exist once more as a tree of small allocations.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json.h"

namespace kelt::kelt_web_server::presenter {

namespace detail {

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_shared_ptr : std::false_type {};
template <class T>
struct is_shared_ptr<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class T>
struct is_string_map<std::map<std::string, T>> : std::true_type {};

// A JSON string with the codec's escaping; plain printable ASCII is copied as it is.
inline void AppendString(std::string& out, std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      out += json::Dump(json::Value(std::string(s)));
      return;
    }
  }
  out += '"';
  out += s;
  out += '"';
}

}  // namespace detail

template <class T>
void AppendJSON(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    detail::AppendString(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
  } else if constexpr (detail::is_vector<T>::value) {
    if (v.empty()) {
      out += "null";
      return;
    }
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      AppendJSON(out, v[i]);
    }
    out += ']';
  } else if constexpr (detail::is_string_map<T>::value) {
    if (v.empty()) {
      out += "null";
      return;
    }
    out += '{';
    bool first = true;
    for (const auto& [k, x] : v) {  // std::map: sorted, as the codec writes map keys
      if (!first) out += ',';
      first = false;
      detail::AppendString(out, k);
      out += ':';
      AppendJSON(out, x);
    }
    out += '}';
  } else if constexpr (detail::is_shared_ptr<T>::value) {
    if (!v) {
      out += "null";
      return;
    }
    AppendJSON(out, *v);
  } else if constexpr (json::detail::is_record<T>::value) {
    out += '{';
    bool first = true;
    auto field = [&](const char* key, const auto& member, unsigned flags) {
      using M = std::decay_t<decltype(member)>;
      if ((flags & json::kOmitEmpty) && json::Codec<M>::IsEmpty(member)) return;
      if (!first) out += ',';
      first = false;
      detail::AppendString(out, key);
      out += ':';
      AppendJSON(out, member);
    };
    json::detail::ForEachField<T, const T>(v, field);
    out += '}';
  } else {
    out += json::Dump(json::ToValue(v));  // anything else: through the codec
  }
}

// The whole list as compact JSON, "[]" when it is empty (a list reply is never null).
template <class T>
std::string ListJSON(const std::vector<T>& list) {
  if (list.empty()) return "[]";
  std::string out;
  // Room for the usual record and the envelope around it: growing a megabyte text by
  // doubling would write every byte once more, and touch twice the memory.
  out.reserve(64 + list.size() * 512);
  AppendJSON(out, list);
  return out;
}

}  // namespace kelt::kelt_web_server::presenter
