/*
 * Runs postinstall hooks and launch items as real child processes of packages written under the
 * test home, then checks answers, log, reports and the traces the commands leave. HooksTest
 * prepares a hook that leaves a marker file; its tests reach hooks through a package reference or
 * by handing executeHooks a list. A package must be saved in the local database, registered, or
 * both, depending on the road under test, and several cases make the two disagree on purpose.
 * LaunchTest adds launch items and swaps the global syncToolsFunc for the length of each test, so
 * its TearDown has to put the original back.
 */
#include "kelt_core/commands/internal/hooks.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "effects_fixture.h"
#include "kelt_core/commands/internal/locate.h"

namespace kelt::kelt_core::commands {
namespace {

namespace fsys = std::filesystem;
using metadata::LocalPackage;
using testing::EffectsTest;

class HooksTest : public EffectsTest {
 protected:
  void SetUp() override {
    EffectsTest::SetUp();
    marker_ = kelt::testing::TestHome() + "/marker";
    // A bare JSON member without outer braces, to be placed inside a descriptor. With a test home
    // of /h it reads "postinstall":{"cmd":"$(sh) ok /h/marker"}.
    ok_ = R"("postinstall":{"cmd":"$(sh) ok )" + marker_ + R"("})";
  }
  std::string marker_, ok_;
};

TEST_F(HooksTest, RunPostInstallOnRequest) {
  LocalPackage p1 = Installed("p", "1.0.0", ok_), p2 = Installed("p", "2.0.0", ok_);
  LocalPackage q = Installed("q", "1.0.0", R"("postinstall":{"cmd":"$(sh) fail"})");
  LocalPackage s = Installed("s", "1.0.0", R"("other":{"cmd":"$(sh) ok x"})");
  LocalPackage r = Installed("r", "1.0.0", ok_);
  // r goes into the saved database below but is left out of Register. Its descriptor has a working
  // hook, yet the reference r/1.0.0 must be answered as not found.
  r.InstallerType = "conan";
  // Same id and version registered from a folder outside the package: never run.
  LocalPackage x = Installed("x", "1.0.0");
  LocalPackage elsewhere = x;
  elsewhere.Path = kelt::testing::TestHome() + "/elsewhere";
  WriteDescriptor(elsewhere.Path, "x", ok_);
  ASSERT_FALSE(core_->util->SaveLocals({p2, p1, q, s, r, x}));
  // The database says x lives in its own folder, the registration says elsewhere. The hook exists
  // only in the second, so asking for x must report a missing hook and not run the foreign one.
  Register({p1, p2, q, s, elsewhere});

  struct Case {
    Args args;
    // One of the two is empty in each case, and both are compared, so a failure must come with an
    // empty result and a success with an empty error.
    std::string result, err;
  } cases[] = {
      {{{"ref", "p"}}, "postinstall hook completed successfully for package p/2.0.0", ""},
      {{{"ref", "p/1.0.0"}}, "postinstall hook completed successfully for package p/1.0.0", ""},
      // The end of the hook's standard error and where the rest is, as on every road.
      {{{"ref", "q"}},
       "",
       "postinstall hook failed for q/1.0.0: "
       "exit status 3\nthe end of its standard error:\nbad thing\n" +
           LogNote()},
      {{{"ref", "s/1.0.0"}},
       "",
       "package s/1.0.0 does not have a postinstall function in its "
       "apack.json"},
      {{{"ref", "x"}},
       "",
       "package x/1.0.0 does not have a postinstall function in its "
       "apack.json"},
      {{{"ref", "r/1.0.0"}}, "", "package r version 1.0.0 not found in installed packages"},
      {{{"ref", "none"}}, "", "package none not found in installed packages"},
      {{{"ref", "a/b/c"}}, "", "invalid package reference: wrong string to make ref: a/b/c"},
      {{{"ref", 5}}, "", "package reference (ref) is required"},
      {{}, "", "package reference (ref) is required"},
  };
  for (const Case& c : cases) {
    auto [out, err] = core_->RunPostInstall(c.args);
    EXPECT_EQ(out, c.result);
    EXPECT_EQ(err.Message(), c.err);
  }
  // Either of the two successful p cases creates the marker, so this shows that a command really
  // ran, not which version did.
  EXPECT_TRUE(fsys::exists(marker_));
  std::string log = Logged();
  EXPECT_NE(log.find("postinstall stdout: hook ran"), std::string::npos);
  EXPECT_NE(log.find("postinstall stderr: bad thing"), std::string::npos);
  EXPECT_NE(log.find("Warning: postinstall hook failed for package q/1.0.0: exit status 3"),
            std::string::npos);
  EXPECT_NE(Reports().find("postinstall hook completed for p/2.0.0\n"), std::string::npos);
}

// Three packages go in and two results come out. x has no hook in its own folder and yields
// neither a result nor a report line; q fails first and p still runs, with the results in the
// order of the input.
TEST_F(HooksTest, ExecuteHooksRunsEachAndGoesOnAfterAFailure) {
  LocalPackage q = Installed("q", "1.0.0", R"("postinstall":{"cmd":"$(sh) fail"})");
  LocalPackage p = Installed("p", "1.0.0", ok_);
  LocalPackage x = Installed("x", "1.0.0");
  LocalPackage elsewhere = x;
  elsewhere.Path = kelt::testing::TestHome() + "/elsewhere";
  WriteDescriptor(elsewhere.Path, "x", ok_);
  Register({q, p, elsewhere});
  std::vector<HookResult> results = executeHooks(*core_, {q, x, p}, "postinstall");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].PackageId, "q");
  EXPECT_FALSE(results[0].Success);
  // What a hook wrote before it failed is kept with its result.
  EXPECT_EQ(results[0].Result->Stdout, "partial\n");
  EXPECT_EQ(results[1].PackageId, "p");
  EXPECT_TRUE(results[1].Success);
  EXPECT_TRUE(fsys::exists(marker_));
  // Compares the whole text, so an extra line about x, or p starting before q's failure is
  // reported, would fail here.
  EXPECT_EQ(Reports(),
            "Running postinstall hook for q/1.0.0...\n"
            "Warning: postinstall hook failed for package q/1.0.0: exit status 3\n"
            "the end of its standard error:\nbad thing\n" +
                LogNote() +
                "\n"
                "Running postinstall hook for p/1.0.0...\n"
                "postinstall hook completed for p/1.0.0\n");
}

