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
  // Not a terminal: a live line too is a line of its own, without a carriage return.
  ::testing::internal::CaptureStdout();
  DoPrint("a");
  DoPrint("b\r");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "a\nb\n");
}

}  // namespace kelt::vask::v_api
