/*
 * Starts real child processes through LaunchUI, and lists declared interfaces through
 * ListLaunchItems, to check which descriptor is chosen and what comes back. Descriptors are
 * written into temporary folders, and where versions matter a fake package list is put into the
 * runner before the call. The children write a telling word to standard error, so the answered
 * text shows which one ran. The outcome turns on the global launchEarlyFailureWindow: a child that
 * fails within it yields its error text and exit status, while one still running or ended with 0
 * yields its pid.
 */
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "apack_test_support.h"

namespace kelt::kelt_libs::apack {
namespace {

using kelt::testing::MakeTempDir;
using kelt::testing::WriteTestFile;
using testing::ApackFixture;

class ApackLaunch : public ApackFixture {
 protected:
  void SetUp() override {
    ApackFixture::SetUp();
    // The window is a global shared by every test in the process, so the value found here must be
    // put back in TearDown; tests may then change it freely.
    saved_window_ = launchEarlyFailureWindow;
    // A long window makes the early-failure tests independent of machine speed: the child's end is
    // seen however slowly it starts. Tests that need an answer while the child still runs set it
    // to zero themselves.
    launchEarlyFailureWindow = std::chrono::minutes(5);  // children end long before
  }
  void TearDown() override {
    launchEarlyFailureWindow = saved_window_;
    ApackFixture::TearDown();
  }

  // A descriptor declaring the launch item `id` started by running the child with `args`.
  static std::string UiDescriptor(const std::string& id, const std::string& args) {
    // The arguments are pasted into a JSON string without escaping, so they must hold no quotes or
    // backslashes. With "err boom exit 1" the function becomes "start":{"cmd":"$(child) err boom
    // exit 1"}, and the launch item refers to it by the name start.
    return ChildDescriptor(
        R"("start":{"cmd":"$(child) )" + args + "\"}",
        R"(,"ui":{"launchItem":{"id":")" + id + R"(","launchUiFunction":"start"}})");
  }

  static LocalPackage Installed(const std::string& id, const std::string& version,
                                const std::string& dir) {
    LocalPackage p;
    p.Id = id;
    p.Version = version;
    p.Path = dir;
    p.InstallerType = "archive";
    return p;
  }

  // Replaces the runner's whole util, so a later call discards the earlier list. The lambda holds
  // its own copy of the packages and gives the same answer however often it is asked.
  void Installs(std::vector<LocalPackage> locals) {
    auto fake = std::make_shared<testing::FakeUtil>();
    fake->readLocals = [locals] { return std::pair{locals, Error()}; };
    runner_.util = fake;
  }

