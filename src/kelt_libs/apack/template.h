// The command template language of apack functions.
//
// A template such as
//   $(tool) deploy [--target ${target}] (--src ${src}|--stdin) ${verbose?--verbose:} ${...files}
// expands against a parameter map into an executable name (a key of the descriptor's
// executable map) and an argument list.
//
// Expansion works over pieces rather than over one text: what comes from the template is
// text that is split into words and whose double quotes bind blanks, while every value that
// comes from the parameter map is an opaque piece. So a value can never add or remove
// arguments, open a quote, or turn into a reference or an executable word: one text value is
// (part of) one argument and one list item is one argument, whatever it holds.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kelt::kelt_libs::apack {

// Parameter name to a value of any kind. Texts and lists of texts are inserted into
// commands; any other kind only counts as present.
using ApackArgsMap = std::map<std::string, json::Value>;

// The result of an expansion: the executable name and its arguments.
struct outputStruct {
  std::string executable;
  std::vector<std::string> args;
  // Per argument: whether it is template text only (no parameter value in it). Only such an
  // argument can be a predefined executable reference such as $(kelt). An argument beyond
  // the end of the list counts as template text.
  std::vector<bool> fromTemplate;
};

// One piece of a command being expanded.
struct TemplatePiece {
  enum Kind {
    kText,   // template text: split at blanks, quotes toggle
    kValue,  // a parameter value: joins the current word as it is
    kBreak,  // ends the current word (between list items)
  };
  Kind kind = kText;
  std::string text;
  bool operator==(const TemplatePiece&) const = default;
};
using TemplatePieces = std::vector<TemplatePiece>;

// One word after splitting; `plain` when it holds template text only (only such words can
// be references or the executable word).
struct TemplateWord {
  std::string text;
  bool plain = true;
};

// Expands `cmd`; `argsMap` may be null (no parameters).
std::pair<outputStruct, Error> parseFunction(std::string_view cmd, const ApackArgsMap* argsMap);
inline std::pair<outputStruct, Error> parseFunction(std::string_view cmd,
                                                    const ApackArgsMap& argsMap) {
  return parseFunction(cmd, &argsMap);
}

// Turns the words typed after a contributed command into a parameter map, guided by the
// template. The error is always empty.
std::pair<ApackArgsMap, Error> argsToMap(std::string_view cmd, const std::vector<std::string>& args,
                                         const std::string& vnConf, const std::string& kelt);

// The steps of parseFunction.
std::pair<TemplatePieces, Error> processBrackets(std::string_view cmd, const ApackArgsMap& argsMap);
bool shouldIncludeBracketContent(std::string_view content, const ApackArgsMap& argsMap,
                                 bool isRequired);
TemplatePieces substituteBracketTemplates(std::string_view content, const ApackArgsMap& argsMap);
// The chosen text of a conditional word and true, or the token unchanged and false.
std::pair<std::string, bool> processConditionalExpression(std::string_view token,
                                                          const ApackArgsMap& argsMap);
TemplatePieces processRule9Templates(const TemplatePieces& cmd, const ApackArgsMap& argsMap);
std::vector<TemplateWord> splitPieces(const TemplatePieces& pieces);
std::vector<std::string> splitCommandByWhitespacePreservingQuotedTokens(std::string_view cmd);

}  // namespace kelt::kelt_libs::apack
