// A diagnostic line made of a huge answer is cut with the count of what was left out.
#include "kelt_web_server/http/stdlog.h"

#include <gtest/gtest.h>

#include "support/stderr_capture.h"

namespace kelt::kelt_web_server::http {
namespace {

TEST(DiagnosticLog, LongLinesAreCutWithTheirLength) {
  const std::string answer(3 << 20, 'x');
  std::string line = kelt::testing::CapturedStderr([&] { StdLog("list result", answer); });
  const size_t total = std::string("list result ").size() + answer.size();
  EXPECT_NE(line.find(" ... [" + std::to_string(total - kMaxLogLine) + " more bytes]\n"),
            std::string::npos)
      << line.substr(line.size() - 40);
  EXPECT_LT(line.size(), kMaxLogLine + 100);
  // Short lines are whole, values other than text in their %v form.
  line = kelt::testing::CapturedStderr([] { StdLog("count", 3, std::string("end")); });
  EXPECT_EQ(line.substr(20), "count 3 end\n");
}

}  // namespace
}  // namespace kelt::kelt_web_server::http