  Apack runner_;
  std::chrono::milliseconds saved_window_{};
};

TEST_F(ApackLaunch, ListsLaunchItemsSortedAndDeduplicated) {
  std::string a10 = MakeTempDir("abc10"), a9 = MakeTempDir("abc9"), z = MakeTempDir("zed"),
              sub = MakeTempDir("compsub");
  // One usable item among near misses: a text instead of an object, a function name that is not
  // defined, an absent id, and a key that does not begin with launchItem. The numeric toolTip must
  // not cost ui1 its place; it is merely absent from the marshaled item below.
  WriteDescriptor(a10, ChildDescriptor(R"j("start":{"cmd":"$(child)"})j",
                                       R"(,"ui":{"launchItem":{"id":"ui1","launchUiFunction":)"
                                       R"("start","label":"L","toolTip":5},)"
                                       R"("launchItemText":"just text",)"
                                       R"("launchItemNoFn":{"id":"x","launchUiFunction":"gone"},)"
                                       R"("launchItemNoId":{"launchUiFunction":"start"},)"
                                       R"("other":{"id":"o","launchUiFunction":"start"}})"));
  // Reached through the link file and through the search: listed once.
  WriteTestFile(a10 + "/apack-link.json", R"({"link":["s/apack.json",{"type":"search"}]})");
  WriteDescriptor(a10 + "/s", UiDescriptor("sub-ui", ""));
  WriteDescriptor(a9, UiDescriptor("ui9", ""));
  WriteDescriptor(z, UiDescriptor("zui", ""));
  WriteDescriptor(sub, UiDescriptor("cui", ""));
  // The composite has no folder of its own, so its item can come only from a subpackage and is
  // listed under that subpackage's id and version. The subpackage with an empty path adds neither
  // an item nor an error.
  LocalPackage composite = Installed("comp", "1", "");
  composite.Subpackages = {{"compsub", "2", sub}, {"nopath", "3", ""}};
  Installs({Installed("abc", "9.0", a9), Installed("abc", "10.0", a10), composite,
            Installed("Zed", "1", z)});

  auto [items, err] = runner_.ListLaunchItems();
  ASSERT_FALSE(err) << err.Message();
  std::vector<std::string> got;
  for (const auto& i : items) {
    got.push_back(i.PackageId + "/" + i.PackageVersion + " " + i.LaunchId + " " + i.UiKey + " " +
                  i.PackagePath);
  }
  // Capital Z sorts before lower-case letters, so Zed leads. Within abc 10.0, sub-ui precedes ui1
  // by launch id. That 10.0 stands before 9.0 fits text order as well as newest first, so this
  // list does not tell the two apart.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "Zed/1 zui launchItem " + z,
                     "abc/10.0 sub-ui launchItem " + a10,
                     "abc/10.0 ui1 launchItem " + a10,
                     "abc/9.0 ui9 launchItem " + a9,
                     "compsub/2 cui launchItem " + sub,
                 }));
  EXPECT_EQ(json::Marshal(items[2]),
            R"({"launchId":"ui1","packageId":"abc","packageVersion":"10.0","packagePath":")" + a10 +
                R"(","apackId":"childpkg","apackPath":")" + a10 +
                R"(","label":"L","launchUiFunction":"start","uiKey":"launchItem"})");
  EXPECT_EQ(items[1].ApackPath, a10 + "/s");  // the package is the scanned one, not the folder

  std::string log = Logged();
  // Unusable items do not fail the listing; the log gives the ui key, the descriptor file and the
  // reason for each. The key "other" is passed over without a log line, as checked last.
  std::string prefix = "ListLaunchItems appendLaunchItemsFromApack: ui ";
  std::string in = " in apack childpkg (" + a10 + "/apack.json) ";
  EXPECT_NE(log.find(prefix + "launchItemText" + in + "expected object map, got string"),
            std::string::npos);
  EXPECT_NE(log.find(prefix + "launchItemNoFn" + in +
                     "skipped: launchUiFunction \"gone\" not defined in apack function map"),
            std::string::npos);
  EXPECT_NE(log.find(prefix + "launchItemNoId" + in + "skipped: missing or non-string id"),
            std::string::npos);
  EXPECT_EQ(log.find("ui other"), std::string::npos);

  auto failing = std::make_shared<testing::FakeUtil>();
  failing->readLocals = [] {
    return std::pair<std::vector<LocalPackage>, Error>{{}, Error::New("db locked")};
  };
  runner_.util = failing;
  EXPECT_EQ(runner_.ListLaunchItems().second.Message(), "db locked");
}

TEST_F(ApackLaunch, EarlyFailureGivesTheChildsErrorText) {
  std::string dir = MakeTempDir("ui");
  WriteDescriptor(dir, UiDescriptor("fail", "err boom exit 1"));
  ApackParams params;
  // The child therefore receives: err from-user err boom exit 1. It writes from-user before boom,
  // which makes the argument order visible in the returned text.
  params.ArgsString = {"err", "from-user"};  // the user's arguments come first
  auto [text, err] = runner_.LaunchUI(dir, "fail", &params);
  EXPECT_EQ(err.Message(), "exit status 1");
  EXPECT_EQ(text, "from-user\nboom\n");
}

TEST_F(ApackLaunch, AnswersThePidOfARunningOrCleanlyEndedInterface) {
  std::string dir = MakeTempDir("ui");
  // Ending with 0 inside the window is no failure: the pid is answered and the word "fine" is not.
  WriteDescriptor(dir, UiDescriptor("ok", "err fine exit 0"));
  auto [pid_text, err] = runner_.LaunchUI(dir, "ok", nullptr);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_GT(std::stoi(pid_text), 0);

  WriteDescriptor(dir, UiDescriptor("long", "err started sleep 600000"));
  launchEarlyFailureWindow = std::chrono::milliseconds(0);
  auto [running, err2] = runner_.LaunchUI(dir, "long", nullptr);
  ASSERT_FALSE(err2) << err2.Message();
  // Signal 0 delivers nothing and just tests that the process exists. The kill at the end keeps
  // the long sleeper from outliving the test.
  pid_t pid = std::stoi(running);
  EXPECT_EQ(::kill(pid, 0), 0);  // still running after LaunchUI answered
  ::kill(pid, SIGKILL);
}

TEST_F(ApackLaunch, ChoosesTheNewestInstalledVersion) {
  std::string root = MakeTempDir("versions");
  // The root has no descriptor of its own, so the candidates come from the search below it.
  // LaunchUI searches with this link file, whereas scanForApacks, given the same content in
  // registry_test.cc, stays with the folder's own descriptor.
  WriteTestFile(root + "/apack-link.json", R"({"version":"2","link":[{"type":"search"}]})");
  for (const char* v : {"1.2.0", "1.10.0", "1.20.0.4"}) {
    WriteDescriptor(root + "/" + v, UiDescriptor("same", std::string("err ") + v + " exit 1"));
  }
  Installs({Installed("p", "1.2.0", root + "/1.2.0"), Installed("p", "1.10.0", root + "/1.10.0"),
            Installed("p", "1.20.0.4", root + "/1.20.0.4")});
  auto [text, err] = runner_.LaunchUI(root, "same", nullptr);
  EXPECT_EQ(text, "1.10.0\n");
  EXPECT_EQ(runner_.LaunchUI(root, "nope", nullptr).second.Message(),
            "launchUiFunction function was not found in folder " + root);
}

