// The option map every operation of the Core takes (Args), its values as the front ends hand
// them in, and the texts the Core gives of them. The typed records over it are in options.h.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kelt::kelt_core::commands {

// One option value as the front ends hand it in: the four kinds that operations read, or any
// other JSON value (numbers, null, generic lists and objects arrive so from MCP and the web).
struct ArgValue {
  using StringList = std::vector<std::string>;
  using StringMap = std::map<std::string, std::string>;
  std::variant<bool, std::string, StringList, StringMap, json::Value> v;

  ArgValue() : v(json::Value()) {}  // null
  ArgValue(bool b) : v(b) {}        // NOLINT: implicit by design, like the map literals of Go
  ArgValue(const char* s) : v(std::string(s)) {}  // NOLINT
  ArgValue(std::string s) : v(std::move(s)) {}    // NOLINT
  ArgValue(StringList l) : v(std::move(l)) {}     // NOLINT
  ArgValue(StringMap m) : v(std::move(m)) {}      // NOLINT
  ArgValue(json::Value j) : v(std::move(j)) {}    // NOLINT
  // Numbers are "other" values, as JSON decoding gives them (never a bool).
  template <class N, class = std::enable_if_t<std::is_arithmetic_v<N> && !std::is_same_v<N, bool>>>
  ArgValue(N n) : v(json::Value(n)) {}                                  // NOLINT
  ArgValue(std::initializer_list<std::string> l) : v(StringList(l)) {}  // NOLINT

  // Go's %v of the value ("<nil>" for null, "[a b]" for lists, "map[k:v]" for maps).
  std::string String() const;
  // Go's %T of the value ("bool", "[]string", "float64", "<nil>", ...).
  std::string GoType() const;
};

// The option map of one operation.
using Args = std::map<std::string, ArgValue>;

// Go's %v of a whole option map: "map[json:true refs:[a b]]".
std::string ArgsString(const Args& args);

// The %T texts of the four kinds an operation reads.
template <class T>
std::string OptionTypeName();
template <>
inline std::string OptionTypeName<bool>() {
  return "bool";
}
template <>
inline std::string OptionTypeName<std::string>() {
  return "string";
}
template <>
inline std::string OptionTypeName<std::vector<std::string>>() {
  return "[]string";
}
template <>
inline std::string OptionTypeName<std::map<std::string, std::string>>() {
  return "map[string]string";
}

// "%s parameter of wrong type: %v (expected %T)".
Error wrongParamTypeError(const std::string& name, const ArgValue& given,
                          const std::string& expectedType);

}  // namespace kelt::kelt_core::commands
