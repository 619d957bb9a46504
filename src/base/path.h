// Lexical path helpers with Go's filepath rules.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace kelt::path {

// Shortest lexically equal path: "//" collapsed, "." dropped, ".." resolved, no trailing
// "/"; "" gives ".".
std::string Clean(std::string_view p);
// Joins the non-empty elements with "/" and cleans the result; "" when all are empty. An
// absolute element is appended, never substituted for what precedes it.
std::string Join(std::initializer_list<std::string_view> elems);
template <class... S>
std::string Join(const S&... elems) {
  return Join({std::string_view(elems)...});
}
std::string Dir(std::string_view p);
std::string Base(std::string_view p);
std::string Ext(std::string_view p);
inline bool IsAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }
// True when the cleaned `p` is `root` or lies below it (lexically).
bool IsWithin(std::string_view root, std::string_view p);

}  // namespace kelt::path
