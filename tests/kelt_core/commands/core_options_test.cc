// Option values: every kind against every expected kind, with Go's %v and %T texts, as the
// typed records read them, and the engine options built from checkUpdates.
#include <gtest/gtest.h>

#include "kelt_core/commands/internal/core.h"
#include "kelt_core/commands/options.h"

namespace kelt::kelt_core::commands {
namespace {

using StringList = std::vector<std::string>;
using StringMap = std::map<std::string, std::string>;

struct Given {
  ArgValue value;
  std::string v;       // Go's %v
  std::string goType;  // Go's %T
};

std::vector<Given> Values() {
  return {
      {ArgValue(true), "true", "bool"},
      {ArgValue("abc"), "abc", "string"},
      {ArgValue(""), "", "string"},
      {ArgValue(StringList{"a", "b c"}), "[a b c]", "[]string"},
      {ArgValue(StringList{}), "[]", "[]string"},
      {ArgValue(StringMap{{"b", "2"}, {"a", "1"}}), "map[a:1 b:2]", "map[string]string"},
      {ArgValue(5), "5", "float64"},
      {ArgValue(1.5), "1.5", "float64"},
      {ArgValue(json::Value(1e21)), "1e+21", "float64"},
      {ArgValue(), "<nil>", "<nil>"},
      {ArgValue(json::Value::parse(R"([1,"a",true,null])")), "[1 a true <nil>]", "[]interface {}"},
      {ArgValue(json::Value::parse(R"({"z":{"y":[2]},"a":"x"})")), "map[a:x z:map[y:[2]]]",
       "map[string]interface {}"},
  };
}

// A record's field of kind T read from a map holding each value: the value when of the kind,
// else unset and the wrong-type error; absent, unset and no error.
template <class T>
void CheckKind(const std::string& typeName, const char* key, Option<T> InstallOptions::*field) {
  for (const auto& g : Values()) {
    SCOPED_TRACE(typeName + " <- " + g.v + " (" + g.goType + ")");
    EXPECT_EQ(g.value.String(), g.v);
    EXPECT_EQ(g.value.GoType(), g.goType);
    auto [o, err] = InstallOptions::FromArgs(Args{{key, g.value}});
    if (g.goType == typeName) {
      EXPECT_FALSE(err);
      ASSERT_TRUE(o.*field);
      EXPECT_EQ(*(o.*field), std::get<T>(g.value.v));
    } else {
      EXPECT_EQ(err.Message(), std::string(key) + " parameter of wrong type: " + g.v +
                                   " (expected " + typeName + ")");
      EXPECT_FALSE(o.*field);
    }
  }
  // Absent: unset, no error.
  auto [o, err] = InstallOptions::FromArgs(Args{{"other", ArgValue(5)}});
  EXPECT_FALSE(err);
  EXPECT_FALSE(o.*field);
}

TEST(OptionReader, EveryKindAgainstEveryExpectedKind) {
  CheckKind<bool>("bool", "force", &InstallOptions::force);
  CheckKind<std::string>("string", "fileName", &InstallOptions::fileName);
  CheckKind<StringList>("[]string", "refs", &InstallOptions::refs);
  CheckKind<StringMap>("map[string]string", "settings", &InstallOptions::settings);
}

TEST(OptionReader, ForceGivenAsNumber) {
  EXPECT_EQ(InstallOptions::FromArgs(Args{{"force", 5}}).second.Message(),
            "force parameter of wrong type: 5 (expected bool)");
}

TEST(OptionReader, WholeMapPrintsLikeGo) {
  Args args{{"refs", StringList{"a/1", "b"}}, {"json", true}, {"n", ArgValue()}};
  EXPECT_EQ(ArgsString(args), "map[json:true n:<nil> refs:[a/1 b]]");
}

TEST(EngineOptions, CheckUpdates) {
  auto [off, e1] = createEngineOptions(Args{});
  ASSERT_FALSE(e1);
  ASSERT_TRUE(off->Options.has_value());
  EXPECT_TRUE(off->Options->empty());

  auto [falseOpts, e2] = createEngineOptions(Args{{"checkUpdates", false}});
  ASSERT_FALSE(e2);
  EXPECT_TRUE(falseOpts->Options->empty());

  auto [on, e3] = createEngineOptions(Args{{"checkUpdates", true}});
  ASSERT_FALSE(e3);
  ASSERT_EQ(on->Options->size(), 2u);
  EXPECT_EQ(on->Options->at("checkupdates"), json::Value(true));
  EXPECT_EQ(on->Options->at("update"), json::Value(true));

  auto [bad, e4] = createEngineOptions(Args{{"checkUpdates", "yes"}});
  EXPECT_EQ(e4.Message(), "checkUpdates parameter of wrong type: yes (expected bool)");
}

}  // namespace
}  // namespace kelt::kelt_core::commands
