// The option records: their keys, the maps they write and read, and the errors the Core's
// operations give through them, in the order the operations take their options.
#include "kelt_core/commands/options.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "installed_fixture.h"

namespace kelt::kelt_core::commands {
namespace {

using StringList = ArgValue::StringList;
using StringMap = ArgValue::StringMap;

// Every field set to a value other than its kind's zero value.
template <class R>
R FullySet() {
  R r;
  for (const auto& f : R::Fields()) {
    std::visit(
        [&](auto member) {
          using T = std::remove_cvref_t<decltype(*(r.*member))>;
          if constexpr (std::is_same_v<T, bool>) {
            r.*member = true;
          } else if constexpr (std::is_same_v<T, std::string>) {
            r.*member = std::string("v-") + f.key;
          } else if constexpr (std::is_same_v<T, StringList>) {
            r.*member = StringList{f.key, "x"};
          } else {
            r.*member = StringMap{{f.key, "v"}};
          }
        },
        f.member);
  }
  return r;
}

template <class R>
void CheckRoundTrip(const std::string& name) {
  SCOPED_TRACE(name);
  const Args written = FullySet<R>().ToArgs();
  EXPECT_EQ(written.size(), R::Fields().size());
  // Every key the writer writes is one the reader reads, with its value.
  auto [read, err] = R::FromArgs(written);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(ArgsString(read.ToArgs()), ArgsString(written));
  for (const auto& f : R::Fields()) {
    std::visit([&](auto member) { EXPECT_TRUE(read.*member) << f.key; }, f.member);
  }
  // Nothing set, nothing written.
  EXPECT_TRUE(R().ToArgs().empty());
}

// Each operation takes its keys in its own order, not the map's: that order decides which
// wrong type is reported when several are.
TEST(OptionRecords, TheFirstWrongKeyInTheOperationsOrderIsReported) {
  const struct {
    std::string name;
    Error got;
    std::string error;
  } cases[] = {
      {"install", InstallOptions::FromArgs({{"json", 5}, {"refs", 5}, {"settings", 5}}).second,
       "refs parameter of wrong type: 5 (expected []string)"},
      {"uninstall", UninstallOptions::FromArgs({{"force", 5}, {"includeDeps", 5}}).second,
       "includeDeps parameter of wrong type: 5 (expected bool)"},
      {"update", UpdateOptions::FromArgs({{"all", 5}, {"list", 5}, {"path", 5}}).second,
       "list parameter of wrong type: 5 (expected bool)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got.Message(), c.error) << c.name;
}

TEST(OptionRecords, FullySetRecordsRoundTrip) {
  CheckRoundTrip<InstallOptions>("install");
  CheckRoundTrip<ListOptions>("list");
  CheckRoundTrip<LocateOptions>("locate");
  CheckRoundTrip<LocateApacksOptions>("locate apacks");
  CheckRoundTrip<LaunchOptions>("launch");
  CheckRoundTrip<DownloadMetadataOptions>("download metadata");
  CheckRoundTrip<HookOptions>("hooks");
  CheckRoundTrip<RunningOptions>("running");
  CheckRoundTrip<UninstallOptions>("uninstall");
  CheckRoundTrip<UpdateOptions>("update");
}

TEST(OptionRecords, SetFieldsAreWrittenEvenAtTheirDefault) {
  InstallOptions o;
  o.json = false;
  o.refs = StringList{};
  o.fileName = "";
  EXPECT_EQ(ArgsString(o.ToArgs()), "map[fileName: json:false refs:[]]");
  // A key of no field is not read, so a misspelt key in a hand-made map reads as nothing:
  // UnknownKeys is what finds it.
  const Args misspelt{{"jsno", true}, {"refs", StringList{}}};
  auto [read, err] = InstallOptions::FromArgs(misspelt);
  EXPECT_FALSE(err);
  EXPECT_EQ(ArgsString(read.ToArgs()), "map[refs:[]]");
  EXPECT_EQ(InstallOptions::UnknownKeys(misspelt), std::vector<std::string>{"jsno"});
  EXPECT_TRUE(InstallOptions::UnknownKeys(o.ToArgs()).empty());
}

// How a value of another kind is taken: the error of the first checked key in the table's
// order (not the map's), nothing for lenient keys, and the field's own error for deferred
// keys, which their operations report later.
TEST(OptionRecords, ValuesOfAnotherKind) {
  const struct {
    std::string name;
    std::function<std::pair<Error, std::string>()> read;  // FromArgs's error, field error
    std::string error, fieldError;
  } cases[] = {
      {"install: table order",
       [] {
         auto [o, e] = InstallOptions::FromArgs({{"fileName", 5}, {"refs", 5}});
         return std::pair{e, o.fileName.wrongType.Message()};
       },
       "refs parameter of wrong type: 5 (expected []string)",
       "fileName parameter of wrong type: 5 (expected string)"},
      {"install: a JSON true is no bool",
       [] {
         auto [o, e] = InstallOptions::FromArgs({{"json", json::Value(true)}});
         return std::pair{e, std::string(o.json ? "set" : "")};
       },
       "json parameter of wrong type: true (expected bool)", ""},
      {"install: null",
       [] {
         auto [o, e] = InstallOptions::FromArgs({{"settings", ArgValue()}});
         return std::pair{e, std::string()};
       },
       "settings parameter of wrong type: <nil> (expected map[string]string)", ""},
      {"list: checkUpdates is deferred",
       [] {
         auto [o, e] = ListOptions::FromArgs({{"checkUpdates", 5}});
         return std::pair{e, o.checkUpdates.wrongType.Message()};
       },
       "", "checkUpdates parameter of wrong type: 5 (expected bool)"},
      {"update: checkUpdates after noCleanup",
       [] {
         auto [o, e] = UpdateOptions::FromArgs({{"checkUpdates", 5}, {"noCleanup", "x"}});
         return std::pair{e, o.skipRunningCheck.wrongType.Message()};
       },
       "noCleanup parameter of wrong type: x (expected bool)", ""},
      {"launch: list as text is no list",
       [] {
         auto [o, e] = LaunchOptions::FromArgs({{"list", "yes"}, {"listMin", 1}});
         return std::pair{e, std::string(o.list || o.listMin ? "set" : "")};
       },
       "", ""},
      {"hooks: ref of another kind is none",
       [] {
         auto [o, e] = HookOptions::FromArgs({{"ref", 7}, {"json", "x"}});
         return std::pair{e, std::string(o.ref ? "set" : "")};
       },
       "", ""},
      {"running: refs is reported as Locate's ids",
       [] {
         auto [o, e] = RunningOptions::FromArgs({{"refs", 5}});
         return std::pair{e, o.refs.wrongType.Message()};
       },
       "", "ids parameter of wrong type: 5 (expected []string)"},
  };
  for (const auto& c : cases) {
    auto [err, field] = c.read();
    EXPECT_EQ(err.Message(), c.error) << c.name;
    EXPECT_EQ(field, c.fieldError) << c.name;
  }
}

// The operations through their records: the same errors as they always gave, each at the
// point where the operation takes that option. The catalogue is the fixture site's.
class OptionOrderTest : public testing::SiteCoreTest {
 protected:
  void SetUp() override {
    SiteCoreTest::SetUp();
    site_.Publish({Tool("tool", "1.0.0")});
  }
};

TEST_F(OptionOrderTest, EachWrongTypeWhereItsOperationTakesIt) {
  const struct {
    std::string name;
    std::function<Error(Core&)> call;
    std::string error;  // "" : no error of a wrong type at all
  } cases[] = {
      // The settings are applied before checkUpdates is taken.
      {"list: settings first",
       [](Core& c) {
         return c.List({{"settings", StringMap{{"", "x"}}}, {"checkUpdates", 5}}).second;
       },
       "UpdateSettings: empty key name"},
      {"list: json before the settings",
       [](Core& c) {
         return c.List({{"settings", StringMap{{"", "x"}}}, {"json", 5}}).second;
       },
       "json parameter of wrong type: 5 (expected bool)"},
      {"locate: table order",
       [](Core& c) {
         return c.Locate({{"uncOutput", 5}, {"useVnconf", 5}}).second;
       },
       "useVnconf parameter of wrong type: 5 (expected bool)"},
      {"locate apacks: table order",
       [](Core& c) {
         return std::get<2>(c.LocateApacks({}, {{"id", 5}, {"vnconfFile", 5}}));
       },
       "vnconfFile parameter of wrong type: 5 (expected string)"},
      // Listing takes listMin and json only.
      {"launch: listing ignores the launch's keys",
       [](Core& c) {
         return c.Launch({{"list", true}, {"launchId", 5}, {"args", 5}}).second;
       },
       ""},
      {"launch: listing takes json",
       [](Core& c) {
         return c.Launch({{"list", true}, {"json", 5}}).second;
       },
       "json parameter of wrong type: 5 (expected bool)"},
      {"launch: args before json",
       [](Core& c) {
         return c.Launch({{"launchId", "x"}, {"json", 5}, {"args", "a b"}}).second;
       },
       "args parameter of wrong type: a b (expected []string)"},
      {"hooks: ref of another kind is missing",
       [](Core& c) {
         return c.RunPostInstall({{"ref", 7}}).second;
       },
       "package reference (ref) is required"},
      {"hooks: json and uncOutput are not read",
       [](Core& c) {
         return c.RunPreUninstall({{"ref", "a/1"}, {"json", 5}, {"uncOutput", 5}}).second;
       },
       ""},
      // refs replaces ids, and the one chosen is reported as Locate's ids.
      {"running: refs replaces a wrong ids",
       [](Core& c) {
         return c.Running({{"ids", 5}, {"refs", StringList{"nothing"}}}).second;
       },
       ""},
      {"running: wrong refs",
       [](Core& c) {
         return c.Running({{"ids", StringList{"a"}}, {"refs", 5}}).second;
       },
       "ids parameter of wrong type: 5 (expected []string)"},
      {"stop: wrong ids",
       [](Core& c) {
         return c.StopRunning({{"ids", "a"}});
       },
       "ids parameter of wrong type: a (expected []string)"},
      {"uninstall: checkUpdates before skipRunningCheck",
       [](Core& c) {
         return c
             .Uninstall({{"refs", StringList{"a"}},
                         {"force", true},
                         {"checkUpdates", 5},
                         {"skipRunningCheck", 5}})
             .second;
       },
       "checkUpdates parameter of wrong type: 5 (expected bool)"},
      {"uninstall: skipRunningCheck",
       [](Core& c) {
         return c.Uninstall({{"refs", StringList{"a"}}, {"force", true}, {"skipRunningCheck", 5}})
             .second;
       },
       "skipRunningCheck parameter of wrong type: 5 (expected bool)"},
      {"update: the id and path check before checkUpdates",
       [](Core& c) {
         return c.Update({{"ids", StringList{"a"}}, {"path", "/x"}, {"checkUpdates", 5}}).second;
       },
       "wrong arguments: both id(s) and path cannot be used together"},
      {"update: checkUpdates before skipRunningCheck",
       [](Core& c) {
         return c.Update({{"checkUpdates", 5}, {"skipRunningCheck", 5}}).second;
       },
       "checkUpdates parameter of wrong type: 5 (expected bool)"},
      {"update: skipRunningCheck",
       [](Core& c) {
         return c.Update({{"skipRunningCheck", 5}}).second;
       },
       "skipRunningCheck parameter of wrong type: 5 (expected bool)"},
      {"update: listing does not take skipRunningCheck",
       [](Core& c) {
         return c.Update({{"list", true}, {"skipRunningCheck", 5}}).second;
       },
       ""},
  };
  for (const auto& c : cases) {
    Error err = c.call(*core_);
    if (c.error.empty()) {
      EXPECT_EQ(err.Message().find("wrong type"), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(err.Message(), c.error) << c.name;
    }
  }
}

// Install takes the core lock before it reads its options, Update takes checkUpdates only
// once it holds the lock: a wait for the lock that ends in a cancel reports the cancel.
TEST_F(OptionOrderTest, TheLockBeforeTheOptionsTakenAfterIt) {
  auto other = NewCore();
  auto [release, lerr] = other->lockCore();
  ASSERT_FALSE(lerr);
  lockCoreSleepFn = [this](std::chrono::milliseconds) { EXPECT_FALSE(core_->Cancel()); };
  EXPECT_EQ(core_->Install({{"refs", 5}}).second.Message(), "cancelled");
  EXPECT_EQ(core_->Update({{"checkUpdates", 5}}).second.Message(), "cancelled");
  // Options Update takes before the lock are still reported first.
  EXPECT_EQ(core_->Update({{"noCleanup", 5}, {"checkUpdates", 5}}).second.Message(),
            "noCleanup parameter of wrong type: 5 (expected bool)");
  lockCoreSleepFn = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  release();
}

}  // namespace
}  // namespace kelt::kelt_core::commands
