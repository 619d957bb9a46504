/*
 * Checks the ways Update ends early, before it installs or removes a package. The order of its
 * checks shows in the results: arguments first, then the wait for the lock, then the search for
 * running programs, and only then whether anything was asked for. One test holds the lock from a
 * second Core, the other runs a real process out of a package folder.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "core_fixture.h"
#include "installed_fixture.h"
#include "kelt_core/commands/internal/running.h"

namespace kelt::kelt_core::commands {
namespace {

using testing::Installed;

class UpdateTest : public testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    running::printStderrFn = [](std::string_view) {};
  }
};

TEST_F(UpdateTest, ArgumentsAreCheckedBeforeTheLock) {
  // Another Core holds the lock: a refusal must not wait for it.
  auto other = NewCore();
  auto [release, lerr] = other->lockCore();
  ASSERT_FALSE(lerr);
  // Cancels instead of sleeping, so whatever reaches the lock ends with "cancelled". A malformed
  // call that got this far would return that text and not its own message.
  lockCoreSleepFn = [this](std::chrono::milliseconds) { EXPECT_FALSE(core_->Cancel()); };
  const struct {
    Args args;
    std::string error;
  } cases[] = {
      {{{"ids", ArgValue::StringList{"a"}}, {"path", "/x"}},
       "wrong arguments: both id(s) and path cannot be used together"},
      {{{"list", "yes"}}, "list parameter of wrong type: yes (expected bool)"},
      {{{"ids", "a"}}, "ids parameter of wrong type: a (expected []string)"},
      {{{"path", true}}, "path parameter of wrong type: true (expected string)"},
      // Past the checks, the wait for the lock ends with the cancel.
      {{{"ids", ArgValue::StringList{"a"}}}, "cancelled"},
  };
  for (const auto& c : cases) {
    auto [pkgs, err] = core_->Update(c.args);
    EXPECT_EQ(err.Message(), c.error) << ArgsString(c.args);
    EXPECT_TRUE(pkgs.empty());
  }
  // Real sleeping is restored so that later waits for the lock are not cancelled.
  lockCoreSleepFn = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  release();
}

TEST_F(UpdateTest, RunningProgramsRefuseAndNothingAskedIsNothingDone) {
  LocalPackage a = Installed(KeltDir() + "/installs", "a", "1.0.0", "archive");
  ASSERT_FALSE(core_->util->SaveLocals({a}));
  std::filesystem::copy_file("/bin/sleep", a.Path + "/bin/pkgsleep");
  proc::Cmd child(a.Path + "/bin/pkgsleep", {"300"});
  ASSERT_FALSE(child.Start());
  // Stands in for the lookup step and answers with the one package as JSON.
  core_->steps.locate = [a](const Args&) {
    return std::pair<std::string, Error>{json::Marshal(std::vector<LocalPackage>{a}), Error()};
  };
  // Waits for the name as well as for a hit, since the message expected below quotes it.
  for (int i = 0; i < 500; ++i) {
    auto [rp, rerr] = core_->Running({});
    if (!rp.empty() && rp[0].Processes[0].Name == "pkgsleep") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto [pkgs, err] = core_->Update({{"ids", ArgValue::StringList{"a"}}});
  EXPECT_EQ(err.Message(),
            "cannot update package(s) as they are currently in use:\n"
            "  a/1.0.0\n    pkgsleep (PID " +
                std::to_string(child.Pid()) + ")");
  // No ids, path, all or list: an empty answer, after the running check.
  auto [none, nerr] = core_->Update({{"skipRunningCheck", true}});
  EXPECT_FALSE(nerr);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(core_->Update({}).second);  // the check still refuses
}

}  // namespace
}  // namespace kelt::kelt_core::commands
