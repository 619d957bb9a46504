// The bounded capture of a child's output stream.
#include "kelt_libs/apack/lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelt::kelt_libs::apack {
namespace {

// The limit of 10 bytes applies to each end, not to the sum: 15 bytes pass unchanged. In the
// 27-byte case three 3-byte lines fit each end and the middle 9 bytes are counted as left out.
TEST(CapturedText, KeepsBothEndsAndMarksWhatWent) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::string bounded;  // keep 10
  };
  const std::vector<Case> cases = {
      {"nothing", {}, ""},
      {"within the head", {"abc", "de"}, "abc\nde\n"},
      {"head and tail, nothing left out", {"aaaa", "bbbb", "cccc"}, "aaaa\nbbbb\ncccc\n"},
      {"whole lines at both ends",
       {"h1", "h2", "h3", "m1", "m2", "m3", "t1", "t2", "t3"},
       "h1\nh2\nh3\n… 9 bytes not kept …\nt1\nt2\nt3\n"},
      {"a line longer than an end keeps its end",
       {"0123456789abcdef"},
       "… 7 bytes not kept …\n789abcdef\n"},
      {"the tail starts at a line",
       {"head", "xxxxxxxxxxxxxxxxxxxx", "yyyy", "zz"},
       "head\n… 21 bytes not kept …\nyyyy\nzz\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same lines go through line-by-line capture and through Bounded on the finished text;
    // both must cut alike.
    CapturedText bounded(false, 10), whole(true, 10);
    std::string all;
    for (const auto& l : c.lines) {
      bounded.AppendLine(l);
      whole.AppendLine(l);
      all += l + "\n";
    }
    EXPECT_EQ(bounded.Text(), c.bounded);
    EXPECT_EQ(CapturedText::Bounded(all, 10), c.bounded);
    // A whole capture keeps everything; only its log form is bounded.
    EXPECT_EQ(whole.Text(), all);
    EXPECT_EQ(whole.LogText(), c.bounded);
    // Counts what was appended, line breaks included, even where the text was dropped.
    EXPECT_EQ(bounded.Seen(), all.size());
  }
}

TEST(CapturedText, SizesReadAsUsersWriteThem) {
  struct Case {
    uint64_t bytes;
    std::string text;
  };
  // The unit is chosen after rounding: 999949 gives 999.9 kB, but 999950 would round to 1000.0 kB
  // and so moves to 1.0 MB. The ull factor keeps the last product from overflowing int.
  for (const Case& c : std::vector<Case>{{0, "0 bytes"},
                                         {999, "999 bytes"},
                                         {1000, "1.0 kB"},
                                         {999949, "999.9 kB"},
                                         {999950, "1.0 MB"},
                                         {199475800, "199.5 MB"},
                                         {3 * 1000ull * 1000 * 1000, "3.0 GB"}}) {
    EXPECT_EQ(SizeText(c.bytes), c.text) << c.bytes;
  }
}

TEST(CapturedText, LastLinesKeepTheEndWithinBothBounds) {
  struct Case {
    std::string name, text;
    size_t lines, bytes;
    std::string last;
  };
  // With 8 bytes, "bbbb" and "cc" with their breaks fit exactly, and "aaaa" would make 13. A
  // shortened last line does not count the ellipsis or its break: 4 bytes give 6789. In the last
  // case, 3 bytes would begin inside a two-byte character, so just one whole character stays.
  const std::vector<Case> cases = {
      {"nothing", "", 3, 100, ""},
      {"fewer lines than asked", "a\nb\n", 3, 100, "a\nb\n"},
      {"the last lines", "a\nb\nc\nd\n", 2, 100, "c\nd\n"},
      {"no final line break", "a\nb\nc", 2, 100, "b\nc\n"},
      {"the byte bound stops at a whole line", "aaaa\nbbbb\ncc\n", 3, 8, "bbbb\ncc\n"},
      {"a last line longer than the bound keeps its end", "a\n0123456789\n", 2, 4, "…6789\n"},
      {"never inside a character", "x\xC3\xA9\xC3\xA9\n", 1, 3, "…\xC3\xA9\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LastLines(c.text, c.lines, c.bytes), c.last);
  }
}

}  // namespace
}  // namespace kelt::kelt_libs::apack
