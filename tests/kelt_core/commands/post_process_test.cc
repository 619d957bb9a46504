/*
 * Checks how freshly installed packages are merged into the recorded list, and what
 * post-processing does after an install: saving the list, refreshing the registries and running
 * postinstall hooks. The fixture puts recording lambdas in place of the Core's syncTools and
 * syncSDKs steps, so a test can see whether each ran and with what, while the database and the
 * hooks work on real files in the test home. Failures do not come back as a return value: they are
 * gathered as lines in the errs string, which the tests compare.
 */
#include "kelt_core/commands/internal/post_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "effects_fixture.h"
#include "kelt_core/commands/internal/registries.h"

namespace kelt::kelt_core::commands {
namespace {

namespace fsys = std::filesystem;
using metadata::LocalPackage;
using metadata::ToolsPackagesMap;
using testing::EffectsTest;

LocalPackage Rec(std::string id, std::string v, bool overwrite = false, std::string path = "") {
  LocalPackage p;
  p.Id = std::move(id);
  p.Version = std::move(v);
  p.Overwrite = overwrite;
  p.Path = std::move(path);
  return p;
}

TEST(MergeInstalled, ReplacesByOverwriteFlagOrIdAndVersion) {
  std::vector<LocalPackage> locals{Rec("p", "1.0.0", true), Rec("p", "2.0.0"), Rec("q", "1.0.0")};
  // The path is added only when set, so the second case can tell the new p/2.0.0 from the old one
  // of the same id and version.
  auto ids = [](const std::vector<LocalPackage>& l) {
    std::vector<std::string> out;
    for (const auto& p : l) out.push_back(p.IdVersion() + (p.Path.empty() ? "" : ":" + p.Path));
    return out;
  };
  struct Case {
    std::vector<LocalPackage> installed;
    std::vector<std::string> want;
  } cases[] = {
      {{Rec("p", "3.0.0", true)}, {"p/3.0.0", "p/2.0.0", "q/1.0.0"}},
      {{Rec("p", "2.0.0", false, "/new")}, {"p/1.0.0", "p/2.0.0:/new", "q/1.0.0"}},
      {{Rec("p", "4.0.0"), Rec("r", "1.0.0", true)},
       {"p/1.0.0", "p/2.0.0", "q/1.0.0", "p/4.0.0", "r/1.0.0"}},
  };
  for (const Case& c : cases) {
    auto [merged, sdk] = mergeInstalledLocalPackages(locals, c.installed);
    EXPECT_EQ(ids(merged), c.want);
    EXPECT_FALSE(sdk);
  }
  // The second result tells whether an installed package is of type sdk; the cases above have
  // none.
  LocalPackage s = Rec("s", "1");
  s.PackageType = "sdk";
  EXPECT_TRUE(mergeInstalledLocalPackages(locals, {s}).second);
}

class PostProcessTest : public EffectsTest {
 protected:
  void SetUp() override {
    EffectsTest::SetUp();
    marker_ = kelt::testing::TestHome() + "/marker";
    core_->steps.syncTools = [this](const std::vector<LocalPackage>& added,
                                    const std::vector<LocalPackage>& removed) {
      ++toolsCalls_;
      EXPECT_TRUE(removed.empty());
      ToolsPackagesMap m;
      for (const auto& p : added) m[p.Id].push_back({p.Id, p.Version, p.Path, "tools"});
      return std::make_pair(std::make_shared<const ToolsPackagesMap>(std::move(m)), toolsErr_);
    };
    // sdkRoot_ stays empty until this step is called, which is how a test sees that no SDK job
    // ran.
    core_->steps.syncSDKs = [this](const std::optional<std::vector<LocalPackage>>& pkgs,
                                   const std::string& root) {
      sdkRoot_ = root;
      sdkPkgs_ = pkgs ? pkgs->size() : 0;
      return std::make_pair(std::vector<metadata::ZeSDK>{}, Error());
    };
  }
  std::string marker_, sdkRoot_;
  size_t sdkPkgs_ = 0;
  // Atomic, so the count stays right even if the step is called from a thread other than the
  // test's.
  std::atomic<int> toolsCalls_{0};
  // Read when the step runs, not when it is set up, so a test can assign it after SetUp.
  Error toolsErr_;
};

// q comes first and its hook fails; p comes second and its hook leaves the marker, so the marker
// proves that one failure does not end the loop.
TEST_F(PostProcessTest, SavesRefreshesAndRunsEveryHook) {
  LocalPackage old = Installed("o", "1.0.0");
  ASSERT_FALSE(core_->util->SaveLocals({old}));
  LocalPackage q = Installed("q", "1.0.0", R"("postinstall":{"cmd":"$(sh) fail"})");
  q.PackageType = "sdk";
  LocalPackage p =
      Installed("p", "1.0.0", R"("postinstall":{"cmd":"$(sh) ok )" + marker_ + R"("})");
  std::vector<LocalPackage> installed{q, p};
  std::string errs;
  doPostProcessing(*core_, installed, {old}, errs);
  EXPECT_EQ(errs,
            "postinstall hook failed for q: "
            "exit status 3\nthe end of its standard error:\nbad thing\n" +
                LogNote() + "\n");
  EXPECT_TRUE(fsys::exists(marker_));  // the hook after the failing one still ran
  auto [locals, err] = core_->util->ReadLocals();
  EXPECT_EQ(locals.size(), 3u);
  EXPECT_EQ(toolsCalls_, 1);
  EXPECT_EQ(sdkRoot_, "zendrel-sdk");
  // The SDK step gets the whole merged list, o, q and p, not just the two packages installed now.
  EXPECT_EQ(sdkPkgs_, 3u);
  EXPECT_TRUE(fsys::exists(KeltDir() + "/apack_registry.json"));
}

TEST_F(PostProcessTest, JobFailuresAreLinesAndNoSdkJobWithoutAnSdk) {
  toolsErr_ = Error::New("tools registry is broken");
  std::vector<LocalPackage> installed{Installed("p", "1.0.0")};
  std::string errs;
  doPostProcessing(*core_, installed, {}, errs);
  EXPECT_EQ(errs, "tools registry is broken\n");
  EXPECT_EQ(sdkRoot_, "");

  // Nothing installed: nothing happens.
  std::vector<LocalPackage> none;
  // errs still holds the line of the first run, so the unchanged call count is what shows that an
  // empty list starts no job.
  doPostProcessing(*core_, none, {}, errs);
  EXPECT_EQ(toolsCalls_, 1);
}

TEST_F(PostProcessTest, UnreadableDatabaseStopsBeforeJobsAndHooks) {
  kelt::testing::WriteTestFile(KeltDir() + "/local.json", "[{");
  std::vector<LocalPackage> installed{
      Installed("p", "1.0.0", R"("postinstall":{"cmd":"$(sh) ok )" + marker_ + R"("})")};
  Register(installed);
  std::string errs;
  doPostProcessing(*core_, installed, {}, errs);
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
  // parser's own wording open.
  EXPECT_EQ(errs.rfind("failed to read local packages before post-processing: JSON file ", 0), 0u)
      << errs;
  EXPECT_EQ(errs.back(), '\n');
  EXPECT_EQ(toolsCalls_, 0);
  EXPECT_FALSE(fsys::exists(marker_));
  // The broken file must keep its bytes: saving a merged list over it would lose whatever could
  // still be recovered by hand.
  EXPECT_EQ(kelt::testing::ReadTestFile(KeltDir() + "/local.json"), "[{");
}

}  // namespace
}  // namespace kelt::kelt_core::commands
