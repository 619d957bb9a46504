/*
 * Checks that lenient version strings parse to a full canonical form or a fixed error message, and
 * that parsed versions compare in precedence order.
 */
#include "base/semver.h"

#include <gtest/gtest.h>

namespace kelt::semver {

TEST(Semver, ParseLenientForms) {
  struct Case {
    const char* in;
    const char* canonical;  // "" = error below
    const char* error;
  };
  Case cases[] = {
      {"1", "1.0.0", ""},
      {"v1.2", "1.2.0", ""},
      {"1.2.3-rc.1+b.7", "1.2.3-rc.1+b.7", ""},
      {"1.2.3-0", "1.2.3-0", ""},
      {"01.2.3", "1.2.3", ""},
      {"1.2.3.4", "", "Invalid Semantic Version"},
      {"", "", "Invalid Semantic Version"},
      {"1.2.3-", "", "Invalid Semantic Version"},
      {"1..2", "", "Invalid Semantic Version"},
      {"x1.2", "", "Invalid Semantic Version"},
      {"1.2.3-01", "", "Version segment starts with 0"},
      {"99999999999999999999.0.0", "",
       "Error parsing version segment: strconv.ParseUint: parsing \"99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    auto [v, err] = Parse(c.in);
    // An empty canonical string marks a row that must fail, so only its error text is compared.
    if (*c.canonical) {
      ASSERT_TRUE(err.ok()) << c.in << ": " << err.Message();
      EXPECT_EQ(v.String(), c.canonical);
    } else {
      EXPECT_EQ(err.Message(), c.error) << c.in;
    }
  }
}

TEST(Semver, Precedence) {
  // Numeric identifiers rank below alphabetic ones (alpha.1 before alpha.beta) and compare as
  // numbers, so beta.2 precedes beta.11, which text order would reverse.
  const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                           "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1",
                           "1.10.0", "2.0.0"};
  // Each neighbouring pair is compared in both directions; stopping at i + 1 keeps the second
  // index inside the array.
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = Parse(ordered[i]).first, b = Parse(ordered[i + 1]).first;
    EXPECT_EQ(Compare(a, b), -1) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_EQ(Compare(b, a), 1);
  }
  // Build metadata takes no part in precedence, and v1.0 is filled out to 1.0.0, so the two are
  // equal.
  EXPECT_EQ(Compare(Parse("1.0.0+a").first, Parse("v1.0+b").first), 0);
}

}  // namespace kelt::semver
