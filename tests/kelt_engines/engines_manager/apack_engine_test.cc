/*
 * Drives the adapter that runs an external engine as a child process, from reading its output to
 * cancelling it. The first tests call the helpers directly: extracting the answer, shaping errors
 * and following progress lines. The others write a scripted engine to disk, call the adapter and
 * read back the recorded calls to see which arguments and environment the child was given. An
 * adapter stays cancelled from Cancel until ResetCancel, so calls on one instance depend on what
 * went before.
 */
#include "kelt_engines/engines_manager/apack_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fake_engine_fixture.h"

namespace kelt::kelt_engines::engines_manager::testing {
namespace {

using kelt_core::metadata::ProgressReport;

TEST(ApackEngineProtocol, AnswerExtraction) {
  struct Case {
    std::string out, want;
  };
  // Lines ahead of the JSON are dropped, but lines after it are kept, so "[1]\ntrailing" stays
  // whole. Output without JSON comes back as it is, less its last line break.
  const std::vector<Case> cases = {
      {"Progress::Downloading\nlog line\n[{\"id\":\"a\"}]\n", "[{\"id\":\"a\"}]"},
      {"  \tProgress::x\n{\"k\":1}\n", "{\"k\":1}"},
      {"no json here\n", "no json here"},
      {"[1]\ntrailing\n", "[1]\ntrailing"},
  };
  for (const auto& c : cases) EXPECT_EQ(getResult(c.out), c.want) << c.out;
}

TEST(ApackEngineProtocol, ErrorShaping) {
  kelt_libs::apack::ApackExecutionResults withErr{"", "boom\n"};
  kelt_libs::apack::ApackExecutionResults clean{"[]\n", ""};
  Error run = Error::New("exit status 3");
  EXPECT_EQ(prepareError("conan", "engine list", &withErr, run).Message(),
            "conan engine list exit status 3\ndetails: boom\n");
  EXPECT_EQ(prepareError("conan", "engine list", &clean, run).Message(),
            "conan engine list exit status 3");
  // Null results are allowed and simply add no details.
  EXPECT_EQ(prepareError("conan", "engine list", nullptr, run).Message(),
            "conan engine list exit status 3");
  // Text on stderr is enough for a failure, even when the run itself reported none. Only a run
  // without an error and with empty stderr counts as success.
  EXPECT_EQ(prepareError("conan", "engine list", &withErr, Error()).Message(),
            "conan engine list\ndetails: boom\n");
  EXPECT_FALSE(prepareError("conan", "engine list", &clean, Error()));
  // The added text must not hide the cause: callers can still recognise the original error with
  // Is.
  EXPECT_TRUE(prepareError("conan", "engine list", &withErr, run).Is(run));
}

TEST(ApackEngineProtocol, ProgressLinesAndDownloadLinesInPlace) {
  std::vector<std::string> shown;
  auto info = std::make_shared<ProgressInfo>([&](const ProgressReport& r) {
    // Only reports with text are kept, which is why the status line fed in below leaves no entry
    // in the list.
    if (!r.Label.empty()) shown.push_back(r.Label);
  });
  kelt_core::metadata::EnginesDepsMap deps;
  Dependency a, b;
  a.Id = "zlib";
  a.Version = "1.3";
  b.Id = "zlib/1.3/stable";
  deps["conan"] = {a, b};
  info->SetInstallPkgs(deps);
  progressMonitor m(info);
  // Download lines begin with a carriage return and have no line break, so each overwrites the one
  // before. Reaching 100% ends the line, and so does another message while it is still open, as
  // "Done" does after 5%. The closing text is padded to cover what it replaces: "Downloaded 100%
  // of a.zip" has 24 characters, so the 17 of "Download Complete" get 7 blanks, while the shorter
  // "Downloaded 5%" needs none.
  for (const char* line :
       {"Progress::Downloaded 10% of a.zip", "Progress::Downloaded 100% of a.zip",
        "Progress::Unpacking", "not a progress line", "Progress::Downloaded 5%", "Progress::Done",
        "Progress::Status::Other::zlib/1.3"}) {
    m.makeProgress(line);
  }
  EXPECT_EQ(shown,
            (std::vector<std::string>{"\rDownloaded 10% of a.zip", "\rDownloaded 100% of a.zip",
                                      "\rDownload Complete       \n", "Unpacking\n",
                                      "\rDownloaded 5%", "\rDownload Complete\n", "Done\n"}));
  // The status "Other" settles nothing, so both packages are still pending. Success then takes out
  // zlib 1.3, found by its id and version together.
  EXPECT_EQ(info->Pending(), 2u);
  m.makeProgress("Progress::Status::Success::zlib/1.3");
  EXPECT_EQ(info->Pending(), 1u);
  m.makeProgress("Progress::Status::Fail::zlib/1.3/stable");
  EXPECT_EQ(info->Pending(), 1u);  // the three-part reference is an id of its own
}

class ApackEngine : public FakeEngineTest {
 protected:
  std::shared_ptr<engines_api::EngineAPI> Engine(const std::string& name = "conan") {
    return newApackEngine(name);
  }
};

TEST_F(ApackEngine, RemotesListAndArgumentTable) {
  // The script maps a function name to what the engine does when called: "out" writes to stdout,
  // "err" to stderr, and "exit" sets the exit status.
  WriteEngine("conan",
              {{"remotelist", R"(out [{"name":"a","url":"https://a","enabled":true},)"
                              R"({"name":"b","url":"https://b","enabled":false}])"},
               {"list", R"(out [{"id":"zlib","installerType":"conan","version":"1.3"}])"}});
  auto engine = Engine();
  auto [remotes, rerr] = engine->Remotes();
  ASSERT_FALSE(rerr) << rerr.Message();
  // The second remote is disabled and must not be returned.
  EXPECT_EQ(remotes, std::vector<std::string>{"https://a"});

  auto [pkgs, lerr] = engine->List(std::vector<std::string>{"zlib", "boost"}, {{"r1.json"}});
  ASSERT_FALSE(lerr) << lerr.Message();
  ASSERT_EQ(pkgs.size(), 1u);
  EXPECT_EQ(pkgs[0].Version, "1.3");
  // The next three List calls differ in the filter or the mode. Their order matters, since the
  // checks go by position: call 0 is Remotes, call 1 the list with ids, and calls 2 to 4 are
  // these.
  engine->List(std::nullopt, {});
  engine->List(std::vector<std::string>{}, {});
  Settings({{"mode", "develop"}});
  engine->List(std::nullopt, {});
  auto calls = Calls("conan");
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(Arg(calls[1], "--id"), "zlib;boost");
  EXPECT_EQ(Arg(calls[1], "--remoteFiles"), "r1.json");
  EXPECT_EQ(Arg(calls[1], "--allpkgs"), "true");
  EXPECT_EQ(Arg(calls[1], "--osarch"), "true");
  EXPECT_EQ(Arg(calls[2], "--id"), "*");
  // An empty filter is not the same as none: --id is still passed but does not become "*", so a
  // request for no ids does not grow into a request for all of them.
  EXPECT_NE(std::find(calls[3].args.begin(), calls[3].args.end(), "--id"), calls[3].args.end());
  EXPECT_NE(Arg(calls[3], "--id"), "*");
  // Develop mode leaves this argument out, while the same call outside it passes true.
  EXPECT_EQ(Arg(calls[4], "--allpkgs"), "<absent>");
}

TEST_F(ApackEngine, DependenciesReportProgressAndAreLinkedToInstalledPackages) {
  WriteEngine("conan", {{"dependencies",
                         "out Progress::Resolving\nout some log\n"
                         R"(out [{"id":"zlib","version":"1.3","type":"archive"}])"}});
  LocalPackage zlib;
  zlib.Id = "zlib";
  zlib.Version = "1.3";
  zlib.InstallerType = "archive";
  zlib.Path = kelt::testing::MakeTempDir("zlib");
  std::vector<std::string> labels;
  auto engine = Engine();
  engine->SetProgressInfo(
      std::make_shared<ProgressInfo>([&](const ProgressReport& r) { labels.push_back(r.Label); }));
  EngineParams params;
  // The two packages take different routes: one is named by id and version and goes into --id, the
  // other has a reference of its own and goes into --ref.
  kelt_core::metadata::RecipePackage byId, byRef;
  byId.Id = "zlib";
  byId.Version = "1.3";
  byRef.Id = "boost";
  byRef.Reference = "boost/1.8@u/c";
  params.RecipePkgs = {byId, byRef};
  params.ConfDir = "/conf";
  params.Settings = {"compiler=gcc", "arch=x86_64"};
  params.LocalPkgs = std::vector<LocalPackage>{zlib};
  auto [deps, err] = engine->GetDependencies(params);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(deps.size(), 1u);
  // The engine's answer has no path. It comes from the installed package with the same id, version
  // and installer type, although another engine gave the answer.
  EXPECT_EQ(deps[0].Path, zlib.Path);
  // The plain log line is not reported, and the Progress:: prefix is removed before the text is
  // passed on.
  EXPECT_EQ(labels, std::vector<std::string>{"Resolving\n"});
  auto call = Calls("conan").back();
  EXPECT_EQ(Arg(call, "--id"), byId.MakeRef());
  EXPECT_EQ(Arg(call, "--ref"), "boost/1.8@u/c");
  EXPECT_EQ(Arg(call, "--conf"), "/conf");
  // The key of the setting names the argument, but the value is the whole "compiler=gcc" and not
  // just the part after the equals sign.
  EXPECT_EQ(Arg(call, "--compiler"), "compiler=gcc");
}

TEST_F(ApackEngine, InstallPassesOptionsAndCompletesRecordsFromTheManifest) {
  // The answer carries only id, version and path, so the label and the hidden flag checked below
  // can come only from the manifest, and the installer type from the adapter.
  WriteEngine("conan", {{"install",
                         "out Progress::Status::Success::zlib/1.3\n"
                         R"(out [{"id":"zlib","version":"1.3","path":"/x"}])"}});
  // An engine that stops half-way still answers with what it installed.
  WriteEngine("p2", {{"install",
                      "out [{\"id\":\"zlib\",\"version\":\"1.3\",\"path\":\"/y\"}]\n"
                      "err boost failed\nexit 1"}});
  auto options = std::make_shared<EngineOptions>();
  options->Options = std::map<std::string, json::Value>{
      {"remotes", json::Value::parse(R"({"conan":["https://repo"]})")},
      {"update", true},
      {"jobs", 4}};
  EngineParams params;
  params.Refs = {"zlib/1.3", "boost/1.8"};
  params.RemoteFiles = {"conan-remotes.json"};
  params.EngineOps = options;
  Package m;
  m.Id = "zlib";
  m.Version = "1.3";
  m.Label = "Zlib";
  m.Hidden = true;
  params.Manifest = {m};
  std::vector<LocalPackage> reported;
  params.OnInstalled = [&](const LocalPackage& p) {
    reported.push_back(p);
    return Error();
  };
  auto [pkgs, err] = Engine("conan")->InstallPackages(params);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(pkgs.size(), 1u);
  EXPECT_EQ(pkgs[0].InstallerType, "conan");
  EXPECT_EQ(pkgs[0].Label, "Zlib");
  EXPECT_TRUE(pkgs[0].Hidden);
  // Comparing the JSON texts covers the serialized fields at once. It fails if the callback is
  // called before the record has been completed.
  EXPECT_EQ(json::Marshal(reported), json::Marshal(pkgs)) << "reported as completed";
  auto conan = Calls("conan").back();
  EXPECT_EQ(Arg(conan, "--ref"), "zlib/1.3;boost/1.8");
  EXPECT_EQ(Arg(conan, "--remotes"), "https://repo");
  // With remotes given for this engine, the remote files are left out. The options hold no remotes
  // for p2, which gets the files instead.
  EXPECT_EQ(Arg(conan, "--remoteFiles"), "<absent>");
  EXPECT_EQ(Arg(conan, "--update"), "<absent>");  // ignoreCheckUpdateForInstall
  EXPECT_EQ(Arg(conan, "--jobs"), "4");

  // Until this is set to false, the update option is held back from installs; afterwards the same
  // options object passes it on to p2.
  Settings({{"ignoreCheckUpdateForInstall", "false"}});
  // Cleared so that the comparison below sees only the reports of p2.
  reported.clear();
  auto [half, herr] = Engine("p2")->InstallPackages(params);
  EXPECT_EQ(herr.Message(), "p2 engine install exit status 1\ndetails: boost failed\n");
  // The error and the packages come back together. A caller that drops the list on an error loses
  // the record of zlib, which was installed before boost failed.
  ASSERT_EQ(half.size(), 1u);
  EXPECT_EQ(json::Marshal(reported), json::Marshal(half));
  EXPECT_EQ(reported[0].InstallerType, "p2");
  auto p2 = Calls("p2").back();
  // The same references travel under --id for p2 and under --ref for conan.
  EXPECT_EQ(Arg(p2, "--id"), "zlib/1.3;boost/1.8");
  EXPECT_EQ(Arg(p2, "--remoteFiles"), "conan-remotes.json");
  EXPECT_EQ(Arg(p2, "--remotes"), "<absent>");
  EXPECT_EQ(Arg(p2, "--update"), "true");
}

TEST_F(ApackEngine, StderrGarbageAndFailuresGiveClearErrors) {
  WriteEngine("conan", {{"remotelist", "out []\nerr warning: cache is old\n"},
                        {"list", "out [{\"id\":\"a\"}] and more"},
                        {"install", "out not json"},
                        {"uninstall", "err gone wrong\nexit 1"}});
  auto engine = Engine();
  // The answer is valid and the exit status is 0; the text on stderr alone turns the call into a
  // failure.
  EXPECT_EQ(engine->Remotes().second.Message(),
            "conan engine remotes\ndetails: warning: cache is old\n");
  EXPECT_TRUE(
      engine->List(std::nullopt, {})
          .second.Message()
          .rfind("`list` apack response `[{\"id\":\"a\"}] and more\n` parsing error: ", 0) == 0);
  auto [pkgs, ierr] = engine->InstallPackages(EngineParams{});
  EXPECT_TRUE(pkgs.empty());
  // Only the beginning is compared, because the rest is the JSON parser's own wording.
  EXPECT_TRUE(ierr.Message().rfind("`install` apack response `not json` parsing error: ", 0) == 0)
      << ierr.Message();
  EngineParams forced;
  forced.Refs = {"a"};
  forced.Force = true;
  EXPECT_EQ(engine->UninstallPackages(forced).second.Message(),
            "conan engine uninstall exit status 1\ndetails: gone wrong\n");
  forced.IncludeDeps = true;
  EXPECT_EQ(engine->UninstallPackages(forced).second.Message(),
            "unsupported apack uninstallation request - cannot uninstall dependency tree at this "
            "time for [a]");
  // Five requests but four runs: removing a whole dependency tree is refused before the engine is
  // started.
  EXPECT_EQ(Calls("conan").size(), 4u);
}

TEST_F(ApackEngine, CancelStopsAHangingEngineAndACancelledAdapterStartsNothing) {
  // The long sleep keeps the engine running, so that it takes a cancel to end the call early.
  WriteEngine("conan", {{"install", "out Progress::working\nsleep 60000\nout []"}});
  auto engine = Engine();
  // Written by this thread and read by the canceller, hence atomic.
  std::atomic<bool> done{false};
  std::thread canceller([&] {
    // The signal watcher's part: cancel until the running engine has stopped. What a cancel
    // answers while the child ends is no subject here; the one after the end is, below.
    while (!done.load()) {
      // Waits until the engine has recorded its call. A cancel before that would keep the child
      // from starting, and the interrupt message expected below would never appear.
      if (!Calls("conan").empty()) (void)engine->Cancel(false);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  auto [pkgs, err] = engine->InstallPackages(EngineParams{});
  // Has to be set before the join, or the canceller's loop would never end.
  done = true;
  canceller.join();
  EXPECT_TRUE(pkgs.empty());
  EXPECT_TRUE(err.Message().rfind("conan engine install signal: interrupt", 0) == 0)
      << err.Message();
  // A cancel once the engine's child has ended finds nothing to stop: no failure.
  EXPECT_FALSE(engine->Cancel(false));

  // The adapter is still cancelled, so both calls are refused without a new child, and the
  // recorded count stays at one.
  EXPECT_TRUE(IsCancelled(engine->InstallPackages(EngineParams{}).second));
  EXPECT_TRUE(IsCancelled(engine->GetDependencies(EngineParams{}).second));
  EXPECT_EQ(Calls("conan").size(), 1u);
  // After the reset the call may fail for another reason, as the script has no "dependencies"
  // entry; only the cancelled state has to be gone.
  engine->ResetCancel();
  EXPECT_FALSE(IsCancelled(engine
                               ->GetDependencies([] {
                                 EngineParams p;
                                 p.LocalPkgs = std::vector<LocalPackage>{};
                                 return p;
                               }())
                               .second));
}

// A cancel that comes after the adapter's own check but before the engine starts (here:
// while the runner prepares the child) still keeps the engine from running.
TEST_F(ApackEngine, CancelJustBeforeTheStartIsNotLost) {
  WriteEngine("conan", {{"install", "out []"}});
  // Gives the test a hook inside InstallPackages, at the point where the command is prepared. The
  // cancel then lands at the same moment in every run, with no second thread and no timing.
  struct CancellingCmds : kelt_libs::apack::CmdUtil {
    // Must be set before a command is prepared, since calling an empty std::function throws.
    std::function<void()> onPrepare;
    std::shared_ptr<kelt_libs::apack::CmdAPI> PrepareCmd(
        const std::string& name, const std::vector<std::string>& args) override {
      onPrepare();
      return CmdUtil::PrepareCmd(name, args);
    }
  };
  auto cmds = std::make_shared<CancellingCmds>();
  auto util = std::make_shared<kelt_libs::util::Util>();
  auto runner = std::make_shared<kelt_libs::apack::Apack>();
  // The runner is put together by hand, because the hook has to sit below the adapter.
  runner->cmdUtil = cmds;
  runner->util = util;
  auto engine = std::make_shared<apackEngine>("conan", runner, util);
  // With a user console too: the engine's own process group does not get the terminal's
  // interrupt.
  cmds->onPrepare = [&] { EXPECT_FALSE(engine->Cancel(true)); };
  auto [pkgs, err] = engine->InstallPackages(EngineParams{});
  EXPECT_TRUE(IsCancelled(err)) << err.Message();
  // A cancelled result is not enough on its own: the engine must not have run at all, and a run
  // would have left a record.
  EXPECT_TRUE(Calls("conan").empty());
}

// An answer line over the runner's line limit fails the call instead of reading as an empty
// answer.
TEST_F(ApackEngine, OverLongAnswerLineFailsTheCall) {
  // One byte more than the 16777216 named in the message, so the limit is tested at its edge. Both
  // functions are scripted because install and metadata download must each report it.
  WriteEngine("conan", {{"install", "big 16777217"}, {"download", "big 16777217"}});
  auto engine = Engine();
  auto [pkgs, err] = engine->InstallPackages(EngineParams{});
  EXPECT_TRUE(pkgs.empty());
  EXPECT_NE(err.Message().find("has a line longer than 16777216 bytes"), std::string::npos)
      << err.Message();
  auto [folder, derr] = engine->DownloadMetadata("zlib/1.3", "m.json", EngineOptions{});
  EXPECT_TRUE(folder.empty());
  EXPECT_NE(derr.Message().find("has a line longer than 16777216 bytes"), std::string::npos)
      << derr.Message();
}

TEST_F(ApackEngine, RemoteLoginPasswordOnlyInTheEnvironment) {
  // No scripted answers are needed, since the call is recorded all the same.
  WriteEngine("conan", {});
  auto engine = Engine();
  ASSERT_FALSE(engine->RemoteLogin({"r.json"}, "alice", "s3cret-pw"));
  auto call = Calls("conan").back();
  EXPECT_EQ(call.fn, "remote-login");
  EXPECT_EQ(call.token, "s3cret-pw");
  EXPECT_EQ(Arg(call, "--user"), "alice");
  // Arguments can be seen in the system's process list, so none may contain the password even as
  // part of a longer text. The log is held to the same rule.
  for (const auto& a : call.args) EXPECT_EQ(a.find("s3cret-pw"), std::string::npos);
  EXPECT_EQ(Logged().find("s3cret-pw"), std::string::npos);
  // No files: nothing runs. No function: nothing to do.
  EXPECT_FALSE(engine->RemoteLogin({}, "alice", "pw"));
  EXPECT_EQ(Calls("conan").size(), 1u);
  // The new descriptor offers no function but version, so a login is no longer something this
  // engine can do.
  kelt::testing::WriteTestFile(EngineDir("conan") + "/conan_engine.json",
                               EngineDescriptor({"version"}));
  // Makes the adapter read the rewritten descriptor instead of what it already knows about the
  // engine.
  kelt_libs::apack::ForgetEngineApack("conan");
  // An engine without the function answers with success, so a login across several engines is not
  // stopped by one that has no use for it.
  EXPECT_FALSE(engine->RemoteLogin({"r.json"}, "alice", "pw"));
  EXPECT_FALSE(engine->ClearAuth({}));
}

}  // namespace
}  // namespace kelt::kelt_engines::engines_manager::testing
