/*
 * Writes strings and keys as TOML text and names the Go type that corresponds to a parsed TOML
 * node. TomlKey leaves a key bare where TomlBareKey allows it and otherwise quotes it through
 * TomlString, which relies on TomlEscape.
 */
#include "kelt_core/commands/internal/toml_text.h"

#include "base/format.h"

namespace kelt::kelt_core::commands {

std::string TomlEscape(std::string_view s) {
  std::string out;
  // Unsigned, so that bytes from 0x80 up are not negative and taken for control characters; UTF-8
  // text passes through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += Sprintf("\\u%04X", static_cast<int>(c));
        else
          out += static_cast<char>(c);
    }
  }
  return out;
}

std::string TomlString(std::string_view s) { return "\"" + TomlEscape(s) + "\""; }

bool TomlBareKey(std::string_view k) {
  // An empty key must be quoted in TOML.
  if (k.empty()) return false;
  for (char c : k)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_'))
      return false;
  return true;
}

std::string TomlKey(std::string_view k) { return TomlBareKey(k) ? std::string(k) : TomlString(k); }

std::string TomlGoType(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::table:
      return "map[string]interface {}";
    case toml::node_type::array:
      return "[]interface {}";
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "int64";
    case toml::node_type::floating_point:
      return "float64";
    case toml::node_type::boolean:
      return "bool";
    case toml::node_type::date:
      return "toml.LocalDate";
    case toml::node_type::time:
      return "toml.LocalTime";
    case toml::node_type::date_time:
      // Only a date-time with an offset names a fixed instant; without one it is a local
      // date-time.
      return n.as_date_time()->get().offset ? "time.Time" : "toml.LocalDateTime";
    default:
      return "<nil>";
  }
}

}  // namespace kelt::kelt_core::commands