// Options are checked in their order before anything is read or started.
TEST_F(HooksTest, DownloadMetadataOptionTypes) {
  // The first case has two wrong options, and the answer names ref alone because it is checked
  // before json. In the last case a null engine counts as given with the wrong type, not as left
  // out, and is shown as <nil>.
  struct Case {
    Args args;
    std::string want;
  } cases[] = {
      {{{"ref", 7}, {"json", "x"}}, "ref parameter of wrong type: 7 (expected string)"},
      {{{"ref", "zlib/1.0"}, {"useUnc", "yes"}},
       "useUnc parameter of wrong type: yes (expected bool)"},
      {{{"ref", "zlib/1.0"}, {"fileName", ArgValue::StringList{"a"}}},
       "fileName parameter of wrong type: [a] (expected string)"},
      {{{"ref", "zlib/1.0"}, {"engine", ArgValue()}},
       "engine parameter of wrong type: <nil> (expected string)"},
  };
  for (const Case& c : cases) EXPECT_EQ(core_->DownloadMetadata(c.args).second.Message(), c.want);
}

class LaunchTest : public HooksTest {
 protected:
  void SetUp() override {
    HooksTest::SetUp();
    original_sync_ = syncToolsFunc;
    syncToolsFunc = [](Core&, const std::vector<LocalPackage>& added,
                       const std::vector<LocalPackage>&) {
      auto m = std::make_shared<metadata::ToolsPackagesMap>();
      // Groups by package id: versions 1.10.0 and 1.2.0 of "a" become two entries under the one
      // key "a", in the order given. The second list is ignored.
      for (const auto& p : added) (*m)[p.Id].push_back({p.Id, p.Version, p.Path, p.PackageType});
      return std::make_pair(std::shared_ptr<const metadata::ToolsPackagesMap>(m), Error());
    };
  }
  void TearDown() override {
    syncToolsFunc = original_sync_;
    HooksTest::TearDown();
  }
  decltype(syncToolsFunc) original_sync_;
  // Starts with a comma because it follows another member of the descriptor. For "ui-a" it gives
  // ,"ui":{"launchItem":{"id":"ui-a","label":"L ui-a","launchUiFunction":"start"}}, where "start"
  // names the command the package must define as well.
  static std::string Ui(const std::string& id) {
    return R"(,"ui":{"launchItem":{"id":")" + id + R"(","label":"L )" + id +
           R"(","launchUiFunction":"start"}})";
  }
};

