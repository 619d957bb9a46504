/*
 * Turns option values into the text and type names that error messages show, by visiting the
 * variant with one overload for each alternative, so a new alternative in ArgValue does not
 * compile until both visitors handle it.
 */
#include "kelt_core/commands/args.h"

#include "base/format.h"

namespace kelt::kelt_core::commands {

std::string ArgValue::String() const {
  struct V {
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const StringList& l) const { return FormatList(l); }
    std::string operator()(const StringMap& m) const { return Sprintf("%v", m); }
    std::string operator()(const json::Value& j) const { return Sprintf("%v", j); }
  };
  return std::visit(V{}, v);
}

std::string ArgValue::GoType() const {
  struct V {
    std::string operator()(bool) const { return "bool"; }
    std::string operator()(const std::string&) const { return "string"; }
    std::string operator()(const StringList&) const { return "[]string"; }
    std::string operator()(const StringMap&) const { return "map[string]string"; }
    // A JSON value has no fixed type name, so the formatter is asked for the name of what it holds
    // at the moment.
    std::string operator()(const json::Value& j) const { return MakeFmtArg(j).type_name; }
  };
  return std::visit(V{}, v);
}

std::string ArgsString(const Args& args) { return Sprintf("%v", args); }

Error wrongParamTypeError(const std::string& name, const ArgValue& given,
                          const std::string& expectedType) {
  // expectedType is a type name as OptionTypeName gives it. A list under "json" reads: json
  // parameter of wrong type: [a b] (expected bool).
  return Errorf("%s parameter of wrong type: %s (expected %s)", name, given.String(), expectedType);
}

}  // namespace kelt::kelt_core::commands
