// The refresh token of an in-memory session stays in the program: no hook or apack function
// that a run with $KELT_SECURE_TOKEN starts finds it in its environment.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelt_runner.h"
#include "portal_fixture.h"
#include "support/package_site.h"
#include "support/test_env.h"

namespace kelt::testing {
namespace {

class KeltChildEnv : public PortalTest {};

TEST_F(KeltChildEnv, NoChildSeesTheRefreshToken) {
  PackageSite site;
  site.Configure(TestHome(), PortalSettings());
  // Each function writes its whole environment to $HOME/env.<its argument>.
  const std::string descriptor =
      R"({"id":"envtool","path":["bin"],"executable":{"sh:linux.x86_64":{"exe":"env.sh"}},)"
      R"("function":{"postinstall":{"cmd":"$(sh) hook"},"dump":{"cmd":"$(sh) function"}}})";
  site.Publish({ArchiveEntry(
      "envtool", "1.0.0",
      site.Archive("envtool-1.0.0.zip",
                   {{"envtool/bin/env.sh", "#!/bin/sh\nenv > \"$HOME/env.$1\"\n", 0755},
                    {"envtool/apack.json", descriptor}}))});
  const struct {
    std::string name;
    std::vector<std::string> args;
    std::string file;
  } cases[] = {
      {"postinstall hook of an install", {"install", "envtool"}, "env.hook"},
      {"apack function", {"apack", "run", "envtool", "-f", "dump"}, "env.function"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t refreshes = Bodies().size();
    KeltResult r =
        Run(c.args, Env({{"KELT_SECURE_TOKEN", "REFRESH-ENV-SECRET"}, {"KELT_CI", "true"}}));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_GT(Bodies().size(), refreshes) << "the run made no session of the token";
    const std::string env = ReadTestFile(TestHome() + "/" + c.file);
    EXPECT_NE(env.find("HOME=" + TestHome()), std::string::npos) << env;  // the rest is handed on
    EXPECT_EQ(env.find("KELT_SECURE_TOKEN"), std::string::npos) << env;
    EXPECT_EQ(env.find("REFRESH-ENV-SECRET"), std::string::npos) << env;
  }
}

}  // namespace
}  // namespace kelt::testing
