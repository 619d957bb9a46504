/*
 * Runs the uninstall command against fake engines that delete package folders, and checks what was
 * asked of each engine, what stays in the local database and what the user is told. Tests build
 * records with Add, link sub-packages by editing locals_, and must call Save before the command
 * can see them. The steps for tools, SDKs and locating are replaced by lambdas on core_, which
 * record their arguments or answer from the database. Some hooks are globals rather than members,
 * so a test body that changes one puts it back.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/path.h"
#include "base/process.h"
#include "core_fixture.h"
#include "installed_fixture.h"
#include "kelt_core/commands/internal/core.h"
#include "kelt_core/commands/internal/running.h"

namespace kelt::kelt_core::commands {
namespace {

using testing::FakeEngine;
using testing::FakeEngineManager;
using testing::Ids;
using testing::Installed;
using testing::Removals;
using testing::RemovesFolders;

class UninstallTest : public testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    root_ = path::Join(KeltDir(), "installs");
    manager_ = std::make_shared<FakeEngineManager>();
    conan_ = manager_->Add("conan");
    git_ = manager_->Add("git");
    RemovesFolders(*conan_);
    RemovesFolders(*git_);
    // Remake comes before the steps are replaced, as they are set on the core it leaves in core_.
    Remake([this](CoreParts& p) { p.engineManager = manager_; });
    core_->steps.syncTools = [this](const std::vector<LocalPackage>& added,
                                    const std::vector<LocalPackage>& removed) {
      EXPECT_TRUE(added.empty());
      // One entry per call, even when nothing was removed, so the vector's size also counts the
      // syncs.
      synced_removed_.push_back(Ids(removed));
      return std::pair<std::shared_ptr<const ToolsPackagesMap>, Error>{
          std::make_shared<const ToolsPackagesMap>(), Error()};
    };
    core_->steps.syncSDKs = [this](const std::optional<std::vector<LocalPackage>>& pkgs,
                                   const std::string& root) {
      sdk_syncs_.push_back(root + ":" + (pkgs ? Ids(*pkgs) : "<read>"));
      return std::pair<std::vector<ZeSDK>, Error>{{}, Error()};
    };
    // Locate over the local database: every installed version of each id named.
    core_->steps.locate = [this](const Args& a) -> std::pair<std::string, Error> {
      auto [o, oerr] = LocateOptions::FromArgs(a);
      if (oerr) return {"", oerr};
      const std::vector<std::string> ids = o.ids.Get();
      auto [locals, err] = core_->util->ReadLocals();
      std::vector<LocalPackage> out;
      for (const auto& l : locals)
        for (const auto& id : ids)
          if (l.Id == id || l.Id + "/" + l.Version == id) out.push_back(l);
      if (ids.empty()) out = locals;
      if (out.empty()) return {"", Error::New("no results found")};
      return {json::Marshal(out), Error()};
    };
    running::printStderrFn = [](std::string_view) {};
  }

  // Adds to locals_ only; the database changes at Save. Tests index locals_ by the order of their
  // Add calls, and the returned copy stays valid when the vector grows.
  LocalPackage Add(const std::string& id, const std::string& version,
                   const std::string& engine = "conan", const std::string& type = "tools") {
    locals_.push_back(Installed(root_, id, version, engine, type));
    return locals_.back();
  }
  void Save() { ASSERT_FALSE(core_->util->SaveLocals(locals_)); }
  // The ids come back sorted, not in the order added: kelt-cli added before conan still reads
  // "conan/1.0 kelt-cli/3.0.0".
  std::string Left() {
    auto [l, err] = core_->util->ReadLocals();
    EXPECT_FALSE(err);
    return Ids(l);
  }
  // Skips the check for running programs; emplace keeps a value the caller has already set. A test
  // that needs the check calls core_->Uninstall itself.
  std::pair<std::string, Error> Uninstall(Args a) {
    a.emplace("skipRunningCheck", true);
    return core_->Uninstall(a);
  }

  std::string root_;
  std::vector<LocalPackage> locals_;
  std::shared_ptr<FakeEngineManager> manager_;
  std::shared_ptr<FakeEngine> conan_, git_;
  std::vector<std::string> synced_removed_, sdk_syncs_;
};

TEST_F(UninstallTest, ReferencesRemoveTheLatestOrTheNamedVersionWithSubPackages) {
  Add("a", "1.0.0");
  Add("a", "2.0.0");
  LocalPackage parent = Add("b", "1.0.0", "conan");
  LocalPackage sub = Add("s", "1.0", "git", "lib");
  locals_[2].Subpackages = {{"s", "1.0.0", sub.Path}};  // the same version, written otherwise
  Add("c", "1.0.0");
  Save();

  // A bare id means its highest version, so a picks 2.0.0, and versions are compared by value, so
  // b/1.0 finds 1.0.0.
  auto [text, err] = Uninstall({{"refs", ArgValue::StringList{"a", "b/1.0"}}, {"force", true}});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(text, "Uninstallation complete");
  EXPECT_EQ(Left(), "a/1.0.0 c/1.0.0");
  ASSERT_EQ(Removals(*conan_).size(), 1u);
  EXPECT_EQ(Removals(*conan_)[0], (std::vector<std::string>{"a/2.0.0", "b/1.0.0"}));
  // The sub-package goes to its own engine.
  ASSERT_EQ(Removals(*git_).size(), 1u);
  // The engine is given the record's own spelling, 1.0, not the 1.0.0 in the parent's list.
  EXPECT_EQ(Removals(*git_)[0], std::vector<std::string>{"s/1.0"});
  EXPECT_EQ(synced_removed_, std::vector<std::string>{"a/2.0.0 b/1.0.0 s/1.0"});
  EXPECT_EQ(sdk_syncs_, std::vector<std::string>{"zendrel-sdk:a/1.0.0 c/1.0.0"});
  EXPECT_NE(Reports().find("Uninstalling packages...\n"), std::string::npos);
  EXPECT_NE(Reports().find("Uninstalled a/2.0.0\n"), std::string::npos);
  // "tools" packages went: the apack registry was rebuilt.
  EXPECT_TRUE(std::filesystem::exists(KeltDir() + "/apack_registry.json"));

  // JSON: the removed records one value per line.
  auto [json_text, jerr] =
      Uninstall({{"refs", ArgValue::StringList{"c/1.0.0"}}, {"force", true}, {"json", true}});
  ASSERT_FALSE(jerr);
  EXPECT_EQ(json_text.rfind("[\n{\n\"id\": \"c\",\n\"installerType\": \"conan\",\n", 0), 0u)
      << json_text;
  std::vector<LocalPackage> back;
  ASSERT_FALSE(json::Unmarshal(json_text, back));
  EXPECT_EQ(Ids(back), "c/1.0.0");
}

TEST_F(UninstallTest, NothingInstalledRemovesNothing) {
  Add("a", "1.0.0", "conan", "lib");
  Save();
  // An unknown id, a version that isn't installed and one that can't be read all end the same way,
  // without an error.
  for (const char* ref : {"zzz", "a/9.0.0", "a/not.a.version"}) {
    auto [text, err] = Uninstall({{"refs", ArgValue::StringList{ref}}, {"force", true}});
    EXPECT_FALSE(err) << ref;
    EXPECT_EQ(text, "Nothing uninstalled") << ref;
    auto [js, jerr] =
        Uninstall({{"refs", ArgValue::StringList{ref}}, {"force", true}, {"json", true}});
    EXPECT_EQ(js, "[]");
  }
  EXPECT_EQ(Left(), "a/1.0.0");
  // Each run brings tools.json up to date (the command line leaves that to it), removing nothing.
  EXPECT_EQ(synced_removed_, std::vector<std::string>(6, ""));
}

TEST_F(UninstallTest, RefusalsRemoveNothing) {
  Add("a", "1.0.0");
  Add("a", "2.0.0");
  locals_.push_back(Installed(KeltDir() + "/engines", "conan", "1.0", "archive", "engine"));
  Save();
  // The bare a resolves to 2.0.0, so naming a/2.0.0 beside it asks for the same record twice.
  const std::string repeated =
      "ref a/2.0.0 listed multiple times. If this ref appeared without a version, it may be "
      "conflicting with versioned refs that happen to also refer to the latest version.";
  const struct {
    Args args;
    std::string error;
  } cases[] = {
      {{{"refs", ArgValue::StringList{"a"}}},
       "unsupported installation request - we can only forcibly remove dependencies without "
       "sanity checking for [a]. Please use the --force"},
      {{{"refs", ArgValue::StringList{"a", "b"}}, {"force", true}, {"includeDeps", true}},
       "unsupported uninstallation request - cannot uninstall dependency tree at this time for "
       "[a b]"},
      {{{"refs", ArgValue::StringList{"a", "a/2.0.0"}}, {"force", true}},
       "The following package(s) cannot be uninstalled by the user:\n" + repeated + "\nAbort."},
      {{{"refs", ArgValue::StringList{"conan"}}, {"force", true}},
       "The following package(s) cannot be uninstalled by the user:\ncan not uninstall system "
       "package conan/1.0\nAbort."},
      {{{"refs", ArgValue::StringList{"a"}}, {"force", 5}},
       "force parameter of wrong type: 5 (expected bool)"},
      {{{"refs", "a"}, {"force", true}}, "refs parameter of wrong type: a (expected []string)"},
  };
  // The cases share one database, saved once, so each refusal has to come before anything is
  // removed; a partial removal would upset the later cases and the checks after the loop.
  for (const auto& c : cases) {
    auto [text, err] = Uninstall(c.args);
    EXPECT_EQ(err.Message(), c.error) << ArgsString(c.args);
    EXPECT_EQ(text, "");
  }
  EXPECT_EQ(Left(), "a/1.0.0 a/2.0.0 conan/1.0");
  EXPECT_TRUE(Removals(*conan_).empty());
}

TEST_F(UninstallTest, RecordsWhoseVersionDoesNotReadAreNamedNeverPassedOver) {
  // A bare id takes its only version even if that can't be read (w), takes a readable one over an
  // unreadable one (m), and is refused when several exist and none can be read (t). A full ref can
  // name an unreadable version by its exact text.
  const struct {
    const char* ref;
    std::string removed;  // "" when the request is refused
    std::string says;     // in the error when refused, else in the reports
  } cases[] = {
      {"w", "w/not.a.version", "Uninstalled w/not.a.version\n"},
      {"w/not.a.version", "w/not.a.version", "Uninstalled w/not.a.version\n"},
      // Beside readable versions it is left, and said.
      {"m", "m/1.0.0",
       "Warning: m/odd is not uninstalled with m: its version cannot be read; name it as m/odd "
       "to uninstall it\n"},
      {"m/odd", "m/odd", "Uninstalled m/odd\n"},
      // Of several, none is the latest: refused rather than guessed or skipped.
      {"t", "",
       "The following package(s) cannot be uninstalled by the user:\nissues finding latest for "
       "t: the versions [\"x.bad\" \"y.bad\"] of t cannot be compared; name the one meant as "
       "t/<version>\nAbort."},
      {"t/y.bad", "t/y.bad", "Uninstalled t/y.bad\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    locals_.clear();
    Add("m", "odd");
    Add("m", "1.0.0");
    Add("t", "x.bad");
    Add("t", "y.bad");
    Add("w", "not.a.version");
    Save();
    const std::string before = Left();
    // The fake engine keeps its calls across cases, so only the increase since this point belongs
    // to this case.
    const size_t engine_calls = Removals(*conan_).size();
    auto [text, err] = Uninstall({{"refs", ArgValue::StringList{c.ref}}, {"force", true}});
    if (c.removed.empty()) {
      EXPECT_EQ(err.Message(), c.says);
      EXPECT_EQ(Left(), before);
      EXPECT_EQ(Removals(*conan_).size(), engine_calls);
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(text, "Uninstallation complete");
    ASSERT_EQ(Removals(*conan_).size(), engine_calls + 1);
    EXPECT_EQ(Removals(*conan_).back(), std::vector<std::string>{c.removed});
    EXPECT_EQ(Left().find(c.removed), std::string::npos) << Left();
    EXPECT_NE(Reports().find(c.says), std::string::npos) << Reports();
  }
}

TEST_F(UninstallTest, AllLeavesTheToolAndTheEngines) {
  LocalPackage self = Add("kelt-cli", "3.0.0", "archive");
  // Makes the kelt-cli folder count as the place the running tool was started from, which is what
  // keeps that package when all is uninstalled.
  running::fnExecutable = [p = self.Path] { return std::pair<std::string, Error>{p, Error()}; };
  Add("a", "1.0.0");
  LocalPackage b = Add("b", "1.0.0", "conan");
  LocalPackage sub = Add("s", "1.0.0", "git", "lib");
  locals_[2].Subpackages = {{"s", "1.0.0", sub.Path}};
  locals_.push_back(Installed(KeltDir() + "/engines", "conan", "1.0", "archive", "engine"));
  Save();
  // With this engine registered, an attempt to remove kelt-cli or the conan engine record would
  // show up as a call to it.
  auto archive = manager_->Add("archive");

  auto [text, err] = Uninstall({{"all", true}});
  // Put back before the first ASSERT, which could leave the test early.
  running::fnExecutable = [] { return executablePath(); };
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(text, "Uninstallation complete");
  EXPECT_EQ(Left(), "conan/1.0 kelt-cli/3.0.0");
  // Sub-packages go with their parent's engine.
  ASSERT_EQ(Removals(*conan_).size(), 1u);
  EXPECT_EQ(Removals(*conan_)[0], (std::vector<std::string>{"a/1.0.0", "b/1.0.0", "s/1.0.0"}));
  EXPECT_TRUE(Removals(*archive).empty());
}

TEST_F(UninstallTest, SharedSubPackageStays) {
  LocalPackage shared = Add("s", "1.0.0", "git", "lib");
  Add("p", "1.0.0");
  Add("p", "2.0.0");
  // Both versions of p list s, so after 2.0.0 goes 1.0.0 still needs it and git must not be
  // called.
  locals_[1].Subpackages = {{"s", "1.0.0", shared.Path}};
  locals_[2].Subpackages = {{"s", "1.0.0", shared.Path}};
  Save();
  auto [text, err] = Uninstall({{"refs", ArgValue::StringList{"p/2.0.0"}}, {"force", true}});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Left(), "p/1.0.0 s/1.0.0");
  EXPECT_TRUE(Removals(*git_).empty());
  EXPECT_NE(Logged().find("subPkg s/1.0.0 is shared pkg and cannot be deleted"), std::string::npos);
}

TEST_F(UninstallTest, SubPackagesThatNameEachOtherEnd) {
  LocalPackage a = Add("a", "1");
  LocalPackage b = Add("b", "1.0");
  // Each lists the other in another spelling of its version.
  locals_[0].Subpackages = {{"b", "1", b.Path}};
  // The cycle runs from a to b and back, but record a has version 1 while b lists it as 1.0, so it
  // has to be recognised across spellings. The command must end with a refusal and leave both
  // packages.
  locals_[1].Subpackages = {{"a", "1.0", a.Path}};
  Save();
  auto [text, err] = Uninstall({{"refs", ArgValue::StringList{"a"}}, {"force", true}});
  EXPECT_NE(err.Message().find("cannot be uninstalled by the user"), std::string::npos)
      << err.Message();
  EXPECT_EQ(Left(), "a/1 b/1.0");
}

TEST_F(UninstallTest, EngineFailuresAreNotesAndAnError) {
  Add("a", "1.0.0");
  Add("b", "1.0.0");
  // No engine of this name was added to the manager, so its package can't be removed, but the
  // conan packages are still handled.
  Add("x", "1.0.0", "gone-engine");
  Save();
  // Replaces the SetUp behaviour: conan now fails with boom and leaves b, yet removes a.
  RemovesFolders(*conan_, {"b/1.0.0"}, Error::New("boom"));
  auto [text, err] = Uninstall(
      {{"refs", ArgValue::StringList{"a", "b", "x"}}, {"force", true}, {"checkUpdates", true}});
  const std::string notes =
      "issues uninstalling from conan engine: boom\n"
      "engine gone-engine not found\n";
  EXPECT_EQ(text, "Uninstallation encountered issues uninstalling some packages: " + notes);
  EXPECT_EQ(err.Message(), notes);
  // What the engine did remove counts.
  EXPECT_EQ(Left(), "b/1.0.0 x/1.0.0");
  EXPECT_EQ(synced_removed_, std::vector<std::string>{"a/1.0.0"});

  // In JSON mode the output holds only the removed records, and the notes appear just in the
  // error.
  auto [js, jerr] =
      Uninstall({{"refs", ArgValue::StringList{"b"}}, {"force", true}, {"json", true}});
  EXPECT_EQ(js, "[]");
  EXPECT_EQ(jerr.Message(), "issues uninstalling from conan engine: boom\n");
}

TEST_F(UninstallTest, RunningProgramRefusesUntilStopped) {
  LocalPackage a = Add("a", "1.0.0");
  Save();
  // A copy inside the package folder makes the process run from that package, under a name that
  // can be told apart from other sleeps.
  std::filesystem::copy_file("/bin/sleep", a.Path + "/bin/pkgsleep");
  proc::Cmd child(a.Path + "/bin/pkgsleep", {"300"});
  ASSERT_FALSE(child.Start());
  // Polls for up to 500 x 10 ms = 5 s of sleeping until the process is listed under its own name,
  // as it may not show right after Start.
  for (int i = 0; i < 500; ++i) {
    auto [rp, rerr] = core_->Running({{"refs", ArgValue::StringList{"a"}}});
    if (!rp.empty() && rp[0].Processes[0].Name == "pkgsleep") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const Args args = {{"refs", ArgValue::StringList{"a"}}, {"force", true}};
  // Called on core_ directly, because the fixture's Uninstall would skip the check under test.
  auto [text, err] = core_->Uninstall(args);
  EXPECT_EQ(err.Message(),
            "cannot uninstall package(s) as they are currently in use:\n"
            "  a/1.0.0\n    pkgsleep (PID " +
                std::to_string(child.Pid()) + ")");
  EXPECT_EQ(Left(), "a/1.0.0");

  running::stopRetryDelay = std::chrono::milliseconds(100);
  ASSERT_FALSE(core_->StopRunning({{"refs", ArgValue::StringList{"a"}}}));
  running::stopRetryDelay = std::chrono::milliseconds(500);
  // Wait also reaps the child; the message shows that SIGTERM ended it, not the end of its 300
  // second sleep.
  EXPECT_EQ(child.Wait().Message(), "signal: terminated");
  auto [text2, err2] = core_->Uninstall(args);
  ASSERT_FALSE(err2) << err2.Message();
  EXPECT_EQ(text2, "Uninstallation complete");
  EXPECT_EQ(Left(), "");
}

TEST_F(UninstallTest, WaitsForTheCoreLockAndGivesUpOnCancel) {
  Add("a", "1.0.0");
  Save();
  // A second core holds the lock until the final release(), so Uninstall can't get it meanwhile.
  auto other = NewCore();
  auto [release, lerr] = other->lockCore();
  ASSERT_FALSE(lerr);
  // Takes the place of the sleep between lock attempts, so the cancel arrives while Uninstall is
  // waiting and no real time passes.
  lockCoreSleepFn = [this](std::chrono::milliseconds) { EXPECT_FALSE(core_->Cancel()); };
  auto [text, err] = Uninstall({{"refs", ArgValue::StringList{"a"}}, {"force", true}});
  lockCoreSleepFn = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  EXPECT_EQ(err.Message(), "cancelled");
  EXPECT_EQ(Left(), "a/1.0.0");
  release();
}

}  // namespace
}  // namespace kelt::kelt_core::commands
