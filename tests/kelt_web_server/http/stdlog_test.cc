// A diagnostic line made of a huge answer is cut with the count of what was left out.
#include "kelt_web_server/http/stdlog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "support/test_env.h"

namespace kelt::kelt_web_server::http {
namespace {

// Captures what the diagnostic log writes to standard error.
std::string LoggedLine(const std::function<void()>& log) {
  std::string path = kelt::testing::MakeTempDir("log") + "/err";
  int saved = dup(STDERR_FILENO);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, STDERR_FILENO);
  log();
  dup2(saved, STDERR_FILENO);
  close(fd);
  close(saved);
  return kelt::testing::ReadTestFile(path);
}

TEST(DiagnosticLog, LongLinesAreCutWithTheirLength) {
  const std::string answer(3 << 20, 'x');
  std::string line = LoggedLine([&] { StdLog("list result", answer); });
  const size_t total = std::string("list result ").size() + answer.size();
  EXPECT_NE(line.find(" ... [" + std::to_string(total - kMaxLogLine) + " more bytes]\n"),
            std::string::npos)
      << line.substr(line.size() - 40);
  EXPECT_LT(line.size(), kMaxLogLine + 100);
  // Short lines are whole, values other than text in their %v form.
  line = LoggedLine([] { StdLog("count", 3, std::string("end")); });
  EXPECT_EQ(line.substr(20), "count 3 end\n");
}

}  // namespace
}  // namespace kelt::kelt_web_server::http
