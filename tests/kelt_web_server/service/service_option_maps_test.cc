// The option maps the install service hands to the Core, for every operation and query that
// takes one: only keys of the operation's record, read without error, and the maps the web
// service has always sent.
#include "kelt_core/commands/options.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kelt_web_server/service/fake_core.h"
#include "kelt_web_server/service/install/install.h"

namespace kelt::testing::web {
namespace {

namespace ws = kelt::kelt_web_server;
namespace inst = kelt::kelt_web_server::service::install;

// The maps of every call, from the shared Core and the operations' Cores alike.
struct Captured {
  // Guards maps, since operations may still add to it while the test makes further calls.
  std::mutex mu;
  std::vector<std::pair<std::string, cmd::Args>> maps;

  void Add(const std::string& op, const cmd::Args& a) {
    std::lock_guard lk(mu);
    maps.emplace_back(op, a);
  }
  // Makes a Core record its option maps here and answer with empty successes. The functions keep a
  // pointer to this object, so it has to outlive every Core it was given to.
  void Answer(FakeCore& c) {
    // Builds one recording function per operation. Only the pointers op and answer are captured,
    // which is enough because they are string literals.
    auto text = [this](const char* op, const char* answer) {
      return [this, op, answer](const cmd::Args& a) -> std::pair<std::string, Error> {
        Add(op, a);
        return {answer, Error()};
      };
    };
    c.install = text("Install", "[]");
    c.uninstall = text("Uninstall", "[]");
    c.list = text("List", "[]");
    c.locate = text("Locate", "[]");
    c.launch = text("Launch", "");
    c.update = [this](const cmd::Args& a) -> std::pair<std::vector<cmd::UpdatePkg>, Error> {
      Add("Update", a);
      return {{}, Error()};
    };
    c.running = [this](const cmd::Args& a) -> std::pair<std::vector<cmd::RunningPackage>, Error> {
      Add("Running", a);
      return {{}, Error()};
    };
    c.stopRunning = [this](const cmd::Args& a) {
      Add("StopRunning", a);
      return Error();
    };
    // Takes no option map, so nothing is recorded. One package has a version and the other has
    // none, which gives the refs "a/1.0" and "b" in the List call that ImportRecipe causes.
    c.readRecipeContent = [](const std::string&) -> std::pair<cmd::Recipe, Error> {
      cmd::Recipe r;
      r.Packages.resize(2);
      r.Packages[0].Id = "a";
      r.Packages[0].Version = "1.0";
      r.Packages[1].Id = "b";
      return {r, Error()};
    };
  }
};

template <class R>
std::vector<std::string> Unknown(const cmd::Args& a) {
  // Collects the keys the record does not know and, if reading failed, the error text as well. An
  // empty result therefore means that the map was read in full.
  auto [read, err] = R::FromArgs(a);
  std::vector<std::string> out = R::UnknownKeys(a);
  if (err) out.push_back(err.Message());
  return out;
}

TEST(WebOptions, EveryMapHoldsItsRecordsKeys) {
  Captured cap;
  auto shared = std::make_shared<FakeCore>();
  cap.Answer(*shared);
  auto send = [](const std::string&, const ws::hub::WebSocketMessage&) {};
  inst::Options o;
  o.send = send;
  // The service gets the same Core on each request for one, while the web utility below builds a
  // new Core each time. Both kinds report to the one Captured.
  o.newCore = [shared] { return shared; };
  o.webutil = std::make_shared<ws::service::webutil::WebUtil>(
      send,
      [&cap]() -> std::shared_ptr<cmd::CoreAPI> {
        auto c = std::make_shared<FakeCore>();
        cap.Answer(*c);
        return c;
      },
      std::make_shared<FakeAssets>());
  {
    // The inner scope destroys the service before the maps are examined, so operations still
    // running get to record theirs.
    inst::Service svc(std::move(o));
    ws::entities::Pkg a, b;
    // One package with a version and one without cover both spellings of a ref, "a/1" and "b".
    a.Id = "a";
    a.Version = "1";
    b.Id = "b";
    // The order of these calls matters where an operation is recorded more than once, because the
    // expected lists are compared in order: Locate("") comes before Locate("x"), and FetchUpdates
    // before Update.
    ASSERT_FALSE(svc.List().second);
    ASSERT_FALSE(svc.ImportRecipe("x").second);
    ASSERT_FALSE(svc.Locate("").second);
    ASSERT_FALSE(svc.Locate("x").second);
    ASSERT_FALSE(svc.Running({a, b}).second);
    ASSERT_FALSE(svc.StopRunning({a, b}));
    ASSERT_FALSE(svc.Launch("ui", "p"));
    ASSERT_FALSE(svc.FetchUpdates().second);
    ASSERT_FALSE(svc.Install("c", "i", {a}));
    ASSERT_FALSE(svc.Uninstall("c", "u", {a, b}));
    ASSERT_FALSE(svc.Update("c", "p", {a, b}));
  }  // the service waits for its operations

  // Update passes bare ids, so package a with version 1 appears as "a" there but as "a/1" in the
  // refs of Install and Uninstall.
  const std::map<std::string, std::vector<std::string>> want = {
      {"List",
       {"map[json:true packageIds:true]", "map[ids:[] json:true packageIds:false]",
        "map[ids:[a/1.0 b] json:true packageIds:false]"}},
      {"Locate", {"map[json:true]", "map[ids:[x] json:true]"}},
      {"Running", {"map[json:true refs:[a/1 b]]"}},
      {"StopRunning", {"map[json:true refs:[a/1 b]]"}},
      {"Launch", {"map[launchId:ui packageId:p]"}},
      {"Update", {"map[list:true]", "map[ids:[a b] skipRunningCheck:true]"}},
      {"Install", {"map[checkUpdates:true json:true noLock:true refs:[a/1]]"}},
      {"Uninstall", {"map[force:true json:true refs:[a/1 b] skipRunningCheck:true]"}},
  };
  std::map<std::string, std::vector<std::string>> got;
  // Read without the lock, as the service and its operations have ended by now.
  for (const auto& [op, args] : cap.maps) {
    SCOPED_TRACE(op + " " + cmd::ArgsString(args));
    std::vector<std::string> unknown;
    // Each operation is checked against its own record; Running and StopRunning share one. An
    // operation that matches none of these lines would pass here but fail the comparison with
    // want.
    if (op == "List") unknown = Unknown<cmd::ListOptions>(args);
    if (op == "Locate") unknown = Unknown<cmd::LocateOptions>(args);
    if (op == "Running" || op == "StopRunning") unknown = Unknown<cmd::RunningOptions>(args);
    if (op == "Launch") unknown = Unknown<cmd::LaunchOptions>(args);
    if (op == "Update") unknown = Unknown<cmd::UpdateOptions>(args);
    if (op == "Install") unknown = Unknown<cmd::InstallOptions>(args);
    if (op == "Uninstall") unknown = Unknown<cmd::UninstallOptions>(args);
    EXPECT_EQ(unknown, std::vector<std::string>{});
    got[op].push_back(cmd::ArgsString(args));
  }
  // Comparing the whole maps also catches a call that was made too often, too seldom or not at
  // all.
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace kelt::testing::web
