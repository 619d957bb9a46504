// The option maps the MCP tool's commands hand to the Core: with every input field given
// and with none, each holds only keys of its operation's record, read without error.
#include "kelt_core/commands/options.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "kelt_cli/mcp/mcp.h"
#include "kelt_core/commands/internal/core.h"
#include "kelt_libs/util/util.h"
#include "support/test_env.h"

namespace kelt::kelt_cli::mcp {
namespace {

namespace core = kelt_core::commands;

// A Core that records the option map of each call and answers nothing.
struct RecordingCore : core::Core {
  // Holds one entry for each operation called, and a second call of the same operation replaces
  // the first. The test clears the map before each Handle, so an entry can only come from that
  // call.
  std::map<std::string, core::Args> calls;  // by operation

  // Shared by the overrides that return a pair of text and error. The arguments are stored under
  // op, the same string a case names in its op field, and the empty Error lets Handle go on as
  // after a success.
  std::pair<std::string, Error> Text(const char* op, const core::Args& a) {
    calls[op] = a;
    return {"", Error()};
  }
  Error SetProgressInfo(std::shared_ptr<core::ProgressInfo>) override { return Error(); }
  std::pair<std::string, Error> Install(const core::Args& a) override { return Text("Install", a); }
  std::pair<std::string, Error> List(const core::Args& a) override { return Text("List", a); }
  std::pair<std::string, Error> Locate(const core::Args& a) override { return Text("Locate", a); }
  std::pair<std::string, Error> Launch(const core::Args& a) override { return Text("Launch", a); }
  std::pair<std::string, Error> Uninstall(const core::Args& a) override {
    return Text("Uninstall", a);
  }
  std::pair<std::string, Error> DownloadMetadata(const core::Args& a) override {
    return Text("DownloadMetadata", a);
  }
  std::pair<std::vector<core::UpdatePkg>, Error> Update(const core::Args& a) override {
    calls["Update"] = a;
    return {{}, Error()};
  }
  std::pair<std::vector<core::RunningPackage>, Error> Running(const core::Args& a) override {
    calls["Running"] = a;
    return {{}, Error()};
  }
};

// Every key of the map is one of the record's, and the record reads the map without error.
template <class R>
void CheckKnown(const core::Args& args) {
  auto [read, err] = R::FromArgs(args);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(R::UnknownKeys(args).empty()) << core::ArgsString(args);
  // The round trip through the record must give the same text, which also catches a key that is
  // known but whose value is dropped or changed on the way.
  EXPECT_EQ(core::ArgsString(read.ToArgs()), core::ArgsString(args));
}

// Fills the fields of other commands too, so that one leaking into a map shows up in the
// comparison. LaunchList is left out because it chooses between the two launch cases, and the test
// sets it itself.
KELTInput Everything(const std::string& command, const std::string& settingsFile) {
  KELTInput in;
  in.Command = command;
  in.IDs = {"a/1"};
  in.PackageIDs = in.Deps = in.ListVersions = true;
  in.FilterVersion = "1.0";
  in.Refs = {"r/2"};
  in.NoLock = in.Force = in.CheckUpdates = true;
  in.FileName = "f.kelt";
  in.Engine = "conan";
  in.Settings = settingsFile;
  in.SkipRunningCheck = true;
  in.LaunchID = "app";
  in.PackageID = "p";
  in.Args = {"-v", "x"};
  in.ListMin = in.All = in.IgnoreVnconf = in.List = in.NoCleanup = true;
  in.VnconfFile = "/w/.vnconf";
  in.Path = "/opt/p";
  in.Package = "pkg/1";
  return in;
}

TEST(McpOptions, EachCommandsMapHoldsItsRecordsKeys) {
  // The file must exist before the first Handle: the list and install cases expect its content,
  // engines = archive, as settings:map[engines:archive], and not its path.
  const std::string settings = kelt::testing::TestHome() + "/s.ini";
  kelt::testing::WriteTestFile(settings, "[settings]\nengines = archive\n");
  // The test keeps its own pointer to the Core it gives the server, so it can read what Handle
  // passed on.
  auto rec = std::make_shared<RecordingCore>();
  auto [server, serr] = KeltServer::New(rec, std::make_shared<kelt_libs::util::Util>(), "1.0.0");
  ASSERT_FALSE(serr) << serr.Message();

  // An empty none means the command must be refused without its fields, as for uninstall, the
  // plain launch and download. For locate two values turn round: limitLatestVersion and useVnconf
  // are false with every field given and true with none.
  const struct {
    std::string command;
    bool launchList;
    const char* op;
    void (*check)(const core::Args&);
    std::string all, none;  // the map with every field given, with none
  } cases[] = {
      {"list", false, "List", CheckKnown<core::ListOptions>,
       "map[deps:true engine:conan fileName:f.kelt filterVersion:1.0 ids:[a/1] json:true "
       "listVersions:true packageIds:true settings:map[engines:archive]]",
       "map[json:true]"},
      {"install", false, "Install", CheckKnown<core::InstallOptions>,
       "map[checkUpdates:true engine:conan fileName:f.kelt force:true json:true noLock:true "
       "refs:[r/2] settings:map[engines:archive]]",
       "map[json:true]"},
      {"uninstall", false, "Uninstall", CheckKnown<core::UninstallOptions>,
       "map[force:true json:true refs:[r/2] skipRunningCheck:true]", ""},
      {"launch", true, "Launch", CheckKnown<core::LaunchOptions>,
       "map[json:true list:true listMin:true]", "map[json:true list:true]"},
      {"launch", false, "Launch", CheckKnown<core::LaunchOptions>,
       "map[args:[-v x] json:true launchId:app packageId:p]", ""},
      {"locate", false, "Locate", CheckKnown<core::LocateOptions>,
       "map[ids:[a/1] json:true limitLatestVersion:false useVnconf:false vnconfFile:/w/.vnconf]",
       "map[json:true limitLatestVersion:true useVnconf:true]"},
      {"update", false, "Update", CheckKnown<core::UpdateOptions>,
       "map[all:true ids:[a/1] json:true list:true noCleanup:true path:/opt/p "
       "skipRunningCheck:true]",
       "map[json:true]"},
      {"download", false, "DownloadMetadata", CheckKnown<core::DownloadMetadataOptions>,
       "map[checkUpdates:true engine:conan fileName:f.kelt json:true ref:pkg/1]", ""},
      {"running", false, "Running", CheckKnown<core::RunningOptions>, "map[json:true refs:[r/2]]",
       "map[json:true]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + (c.launchList ? " (list)" : ""));
    KELTInput all = Everything(c.command, settings);
    all.LaunchList = c.launchList;
    rec->calls.clear();
    auto [text, err] = server->Handle(all);
    ASSERT_FALSE(err) << err.Message();
    // Checked before the lookup below, because operator[] would insert an empty map for an
    // operation that was never called.
    ASSERT_EQ(rec->calls.count(c.op), 1u);
    c.check(rec->calls[c.op]);
    EXPECT_EQ(core::ArgsString(rec->calls[c.op]), c.all);

    // Nothing given: what the command requires is refused before the Core is called.
    KELTInput none;
    // Only the command and the list switch are set, so the launch case with the switch on still
    // expects list:true beside json:true.
    none.Command = c.command;
    none.LaunchList = c.launchList;
    rec->calls.clear();
    auto [ntext, nerr] = server->Handle(none);
    if (c.none.empty()) {
      EXPECT_TRUE(nerr);
      EXPECT_TRUE(rec->calls.empty());
      continue;
    }
    ASSERT_FALSE(nerr) << nerr.Message();
    // No count is needed here: had the Core not been called, operator[] would give an empty map,
    // and that cannot match c.none, which holds json:true in every case that gets this far.
    c.check(rec->calls[c.op]);
    EXPECT_EQ(core::ArgsString(rec->calls[c.op]), c.none);
  }
}

}  // namespace
}  // namespace kelt::kelt_cli::mcp
