/*
 * Checks path cleaning, joining, splitting and containment against a table of input and expected
 * strings, then puts single questions to IsWithin.
 */
#include "base/path.h"

#include <gtest/gtest.h>

namespace kelt::path {

TEST(Path, CleanJoinAndContainment) {
  struct Case {
    std::string got, want;
  };
  Case cases[] = {
      {Clean(""), "."},           {Clean("a//b/./c/"), "a/b/c"}, {Clean("/../a"), "/a"},
      {Clean("a/../../b"), "../b"}, {Clean("/"), "/"},           {Join("a", "/b"), "a/b"},
      {Join("/r", "x/../../y"), "/y"}, {Join("", ""), ""},       {Join("a", "", "b/"), "a/b"},
      {Dir("/a/b"), "/a"},        {Dir("b"), "."},               {Base("/a/b/"), "b"},
      {Ext("x/a.tar.gz"), ".gz"},
      // Names that only look like "." or "..", and paths already clean, come back as they are.
      {Clean("/a/..b/.c/b."), "/a/..b/.c/b."}, {Clean("a/b"), "a/b"}, {Clean("."), "."},
      {Clean("./a"), "a"},        {Clean("a/.."), "."},          {Clean("/a/b/."), "/a/b"},
      {Clean("//a"), "/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_TRUE(IsWithin("/r", "/r/a/../b"));
  EXPECT_TRUE(IsWithin("/r", "/r"));
  // The candidate resolves to /rx, outside /r, although its raw text begins with "/r/"; comparing
  // uncleaned strings would accept it.
  EXPECT_FALSE(IsWithin("/r", "/r/../rx"));
  EXPECT_FALSE(IsWithin("/r", "/rx"));
  // The root already ends in a slash, so adding another before comparing prefixes would miss this
  // child.
  EXPECT_TRUE(IsWithin("/", "/anything"));
}

}  // namespace kelt::path
