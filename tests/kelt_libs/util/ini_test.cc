#include "kelt_libs/util/ini.h"

#include <gtest/gtest.h>

namespace kelt::kelt_libs::util::ini {
namespace {

TEST(ConfigIni, ReadsTheDialect) {
  const std::string text =
      "\xEF\xBB\xBF; leading comment\r\n"
      "top = in default\n"
      "# another comment\n"
      "[settings]\n"
      "engines = archive conan\r\n"
      "mode: develop\n"
      "  spaced   =   value with  inner  spaces   \n"
      "quoted = \"  kept ; as is  \"\n"
      "back = `a \"b\"` ; comment after quotes\n"
      "url = https://h/x#frag ; inline comment\n"
      "hash = a #comment\n"
      "empty =\n"
      "eq = a=b:c\n"
      "engines = archive\n"
      "[ other ] ; comment\n"
      "k = 1\n"
      "[DEFAULT]\n"
      "late = default too\n"
      "[settings]\n"
      "again = yes\n";
  auto [f, err] = File::Parse(text);
  ASSERT_TRUE(err.ok()) << err.Message();
  std::vector<std::string> names;
  for (const auto& s : f.Sections()) names.push_back(s.Name());
  EXPECT_EQ(names, (std::vector<std::string>{"DEFAULT", "settings", "other"}));

  const Section* d = f.Find("DEFAULT");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Keys(), (std::vector<std::pair<std::string, std::string>>{{"top", "in default"},
                                                                         {"late", "default too"}}));
  const Section* s = f.Find("settings");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Keys(), (std::vector<std::pair<std::string, std::string>>{
                           {"engines", "archive"},  // the later value, first position
                           {"mode", "develop"},
                           {"spaced", "value with  inner  spaces"},
                           {"quoted", "  kept ; as is  "},
                           {"back", "a \"b\""},
                           {"url", "https://h/x#frag"},
                           {"hash", "a"},
                           {"empty", ""},
                           {"eq", "a=b:c"},
                           {"again", "yes"},
                       }));
  EXPECT_EQ(*f.Find("other")->Find("k"), "1");
}

TEST(ConfigIni, MalformedInputNamesTheLine) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"[settings]\nengines = a\njust words\n",
       "line 3: key-value delimiter not found: just words"},
      {"[settings\nk = v\n", "line 1: unclosed section header: [settings"},
      {"; c\n[  ]\n", "line 2: empty section name"},
      {"[settings] trailing\n",
       "line 1: unexpected text after section header: [settings] trailing"},
      {"[settings]\n = v\n", "line 2: empty key name"},
  };
  for (const Case& c : cases) {
    auto [f, err] = File::Parse(c.text);
    EXPECT_EQ(err.Message(), c.want) << c.text;
  }
}

TEST(ConfigIni, ExpandsVariablesFromSectionThenDefault) {
  auto [f, err] = File::Parse(
      "host = https://default.example\n"
      "path = /from-default\n"
      "[settings]\n"
      "path = /own\n"
      "distroUri = %(host)s%(path)s/distro.json\n"
      "chain = %(distroUri)s?x\n"
      "unknown = %(nope)s and %(open\n"
      "self = a%(self)s\n"
      "double = %(double)s%(double)s\n");
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(f.Value("settings", "distroUri"), "https://default.example/own/distro.json");
  EXPECT_EQ(f.Value("settings", "chain"), "https://default.example/own/distro.json?x");
  EXPECT_EQ(f.Value("settings", "unknown"), "%(nope)s and %(open");
  EXPECT_EQ(f.Value("settings", "missing"), "");
  EXPECT_EQ(f.Value("nosection", "path"), "");
  // A value that refers to itself stops at the depth bound, the reference left as written.
  EXPECT_EQ(f.Value("settings", "self"), std::string(kMaxExpansionDepth + 1, 'a') + "%(self)s");
  // One that doubles at every level stops at the work bound instead of exhausting memory.
  std::string doubled = f.Value("settings", "double");
  EXPECT_LT(doubled.size(), kMaxExpandedSize);
  EXPECT_NE(doubled.find("%(double)s"), std::string::npos);
  // The stored text is unchanged.
  EXPECT_EQ(*f.Find("settings")->Find("distroUri"), "%(host)s%(path)s/distro.json");
}

// Keys that each refer twice to the next double the work with every key while producing
// nothing (the last is empty): 40 of them would take days. The work per value is bounded;
// the references not followed stay as written.
TEST(ConfigIni, ExpansionWorkIsBoundedPerValue) {
  std::string text = "[settings]\n";
  for (int i = 0; i < 40; ++i)
    text += "k" + std::to_string(i) + " = %(k" + std::to_string(i + 1) + ")s%(k" +
            std::to_string(i + 1) + ")s\n";
  text += "k40 =\n";
  auto [f, err] = File::Parse(text);
  ASSERT_TRUE(err.ok()) << err.Message();
  const std::string v = f.Value("settings", "k0");
  EXPECT_LE(v.size(), 2 * 40 * 8 + kMaxExpansionSteps);
  EXPECT_NE(v.find("%(k"), std::string::npos);
  // A short chain is still expanded in full.
  EXPECT_EQ(f.Value("settings", "k38"), "");
}

TEST(ConfigIni, RenderReadsBackUnchanged) {
  File f;
  f.Ensure("DEFAULT").Set("top", "t");
  Section& s = f.Ensure("settings");
  const std::vector<std::pair<std::string, std::string>> values = {
      {"plain", "archive conan"}, {"empty", ""},        {"spaces", "  padded  "},
      {"comment", "a ;b #c"},     {"quote", "\"q\" x"}, {"url", "https://h/p#f"},
      {"expand", "%(top)s"},
  };
  for (const auto& [k, v] : values) s.Set(k, v);
  std::string text = f.Render();
  EXPECT_EQ(text.substr(0, 23), "top = t\n\n[settings]\npla");
  auto [back, err] = File::Parse(text);
  ASSERT_TRUE(err.ok()) << err.Message() << "\n" << text;
  for (const auto& [k, v] : values) {
    EXPECT_EQ(*back.Find("settings")->Find(k), v) << k;
  }
  EXPECT_EQ(back.Render(), text);
}

}  // namespace
}  // namespace kelt::kelt_libs::util::ini
