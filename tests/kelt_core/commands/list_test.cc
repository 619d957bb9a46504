/*
 * Tests how List deals with its options rather than what it lists. The first test passes missing,
 * surplus and wrongly typed options and compares the messages; the second passes settings for one
 * call and then looks in the configuration for anything left behind.
 */
#include <gtest/gtest.h>

#include <string>

#include "core_fixture.h"

namespace kelt::kelt_core::commands {
namespace {

class ListTest : public testing::CoreTest {};

TEST_F(ListTest, OptionErrorsAndDispatch) {
  // Each case breaks one rule only, so the message does not depend on which check comes first.
  const struct {
    Args args;
    std::string error;
  } cases[] = {
      {{{"deps", true}}, "id for dependencies list missed"},
      {{{"deps", true}, {"ids", ArgValue::StringList{"a", "b"}}},
       "it shall be only one id for dependencies list"},
      {{{"ids", "a"}}, "ids parameter of wrong type: a (expected []string)"},
      {{{"settings", "engines=p2"}},
       "settings parameter of wrong type: engines=p2 (expected map[string]string)"},
      {{{"json", 1}}, "json parameter of wrong type: 1 (expected bool)"},
      {{{"checkUpdates", "yes"}}, "checkUpdates parameter of wrong type: yes (expected bool)"},
  };
  for (const auto& c : cases) {
    // A failed call must return no text along with its error.
    auto [text, err] = core_->List(c.args);
    EXPECT_EQ(err.Message(), c.error) << ArgsString(c.args);
    EXPECT_EQ(text, "");
  }
  // A recipe file wins over deps: its two ids are never checked.
  auto [text, err] = core_->List(
      {{"fileName", "pkg.kelt"}, {"deps", true}, {"ids", ArgValue::StringList{"a", "b"}}});
  EXPECT_NE(err.Message(), "it shall be only one id for dependencies list");
}

TEST_F(ListTest, TemporarySettingsLeaveNoTrace) {
  auto* util = dynamic_cast<kelt_libs::util::Util*>(core_->util.get());
  ASSERT_NE(util, nullptr);
  auto [before, berr] = util->GetConfigVal("engines");
  ASSERT_FALSE(berr);
  // Two calls that fail on their options and one without any other option, so that the settings
  // are seen to go away on error paths too. The results of List itself do not matter here.
  for (const Args& a : {Args{{"deps", true}}, Args{{"checkUpdates", 3}}, Args{}}) {
    Args args = a;
    args["settings"] = ArgValue::StringMap{{"engines", "archive p2"}, {"newKey", "v"}};
    core_->List(args);
    EXPECT_EQ(util->GetConfigVal("engines").first, before) << ArgsString(a);
    // engines must have its old value again, whereas newKey must be gone altogether, not merely
    // empty.
    auto [val, configured, cerr] = util->GetConfiguredVal("newKey");
    EXPECT_FALSE(configured) << ArgsString(a);
    EXPECT_EQ(util->GetSettings().count("newKey"), 0u);
  }
}

}  // namespace
}  // namespace kelt::kelt_core::commands