TEST_F(LaunchTest, ListForms) {
  // Has to come before the packages are saved: with no launch items the list is a sentence and not
  // an empty table.
  auto [none, nerr] = core_->Launch({{"list", true}});
  EXPECT_EQ(none, "No launch items found in installed packages.");
  LocalPackage a = Installed("a", "1.0.0", R"("start":{"cmd":"$(sh) sleep"})", {}, Ui("ui-a"));
  LocalPackage b = Installed("b", "2.0.0", R"("start":{"cmd":"$(sh) sleep"})", {}, Ui("ui-b"));
  ASSERT_FALSE(core_->util->SaveLocals({a, b}));

  auto [text, err] = core_->Launch({{"list", true}});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(text,
            "launchId\tpackageId\tpackageVersion\tlabel\tpackagePath\nui-a\ta\t1.0.0\tL ui-a\t" +
                a.Path + "\nui-b\tb\t2.0.0\tL ui-b\t" + b.Path + "\n");
  // listMin leaves only the launch ids, joined by commas without a final newline, or as a JSON
  // array when json is set too.
  EXPECT_EQ(core_->Launch({{"list", true}, {"listMin", true}}).first, "ui-a,ui-b");
  EXPECT_EQ(core_->Launch({{"list", true}, {"listMin", true}, {"json", true}}).first,
            "[\n  \"ui-a\",\n  \"ui-b\"\n]");
  std::string js = core_->Launch({{"list", true}, {"json", true}}).first;
  // rfind with position 0 can match only at the start, so this is a "begins with" check.
  EXPECT_EQ(js.rfind("[\n  {\n    \"launchId\": \"ui-a\",\n    \"packageId\": \"a\",", 0), 0u)
      << js;

  // "list" that is not a boolean starts a launch instead; no launch id is an error.
  EXPECT_EQ(core_->Launch({{"list", "yes"}}).second.Message(), "Launch Id is not provided");
  EXPECT_EQ(core_->Launch({{"launchId", 5}}).second.Message(),
            "launchId parameter of wrong type: 5 (expected string)");
}

// Both versions offer the launch id "ui". 1.10.0 must win over 1.2.0, which a plain text
// comparison would get wrong since "1" sorts before "2". The older one's command fails, so picking
// it would not leave a running process.
TEST_F(LaunchTest, StartsTheNewestVersionsItemAndAnswersItsPid) {
  LocalPackage old = Installed("a", "1.2.0", R"("start":{"cmd":"$(sh) fail"})", {}, Ui("ui"));
  LocalPackage neu = Installed("a", "1.10.0", R"("start":{"cmd":"$(sh) sleep"})", {}, Ui("ui"));
  ASSERT_FALSE(core_->util->SaveLocals({neu, old}));
  auto [out, err] = core_->Launch({{"launchId", "ui"}, {"packageId", "a"}, {"json", true}});
  ASSERT_FALSE(err) << err.Message() << " " << out;
  ASSERT_EQ(out.rfind("{\"pid\": \"", 0), 0u) << out;
  // The prefix {"pid": " is 9 characters long, and stoi stops at the closing quote. The next check
  // rebuilds the whole answer from the number, so trailing text cannot slip through.
  pid_t pid = std::stoi(out.substr(9));
  EXPECT_EQ(out, "{\"pid\": \"" + std::to_string(pid) + "\"}");
  // Signal 0 delivers nothing and only tells whether the process exists.
  EXPECT_EQ(::kill(pid, 0), 0) << "the started item must be running";
  ::kill(pid, SIGKILL);
  // A killed process keeps its pid until it is reaped, so this waits up to 200 times 10 ms, about
  // 2 s, for it to go. Running out of time does not fail the test.
  for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace
}  // namespace kelt::kelt_core::commands
