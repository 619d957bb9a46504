// A postinstall hook that prints far more than anyone reads: the run keeps both ends of the
// output, so its memory does not grow with it and the log keeps what came before.
#include <gtest/gtest.h>

#include <string>

#include "kelt_runner.h"
#include "support/package_site.h"
#include "support/test_env.h"

namespace kelt::testing {
namespace {

class KeltChattyHook : public ::testing::Test {
 protected:
  void SetUp() override { site_.Configure(TestHome()); }
  // A tool whose postinstall hook runs `script`.
  std::string HookedTool(const std::string& id, const std::string& script) {
    const std::string descriptor =
        R"({"id":")" + id +
        R"(","path":["bin"],"executable":{"sh:linux.x86_64":{"exe":"hook.sh"}},)"
        R"j("function":{"postinstall":{"cmd":"$(sh)"}}})j";
    return ArchiveEntry(
        id, "1.0.0",
        site_.Archive(id + "-1.0.0.zip", {{id + "/bin/hook.sh", "#!/bin/sh\n" + script, 0755},
                                          {id + "/apack.json", descriptor}}));
  }
  PackageSite site_;
};

TEST_F(KeltChattyHook, TwoHundredMegabytesCostNeitherMemoryNorTheLog) {
  // 2,000,000 lines of 100 bytes, 200 MB; the error stream says where it ends.
  const std::string loud =
      "yes "
      "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
      "xxxx | head -c 200000000\necho 'last words' >&2\n";
  site_.Publish({HookedTool("quiet", "echo quiet\n"), HookedTool("loud", loud)});
  KeltOptions o;
  o.env = {{"KELT_CI", "true"}};

  KeltResult quiet = RunKelt({"install", "quiet/1.0.0"}, o);
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  KeltResult r = RunKelt({"install", "loud/1.0.0"}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  // Held whole, the output costs several times its size; bounded, about nothing. The bound
  // is generous: the figure itself is bench/chatty-hook's.
  EXPECT_LT(r.peak_rss_kib, quiet.peak_rss_kib + 64 * 1024)
      << "quiet run " << quiet.peak_rss_kib << " KiB, loud run " << r.peak_rss_kib << " KiB";

  // The log still holds the start of this run, the ends of the output and the mark between.
  const std::string log = ReadTestFile(TestHome() + "/.varnel/logs/kelt/kelt.log");
  EXPECT_NE(log.find("args: [" KELT_BINARY " install loud/1.0.0]"), std::string::npos);
  EXPECT_NE(log.find("apack stdout:\nxxxxxxxxxx"), std::string::npos);
  EXPECT_NE(log.find("\n… 199.5 MB not kept …\n"), std::string::npos);
  EXPECT_NE(log.find("last words"), std::string::npos);
  EXPECT_LT(log.size(), 5u * 1000 * 1000);
}

}  // namespace
}  // namespace kelt::testing