TEST_F(ApackLaunch, ACandidateAtVersionZeroCanBeChosen) {
  std::string root = MakeTempDir("zero");
  WriteTestFile(root + "/apack-link.json", R"({"version":"2","link":[{"type":"search"}]})");
  // A search for the maximum that starts at 0.0.0 and accepts only greater versions would choose
  // nothing here. The unparsable version must not win over the real zero either.
  for (const char* v : {"0.0.0", "not-a-version"}) {
    WriteDescriptor(root + "/" + v, UiDescriptor("same", std::string("err ") + v + " exit 1"));
  }
  Installs({Installed("p", "0.0.0", root + "/0.0.0"),
            Installed("p", "not-a-version", root + "/not-a-version")});
  EXPECT_EQ(runner_.LaunchUI(root, "same", nullptr).first, "0.0.0\n");
}

// After the answer, what a running interface writes to its standard error goes to the log,
// up to a bound, through a pipe that is read for as long as the tool runs: no file grows
// with it.
TEST_F(ApackLaunch, ARunningInterfacesErrorOutputGoesToTheLogBounded) {
  std::string dir = MakeTempDir("ui");
  // The sleep comes first so that the output falls after LaunchUI has answered. The 2000000 asked
  // of errbig exceeds the log size allowed at the end, so staying below it means the rest was
  // dropped.
  WriteDescriptor(dir, UiDescriptor("chatty", "sleep 1000 err late errbig 2000000 exit 0"));
  launchEarlyFailureWindow = std::chrono::milliseconds(0);
  auto [pid_text, err] = runner_.LaunchUI(dir, "chatty", nullptr);
  ASSERT_FALSE(err) << err.Message();
  pid_t pid = std::stoi(pid_text);
  char target[256] = {};
  // Must run while the child still sleeps, since its /proc entry goes away with it. readlink adds
  // no terminator; the zeroed buffer, filled to at most one byte less than its size, supplies it.
  ASSERT_GT(::readlink(("/proc/" + pid_text + "/fd/2").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target).rfind("pipe:", 0), 0u) << target;
  // The watcher reads everything and reaps the interface when it ends.
  for (int i = 0; i < 3000 && ::kill(pid, 0) == 0; ++i) {
    // Waits up to 3000 times 10 ms, about 30 seconds. An unread pipe would fill and block the
    // child, so its end also shows that reading went on past the log bound.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // An ended but unreaped child still answers signal 0, so a failing kill shows that it was reaped
  // too.
  EXPECT_NE(::kill(pid, 0), 0);
  std::string log = Logged();
  EXPECT_NE(log.find("stderr: late"), std::string::npos);
  EXPECT_NE(log.find("stderr: further output is not logged"), std::string::npos);
  EXPECT_LT(log.size(), 1500000u);
}

TEST_F(ApackLaunch, ALinkFileMatchEndsTheSearchOfItsFolder) {
  std::string dir = MakeTempDir("linked");
  // Three descriptors offer the same launch id: the listed file, one the search would find, and
  // the folder's own. Each writes a different word, and the listed one wins.
  WriteTestFile(dir + "/apack-link.json", R"({"link":["first.json",{"type":"search"}]})");
  WriteDescriptor(dir, UiDescriptor("ui", "err first exit 1"), "first.json");
  WriteDescriptor(dir + "/sub", UiDescriptor("ui", "err sub exit 1"));
  WriteDescriptor(dir, UiDescriptor("ui", "err own exit 1"));
  // Nothing installed: the one candidate is started anyway.
  EXPECT_EQ(runner_.LaunchUI(dir, "ui", nullptr).first, "first\n");
}

TEST_F(ApackLaunch, WithoutAPathSearchesTheArchiveCache) {
  // An empty path stands for this folder below KeltDir(). When nothing matches, the error names
  // the launch id, not a folder as it does for a given path.
  std::string cache = KeltDir() + "/installs/archive";
  WriteTestFile(cache + "/apack-link.json", R"({"version":"2","link":[{"type":"search"}]})");
  WriteDescriptor(cache + "/pkg", UiDescriptor("cached", "err from-cache exit 2"));
  auto [text, err] = runner_.LaunchUI("", "cached", nullptr);
  EXPECT_EQ(err.Message(), "exit status 2");
  EXPECT_EQ(text, "from-cache\n");
  EXPECT_EQ(runner_.LaunchUI("", "nope", nullptr).second.Message(), "launchId nope not found");
}

}  // namespace
}  // namespace kelt::kelt_libs::apack
