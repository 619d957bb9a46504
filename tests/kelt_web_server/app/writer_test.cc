// The list replies written straight to text are the codec's bytes, and a diagnostic line
// made of a huge answer is cut with the count of what was left out.
#include "kelt_web_server/presenter/writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "kelt_core/metadata/shared_records.h"
#include "kelt_web_server/http/stdlog.h"
#include "kelt_web_server/presenter/presenter.h"
#include "support/test_env.h"

namespace kelt::kelt_web_server::presenter {
namespace {

namespace md = kelt::kelt_core::metadata;

TEST(ListWriter, WritesTheCodecsBytes) {
  Pkg plain;
  plain.Id = "a";
  Pkg full;
  full.Id = "b/\"quoted\"\\";
  full.Version = "1.0.0";
  full.Label = "<tag> & \u2028 line\nbreak\ttab \x01 caf\xc3\xa9";
  full.Description = "bad utf8 \xff\xfe end";
  full.KeltPropertyMap = {{"z", "last"}, {"a&b", "<first>"}, {"", ""}};
  full.Installations = {"x", ""};
  full.Dependencies = {plain, plain};
  full.Dependencies[1].Virtual = true;
  full.Dependencies[1].RestrictedType = "portal";
  full.Installed = full.Hidden = true;
  full.ContactUrl = "https://example.test/?a=1&b=2";
  const std::vector<std::vector<Pkg>> lists = {{plain}, {full, plain, full}};
  for (const auto& list : lists) EXPECT_EQ(ListJSON(list), json::Marshal(list));
  EXPECT_EQ(ListJSON(std::vector<Pkg>{}), "[]");

  ZeSDK sdk{"sdk", "S", "d", {full}};
  EXPECT_EQ(ListJSON(std::vector<ZeSDK>{sdk}), json::Marshal(std::vector<ZeSDK>{sdk}));

  md::UpdatePkg u;
  u.UpdatedPkg = std::make_shared<md::LocalPackage>();
  u.UpdatedPkg->Id = "c";
  u.UpdatedPkg->Version = "2.0.0";
  md::RunningPackage r;
  r.Id = "d";
  r.Processes = {{42, "prog"}};
  EXPECT_EQ(ListJSON(std::vector<md::UpdatePkg>{u, {}}),
            json::Marshal(std::vector<md::UpdatePkg>{u, {}}));
  EXPECT_EQ(ListJSON(std::vector<md::RunningPackage>{r}),
            json::Marshal(std::vector<md::RunningPackage>{r}));

  EXPECT_EQ(
      ListSuccessResponse({plain}).Json(),
      R"({"data":)" + json::Marshal(std::vector<Pkg>{plain}) + R"(,"error":null,"status":true})");
  EXPECT_EQ(ListSuccessResponse({}).Json(), R"({"data":[],"error":null,"status":true})");

  // The package list's reply written in parts gives the envelope's bytes, however many parts
  // the list falls into.
  std::vector<Pkg> many;
  for (int i = 0; i < 3 * static_cast<int>(kListParts) + 5; ++i)
    many.push_back(i % 3 ? plain : full);
  for (const auto& list :
       {std::vector<Pkg>{}, std::vector<Pkg>{full}, std::vector<Pkg>{plain, full},
        std::vector<Pkg>(many.begin(), many.begin() + kListParts - 1), many})
    EXPECT_EQ(ListSuccessJson(list), ListSuccessResponse(list).Json()) << list.size();
}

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

TEST(ListWriter, LongLogLinesAreCutWithTheirLength) {
  const std::string answer(3 << 20, 'x');
  std::string line = LoggedLine([&] { http::StdLog("list result", answer); });
  const size_t total = std::string("list result ").size() + answer.size();
  EXPECT_NE(line.find(" ... [" + std::to_string(total - http::kMaxLogLine) + " more bytes]\n"),
            std::string::npos)
      << line.substr(line.size() - 40);
  EXPECT_LT(line.size(), http::kMaxLogLine + 100);
  // Short lines are whole, values other than text in their %v form.
  line = LoggedLine([] { http::StdLog("count", 3, std::string("end")); });
  EXPECT_EQ(line.substr(20), "count 3 end\n");
}

}  // namespace
}  // namespace kelt::kelt_web_server::presenter
