/*
 * Compares the printf-like formatter with the output of Go's fmt verbs. Sprintf is checked through
 * tables of produced and expected text, covering plain values, containers, JSON and quoting;
 * Errorf is checked for the causes it keeps as well as its text.
 */
#include "base/format.h"

#include <gtest/gtest.h>

namespace kelt {

namespace {
// A user type supplies its own texts: String() serves %v, GoPlusV() serves %+v and GoTypeName()
// serves %T.
struct Rec {
  std::string String() const { return "rec"; }
  std::string GoPlusV() const { return "{Id:rec}"; }
  static std::string GoTypeName() { return "metadata.Rec"; }
};
}  // namespace

TEST(Format, GoVerbs) {
  struct Case {
    std::string got, want;
  };
  std::vector<std::string> list = {"a", "b"};
  std::map<std::string, std::string> m = {{"k", "v"}, {"a", "b"}};
  // Wrong calls put a marker in the text instead of failing: a missing argument, a mismatched type
  // and a surplus argument each have a form. Maps print in key order, and %x of a string gives its
  // bytes in hex, so "hi" (0x68, 0x69) becomes 6869.
  Case cases[] = {
      {Sprintf("%s-%v-%d", "x", 5, 7), "x-5-7"},
      {Sprintf("%q", "a\"b\n\x01\xff"), "\"a\\\"b\\n\\x01\\xff\""},
      {Sprintf("%q", "Grüße"), "\"Grüße\""},
      {Sprintf("%v", list), "[a b]"},
      {Sprintf("%q", list), "[\"a\" \"b\"]"},
      {Sprintf("%v", m), "map[a:b k:v]"},
      {Sprintf("%T %T %T %T", std::string("s"), true, list, m),
       "string bool []string map[string]string"},
      {Sprintf("%T", 1.5), "float64"},
      {Sprintf("%v %v %v", 1.0, 1e6, 0.000012), "1 1e+06 1.2e-05"},
      {Sprintf("%v %+v %T", Rec{}, Rec{}, Rec{}), "rec {Id:rec} metadata.Rec"},
      {Sprintf("%v", Error()), "<nil>"},
      {Sprintf("%w", Error::New("boom")), "boom"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%s"), "%!s(MISSING)"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("a", 1), "a%!(EXTRA int=1)"},
      {Sprintf("%5s|%-4d|%03d", "ab", 7, 5), "   ab|7   |005"},
      {Sprintf("%.2f %x %X", 3.14159, 255, "hi"), "3.14 ff 6869"},
      {Sprintf("%v", nlohmann::json::parse(R"({"b":[1,"x"],"a":null})")), "map[a:<nil> b:[1 x]]"},
      {Sprintf("%T %T", nlohmann::json::parse("[1]"), nlohmann::json(nullptr)),
       "[]interface {} <nil>"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// %q of characters and of the spaces and format characters that Go escapes.
TEST(Format, QuotesCharactersAndInvisibleRunesAsGo) {
  struct Case {
    std::string got, want;
  };
  // An integer is quoted as a code point. The surrogate 0xd800 and -1 are no valid characters, so
  // both become U+FFFD, the bytes ef bf bd. The quote in use decides the escaping: a single quote
  // is escaped in a character but not in a string.
  Case cases[] = {
      {Sprintf("%q", '\''), R"('\'')"},
      {Sprintf("%q", '"'), R"('"')"},
      {Sprintf("%q", 'a'), "'a'"},
      {Sprintf("%q", '\\'), R"('\\')"},
      {Sprintf("%q", '\n'), R"('\n')"},
      {Sprintf("%q", 0x00e9), "'\xc3\xa9'"},
      {Sprintf("%q", 0x00a0), R"('\u00a0')"},
      {Sprintf("%q", 0xd800), "'\xef\xbf\xbd'"},
      {Sprintf("%q", -1), "'\xef\xbf\xbd'"},
      {Sprintf("%q", "'"), R"("'")"},
      {Sprintf("%q", "a\u00a0b\u3000c\u061cd"), R"("a\u00a0b\u3000c\u061cd")"},
      {Sprintf("%q", "\u2009\u202f\u2060\ue000\U000f0000\ufdd0"),
       R"("\u2009\u202f\u2060\ue000\U000f0000\ufdd0")"},
      {Sprintf("%q", "\u00a1\u3001\u061b \U0001f600"), "\"\u00a1\u3001\u061b \U0001f600\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, ErrorfWrapsEveryW) {
  Error inner = Error::New("inner");
  Error e = Errorf("ctx %q: %w", "id", inner);
  EXPECT_EQ(e.Message(), "ctx \"id\": inner");
  EXPECT_TRUE(e.Is(inner));
  // Two %w in one format keep both causes, so either can be found in the result.
  Error two = Errorf("%w; %w", inner, ErrCancelled());
  EXPECT_TRUE(two.Is(inner));
  EXPECT_TRUE(IsCancelled(two));
}

}  // namespace kelt
