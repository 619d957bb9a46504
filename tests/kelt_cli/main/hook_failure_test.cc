// A hook that fails is told the same way on every road that runs it: the package, the hook,
// how it ended, the last 10 lines of its standard error and where the whole capture is. A
// hook that exits 0 succeeds, however long its lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/json.h"
#include "kelt_runner.h"
#include "support/package_site.h"
#include "support/test_env.h"

namespace kelt::testing {
namespace {

// Fifteen numbered lines on standard error, then the end its first argument names.
constexpr const char* kFailing =
    "#!/bin/sh\necho starting\ni=1\nwhile [ $i -le 15 ]; do echo \"problem $i\" >&2; "
    "i=$((i+1)); done\ncase \"$1\" in\n  killed) kill -9 $$ ;;\n  *) exit 3 ;;\nesac\n";

class KeltHookFailure : public ::testing::Test {
 protected:
  void SetUp() override { site_.Configure(TestHome()); }
  // A tool whose hooks run `script` with `arg`.
  std::string HookedTool(const std::string& id, const std::string& version,
                         const std::string& script, const std::string& arg = "") {
    const std::string run = arg.empty() ? "$(sh)" : "$(sh) " + arg;
    const std::string descriptor =
        R"({"id":")" + id +
        R"(","path":["bin"],"executable":{"sh:linux.x86_64":{"exe":"hook.sh"}},)"
        R"("function":{"postinstall":{"cmd":")" +
        run + R"("},"preuninstall":{"cmd":")" + run + R"("}}})";
    return ArchiveEntry(
        id, version,
        site_.Archive(id + "-" + version + ".zip",
                      {{id + "/bin/hook.sh", script, 0755}, {id + "/apack.json", descriptor}}));
  }
  static std::string LogNote() {
    return "the whole capture is in " + TestHome() + "/.varnel/logs/kelt/kelt.log";
  }
  static std::string Story(const std::string& end) {
    std::string text = end + "\nthe end of its standard error:\n";
    for (int i = 6; i <= 15; i++) text += "problem " + std::to_string(i) + "\n";
    return text + LogNote();
  }
  KeltResult Run(const std::vector<std::string>& args) { return RunKelt(args, ci_); }

  const KeltOptions ci_{.cwd = "", .env = {{"KELT_CI", "true"}}};
  PackageSite site_;
};

TEST_F(KeltHookFailure, EveryRoadTellsTheSameStory) {
  site_.Publish(
      {HookedTool("hooky", "1.0.0", kFailing), HookedTool("killed", "1.0.0", kFailing, "killed")});
  // Installed, recorded, and told of its hook.
  KeltResult r = Run({"install", "hooky/1.0.0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("postinstall hook failed for hooky: " + Story("exit status 3")),
            std::string::npos)
      << r.err;
  r = Run({"install", "killed/1.0.0"});
  EXPECT_NE(r.err.find("postinstall hook failed for killed: " + Story("signal: killed")),
            std::string::npos)
      << r.err;

  struct Case {
    std::vector<std::string> args;
    std::string story;
  } cases[] = {
      {{"postinstall", "hooky"}, "postinstall hook failed for hooky/1.0.0: "},
      {{"preuninstall", "hooky/1.0.0"}, "preuninstall hook failed for hooky/1.0.0: "},
      {{"postinstall", "killed"}, "postinstall hook failed for killed/1.0.0: "},
      {{"apack", "run", "hooky", "-f", "postinstall"},
       "function postinstall of package hooky/1.0.0 failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    r = Run(c.args);
    EXPECT_EQ(r.status, 1);
    const std::string end = c.args[1].starts_with("killed") ? "signal: killed" : "exit status 3";
    EXPECT_EQ(r.err, "\nError:\n" + c.story + Story(end) + "\n");
    // The same in the one JSON error line, with blanks for its line breaks.
    std::vector<std::string> jsonArgs{"--json"};
    jsonArgs.insert(jsonArgs.end(), c.args.begin(), c.args.end());
    r = Run(jsonArgs);
    json::Value doc;
    ASSERT_FALSE(json::Parse(r.err, doc)) << r.err;
    std::string flat = c.story + Story(end);
    std::replace(flat.begin(), flat.end(), '\n', ' ');
    EXPECT_EQ(doc["error"].get<std::string>(), flat);
  }

  // An update runs the new version's postinstall and the old one's preuninstall.
  site_.Publish({HookedTool("hooky", "1.0.0", kFailing), HookedTool("hooky", "2.0.0", kFailing),
                 HookedTool("killed", "1.0.0", kFailing, "killed")});
  r = Run({"update", "hooky"});
  EXPECT_NE(r.err.find("postinstall hook failed for hooky: " + Story("exit status 3")),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("preuninstall hook failed for hooky: " + Story("exit status 3")),
            std::string::npos)
      << r.err;

  r = Run({"uninstall", "--force", "hooky"});
  EXPECT_NE(r.err.find("preuninstall hook failed for hooky: " + Story("exit status 3")),
            std::string::npos)
      << r.err;
  // The log has all of it.
  const std::string log = ReadTestFile(TestHome() + "/.varnel/logs/kelt/kelt.log");
  EXPECT_NE(log.find("problem 1\n"), std::string::npos);
}

// A hook's output is kept bounded, so a line longer than any buffer ends nothing: the hook's
// status alone decides, on every road.
TEST_F(KeltHookFailure, ALongLineFailsNoHookThatSucceeds) {
  const std::string longLine =
      "#!/bin/sh\nhead -c 17000000 /dev/zero | tr '\\0' x\necho\nhead -c 17000000 /dev/zero | "
      "tr '\\0' y >&2\necho 'done' >&2\n";
  site_.Publish({HookedTool("wide", "1.0.0", longLine)});
  for (const std::vector<std::string>& args : {std::vector<std::string>{"install", "wide/1.0.0"},
                                               {"postinstall", "wide"},
                                               {"apack", "run", "wide", "-f", "postinstall"},
                                               {"uninstall", "--force", "wide"}}) {
    SCOPED_TRACE(args[0]);
    KeltResult r = Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("longer than"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace kelt::testing
