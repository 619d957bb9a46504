#include "vask/v_api/state.h"

#include <gtest/gtest.h>

namespace kelt::vask::v_api {

TEST(State, DoPrintGoesToTheConsumerUnchanged) {
  std::vector<std::string> got;
  SetLineConsumer([&](const std::string& s) { got.push_back(s); });
  DoPrint("12%\r");
  DoPrint("done\n");
  SetLineConsumer(nullptr);
  EXPECT_EQ(got, (std::vector<std::string>{"12%\r", "done\n"}));
  // Not a terminal: texts go out as they are, a live line with its carriage return.
  ::testing::internal::CaptureStdout();
  DoPrint("a");
  DoPrint("b\r");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "a\nb\r");
}

}  // namespace kelt::vask::v_api
