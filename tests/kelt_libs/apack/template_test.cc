/*
 * Checks the text side of apack commands in both directions: parseFunction turns a command
 * template and a parameter map into an executable and an argument list, and argsToMap turns typed
 * words back into such a map. The tests are mostly tables of template, input and expected result,
 * and the name of the row is traced so that a failure can be found. Both tables hold the same
 * worked example, so the map that argsToMap builds from the typed words is the one that
 * parseFunction expands.
 */
#include "kelt_libs/apack/template.h"

#include <gtest/gtest.h>

namespace kelt::kelt_libs::apack {
namespace {

using Args = std::vector<std::string>;

// Builds a JSON array of strings, which templates treat differently from plain text: ${...incs}
// with the text x gives no argument, while ${...files} with an array of a.c and b.c gives two.
json::Value List(std::initializer_list<const char*> items) {
  json::Value v = json::Value::array();
  for (const char* i : items) v.push_back(i);
  return v;
}

// One row: cmd expanded with params must give exactly exe and args, order included. The executable
// is expected without its wrapper, so $(tool) becomes tool.
struct ExpandCase {
  const char* name;
  const char* cmd;
  ApackArgsMap params;
  std::string exe;
  Args args;
};

// A group in square brackets is dropped when its reference has no value; one in parentheses falls
// back to its next alternative, so (--src ${src}|--stdin) without src gives --stdin. A parameter
// named like the flag can stand in for the reference: [--out ${file}] with out set to x gives
// --out x. A reference inside a longer word is filled only within a group and not in a word that
// starts with a dash: [o=${out}] gives o=v, but [-o=${out}] stays as written.
TEST(ApackTemplate, ExpandsTemplates) {
  const ExpandCase cases[] = {
      {"group without reference", "$(tool) [--fast]", {}, "tool", {"--fast"}},
      {"alternative fallback", "$(tool) (--src ${src}|--stdin)", {}, "tool", {"--stdin"}},
      {"alternative with blank value",
       "$(tool) (--src ${src}|--stdin)",
       {{"src", "a b"}},
       "tool",
       {"--src", "a b"}},
      {"optional group dropped", "$(tool) [--src ${src}]", {}, "tool", {}},
      {"flag stands in", "$(tool) [--out ${file}]", {{"out", "x"}}, "tool", {"--out", "x"}},
      {"reference inside word outside group",
       "$(tool) --out=${out}",
       {{"out", "v"}},
       "tool",
       {"--out=${out}"}},
      {"flag word never filled", "$(tool) [-o=${out}]", {{"out", "v"}}, "tool", {"-o=${out}"}},
      {"word filled inside group", "$(tool) [o=${out}]", {{"out", "v"}}, "tool", {"o=v"}},
      {"second executable word is an argument", "$(tool) $(other)", {}, "tool", {"$(other)"}},
      {"equals taken", "$(t) ${mode==debug?-g:-O2}", {{"mode", "debug"}}, "t", {"-g"}},
      {"equals other text", "$(t) ${mode==debug?-g:-O2}", {{"mode", "rel"}}, "t", {"-O2"}},
      {"equals non-text", "$(t) ${mode==debug?-g:-O2}", {{"mode", 3}}, "t", {"-O2"}},
      {"equals absent", "$(t) ${mode==debug?-g:-O2}", {}, "t", {"-O2"}},
      {"not-equals other", "$(t) ${mode!=debug?-O2:-g}", {{"mode", "rel"}}, "t", {"-O2"}},
      {"not-equals same", "$(t) ${mode!=debug?-O2:-g}", {{"mode", "debug"}}, "t", {"-g"}},
      {"not-equals absent", "$(t) ${mode!=debug?-O2:-g}", {}, "t", {"-g"}},
      {"presence of any kind", "$(t) ${v?-v}", {{"v", true}}, "t", {"-v"}},
      {"conditional without value", "$(t) ${v?-v}", {}, "t", {}},
      {"prefixed list",
       "$(t) ${-I array:incs}",
       {{"incs", List({"x", "y"})}},
       "t",
       {"-I", "x", "-I", "y"}},
      {"prefixed text", "$(t) ${-I array:incs}", {{"incs", "x"}}, "t", {"-I", "x"}},
      {"unprefixed text gives nothing", "$(t) ${...incs}", {{"incs", "x"}}, "t", {}},
      {"list inside group is a plain reference",
       "$(t) [${...files}]",
       {{"files", List({"a"})}},
       "t",
       {}},
      {"quotes bind blanks", "$(t) \"a b\" \"\" c", {}, "t", {"a b", "c"}},
      {"absent plain reference", "$(t) ${x} y", {}, "t", {"y"}},
      {"non-text plain reference", "$(t) ${x}", {{"x", 1}}, "t", {}},
      {"unclosed group is text", "$(t) [a", {}, "t", {"[a"}},
      {"worked example",
       "$(tool) deploy [--target ${target}] ${verbose?--verbose:} ${...files}",
       {{"target", "board1"}, {"verbose", "true"}, {"files", List({"a.c", "b.c"})}},
       "tool",
       {"deploy", "--target", "board1", "--verbose", "a.c", "b.c"}},
      // Values never change the shape of the command.
      {"value with quotes stays one argument",
       "$(t) [--m ${m}]",
       {{"m", "say \"hi there\""}},
       "t",
       {"--m", "say \"hi there\""}},
      {"plain value with blanks and quotes", "$(t) ${m}", {{"m", "a \" b"}}, "t", {"a \" b"}},
      {"list items with blanks stay whole",
       "$(t) ${...f}",
       {{"f", List({"a b", "c\"d"})}},
       "t",
       {"a b", "c\"d"}},
      {"value is not a reference",
       "$(t) [--m ${m}] ${n}",
       {{"m", "${n}"}, {"n", "N"}},
       "t",
       {"--m", "${n}", "N"}},
      {"value is not the executable", "[${e}] $(t)", {{"e", "$(evil)"}}, "t", {"$(evil)"}},
      {"value inside a word does not split it", "$(t) [o=${v}x]", {{"v", "1 2"}}, "t", {"o=1 2x"}},
      {"inserted reference is not filled again", "$(t) [a=${x}]", {{"x", "${x}"}}, "t", {"a=${x}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [out, err] = parseFunction(c.cmd, c.params);
    // ASSERT returns from the test, so a row that does not parse also stops the rows after it; the
    // EXPECT lines below let them go on.
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(out.executable, c.exe);
    EXPECT_EQ(out.args, c.args);
  }
}

TEST(ApackTemplate, Failures) {
  {
    // The required group has a single alternative, so without src there is nothing to fall back
    // to. The message quotes the whole template as it was written.
    auto [out, err] = parseFunction("$(tool) (--src ${src})", nullptr);
    EXPECT_EQ(err.Message(), "required parameter is missing in command: $(tool) (--src ${src})");
  }
  {
    // A conditional in a required group needs its parameter.
    auto [out, err] = parseFunction("$(t) (${verbose?-v})", nullptr);
    EXPECT_EQ(err.Message(), "required parameter is missing in command: $(t) (${verbose?-v})");
  }
  {
    // The word tool is left over as an argument with no $(...) word to run it, and that is an
    // error.
    auto [out, err] = parseFunction("tool ${x}", nullptr);
    EXPECT_EQ(err.Message(), "executable not found in command: tool ${x}");
  }
  // The group [${x}] counts as an empty command: its reference has no value, the group is dropped,
  // and no word is left that would need an executable.
  for (const char* empty : {"", "  ", "[${x}]"}) {
    auto [out, err] = parseFunction(empty, nullptr);
    EXPECT_FALSE(err) << empty;
    EXPECT_TRUE(out.executable.empty());
    EXPECT_TRUE(out.args.empty());
  }
}

TEST(ApackTemplate, SplitsPreservingQuotes) {
  EXPECT_EQ(splitCommandByWhitespacePreservingQuotedTokens("a \"b c\" \"\""), (Args{"a", "b c"}));
  // The tab does not split: it stays inside its word, and two spaces in a row produce no empty
  // word.
  EXPECT_EQ(splitCommandByWhitespacePreservingQuotedTokens("x\ty  z"), (Args{"x\ty", "z"}));
}

// One row: typed holds the words as a user enters them, and want is the whole resulting map, so an
// unexpected extra key fails the row too.
struct MapCase {
  const char* name;
  const char* cmd;
  Args typed;
  ApackArgsMap want;
};

// The template decides what a typed word means. In the worked example --target takes board1 as its
// value, the bare word verbose names a conditional and becomes the text true, and the remaining
// a.c and b.c are collected into files.
TEST(ApackTemplate, ArgsToMap) {
  const MapCase cases[] = {
      {"worked example",
       "$(tool) deploy [--target ${target}] ${verbose?--verbose:} ${...files}",
       {"--target", "board1", "verbose", "a.c", "b.c"},
       {{"target", "board1"}, {"verbose", "true"}, {"files", List({"a.c", "b.c"})}}},
      {"trailing list", "$(t) ${array:rest}", {"x", "y"}, {{"rest", List({"x", "y"})}}},
      {"trailing after flag",
       "$(t) [-n ${n}] ${array:rest}",
       {"-n", "3", "x", "y"},
       {{"n", "3"}, {"rest", List({"x", "y"})}}},
      {"trailing empty", "$(t) [-n ${n}] ${array:rest}", {"-n", "3"}, {{"n", "3"}}},
      {"literal words not collected",
       "$(t) build ${...files}",
       {"build", "a.c"},
       {{"files", List({"a.c"})}}},
      // The executable word is neither a literal nor broken into pieces.
      {"executable word kept",
       "$(tool) ${...files}",
       {"tool", "x"},
       {{"files", List({"tool", "x"})}}},
      {"flag as last word is not valued", "$(t) [-n ${n}]", {"-n"}, {}},
      {"vnconf and kelt", "$(t) ${vnconf} ${kelt}", {}, {{"vnconf", "/p/.vnconf"}, {"kelt", "/k"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last two arguments supply vnconf and kelt, but just for a template that refers to them.
    // The other rows pass the same values and must not find these keys in their maps.
    auto [m, err] = argsToMap(c.cmd, c.typed, "/p/.vnconf", "/k");
    EXPECT_FALSE(err);
    EXPECT_EQ(m, c.want);
  }
  auto [m, err] = argsToMap("$(t) [--cfg ${vnconf}]", {}, "", "");
  EXPECT_TRUE(m.empty());
}

}  // namespace
}  // namespace kelt::kelt_libs::apack
