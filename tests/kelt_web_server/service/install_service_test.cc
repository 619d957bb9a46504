// The install service over a Core whose answers the test sets: the background operations
// with their records, cancel and the registry, and the queries with their option maps.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/path.h"
#include "kelt_web_server/client/recorder.h"
#include "kelt_web_server/service/fake_core.h"
#include "kelt_web_server/service/install/install.h"
#include "support/test_env.h"

namespace kelt::testing::web {
namespace {

namespace ws = kelt::kelt_web_server;
namespace inst = kelt::kelt_web_server::service::install;
using ws::presenter::Pkg;

struct Fixture : ::testing::Test {
  WsRecorder sent;
  std::shared_ptr<FakeCore> shared = std::make_shared<FakeCore>();
  std::vector<std::shared_ptr<FakeCore>> opCores;  // one per operation, in order made
  std::function<void(FakeCore&)> setupOpCore = [](FakeCore&) {};
  std::mutex mu;
  std::unique_ptr<inst::Service> svc;

  std::shared_ptr<FakeAssets> assets = std::make_shared<FakeAssets>();

  // A service whose shared Core is `shared` and whose operations get fresh fake Cores.
  std::unique_ptr<inst::Service> Make(
      std::shared_ptr<kelt::kelt_libs::util::UtilAPI> util = nullptr) {
    inst::Options o;
    o.send = sent.Fn();
    o.newCore = [this] { return shared; };
    o.util = std::move(util);
    o.webutil = std::make_shared<ws::service::webutil::WebUtil>(
        sent.Fn(),
        [this]() -> std::shared_ptr<cmd::CoreAPI> {
          auto c = std::make_shared<FakeCore>();
          setupOpCore(*c);
          std::lock_guard lk(mu);
          opCores.push_back(c);
          return c;
        },
        assets);
    return std::make_unique<inst::Service>(std::move(o));
  }
  void SetUp() override { svc = Make(); }
  void TearDown() override { svc.reset(); }
};

ws::entities::Pkg P(std::string id, std::string version) {
  ws::entities::Pkg p;
  p.Id = std::move(id);
  p.Version = std::move(version);
  return p;
}

kelt::kelt_core::metadata::RecipePackage RP(std::string id, std::string version) {
  kelt::kelt_core::metadata::RecipePackage r;
  r.Id = std::move(id);
  r.Version = std::move(version);
  return r;
}

std::string PkgsText(std::initializer_list<const char*> specs) {
  // "id/version[:flags]" with flags h (hidden), s (sub-package), y (system), p (has path)
  json::Value a = json::Value::array();
  for (std::string s : specs) {
    std::string flags;
    if (auto c = s.find(':'); c != std::string::npos) {
      flags = s.substr(c + 1);
      s = s.substr(0, c);
    }
    auto slash = s.find('/');
    json::Value p = json::Value::object();
    p["id"] = s.substr(0, slash);
    p["version"] = s.substr(slash + 1);
    if (flags.find('h') != std::string::npos) p["hidden"] = true;
    if (flags.find('s') != std::string::npos) p["subPackage"] = true;
    if (flags.find('y') != std::string::npos) p["packageType"] = "system";
    if (flags.find('p') != std::string::npos) p["path"] = "/opt/" + s;
    a.push_back(p);
  }
  return json::Dump(a);
}

TEST_F(Fixture, InstallRecordsFromStartToEnd) {
  setupOpCore = [](FakeCore& c) {
    c.install = [&c](const cmd::Args& a) -> std::pair<std::string, Error> {
      auto refs = std::get<std::vector<std::string>>(a.at("refs").v);
      c.Report(0, "Installing packages...");
      if (refs[0] == "bad/1.0") return {"", Error::New("bad broke")};
      // Both calls install the shared dependency "dep".
      return {PkgsText({(refs[0] + ":p").c_str(), "dep/2.0:p", "hid/1:hp", "sub/1:sp", "sys/1:yp"}),
              Error()};
    };
  };
  std::vector<ws::entities::Pkg> req = {P("a", "1.0"), P("bad", "1.0"), P("b", "")};
  ASSERT_FALSE(svc->Install("client-1", "op-1", req));
  auto recs = sent.Records("op-1");
  ASSERT_GE(recs.size(), 5u);  // start, a report per call, end
  const json::Value& start = recs.front();
  EXPECT_EQ(start["status"], "inProgress");
  EXPECT_EQ(start["label"], "Installing");
  EXPECT_EQ(start["subLabel"], "Starting install");
  EXPECT_EQ(start["progress"], 0);
  EXPECT_TRUE(start["result"].is_null());
  EXPECT_EQ(start["timeEnded"], 0);
  // A report changes only "progress" and "subLabel" of the start record.
  const json::Value& report = recs[1];
  EXPECT_EQ(report["subLabel"], "Installing packages...");
  for (const char* k : {"operationId", "status", "label", "result", "timeStarted", "timeEnded"})
    EXPECT_EQ(report[k], start[k]) << k;
  const json::Value& end = recs.back();
  EXPECT_EQ(end["status"], "error");
  EXPECT_EQ(end["label"], "Error Installing");
  EXPECT_EQ(end["error"], "installation failed with error: bad broke");
  EXPECT_EQ(end["progress"], 100);
  EXPECT_GT(end["timeEnded"].get<int64_t>(), 0);
  EXPECT_EQ(end["timeStarted"], start["timeStarted"]);
  // a, b, the shared dependency once, and the three that the count leaves out.
  ASSERT_EQ(end["result"].size(), 6u);
  EXPECT_EQ(end["subLabel"], "3 package(s) installed");
  for (const auto& p : end["result"]) EXPECT_EQ(p["installed"], true);
  // Every record went to the operation's own client; a version-less package is the bare id.
  {
    std::lock_guard lk(sent.mu);
    for (auto& [c, m] : sent.msgs) EXPECT_EQ(c, "client-1");
  }
  auto calls = opCores.at(0)->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], "Install map[checkUpdates:true json:true noLock:true refs:[a/1.0]]");
  EXPECT_EQ(calls[2], "Install map[checkUpdates:true json:true noLock:true refs:[b]]");
  for (int i = 0; i < 500 && svc->Registered("op-1"); ++i)  // removed right after the end
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_FALSE(svc->Registered("op-1"));
}

TEST_F(Fixture, CancelStopsTheInstallBeforeTheNextPackage) {
  std::mutex m;
  std::condition_variable cv;
  bool inside = false, cancelled = false;
  setupOpCore = [&](FakeCore& c) {
    c.install = [&](const cmd::Args&) -> std::pair<std::string, Error> {
      std::unique_lock lk(m);
      inside = true;
      cv.notify_all();
      cv.wait(lk, [&] { return cancelled; });
      return {"", ErrCancelled()};
    };
    c.cancel = [&] {
      std::lock_guard lk(m);
      cancelled = true;
      cv.notify_all();
      return Error();
    };
  };
  ASSERT_FALSE(svc->Install("c", "op-x", {P("p1", "1"), P("p2", "1"), P("p3", "1")}));
  {
    std::unique_lock lk(m);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return inside; }));
  }
  EXPECT_EQ(svc->Cancel("nope").Message(),
            "could not find cancel operation with operation id: [nope]");
  ASSERT_FALSE(svc->Cancel("op-x"));
  auto end = sent.Records("op-x").back();
  EXPECT_EQ(end["status"], "error");
  EXPECT_EQ(end["error"], "installation failed with error: cancelled");
  EXPECT_EQ(opCores.at(0)->Calls().size(), 1u);  // p2 and p3 never started
  // Once ended (its entry goes right after the end record) the operation is gone.
  for (int i = 0; i < 500 && svc->Registered("op-x"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(svc->Cancel("op-x").Message(),
            "could not find cancel operation with operation id: [op-x]");
}

// A page follows an operation by its id: an id is never run twice in the service's life, and a
// package that one operation is installing is not installed by a second one meanwhile.
TEST_F(Fixture, ReusedIdAndBusyPackageAreRefused) {
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  bool release = false;
  setupOpCore = [&](FakeCore& c) {
    c.install = [&](const cmd::Args&) -> std::pair<std::string, Error> {
      std::unique_lock lk(m);
      ++started;
      cv.notify_all();
      cv.wait(lk, [&] { return release; });
      return {"[]", Error()};
    };
  };
  ASSERT_FALSE(svc->Install("c", "same", {P("first", "1")}));
  {
    std::unique_lock lk(m);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return started == 1; }));
  }
  // While it runs: the same id for any kind, and the same package under a new id.
  EXPECT_EQ(svc->Install("c", "same", {P("second", "1")}).Message(),
            "operation id same was already used");
  EXPECT_EQ(svc->Uninstall("c", "same", {P("second", "1")}).Message(),
            "operation id same was already used");
  Error busy = svc->Install("c", "other", {P("second", "1"), P("first", "2")});
  EXPECT_EQ(busy.Message(), "package first is already being installed");
  // The route answers both as a conflict, and names where the package is being installed.
  EXPECT_TRUE(busy.Is(ws::service::ErrAlreadyInstalling()));
  EXPECT_TRUE(svc->Install("c", "same", {P("x", "1")}).Is(ws::service::ErrOperationIdUsed()));
  EXPECT_EQ(svc->InstallingOperation("first"), "same");
  EXPECT_EQ(svc->InstallingOperation("second"), "");
  // Refused operations took nothing: "other" is still free, and so is "second".
  ASSERT_FALSE(svc->Update("c", "other", {P("second", "1")}));
  {
    std::lock_guard lk(m);
    release = true;
    cv.notify_all();
  }
  EXPECT_EQ(sent.End("same")["status"], "success");
  EXPECT_FALSE(sent.End("other").is_null());
  EXPECT_EQ(started, 1);
  EXPECT_EQ(svc->InstallingOperation("first"), "");
  // Once ended, the package may be installed again, but never under a used id.
  EXPECT_EQ(svc->Install("c", "same", {P("first", "1")}).Message(),
            "operation id same was already used");
  EXPECT_EQ(svc->Install("c", "other", {P("first", "1")}).Message(),
            "operation id other was already used");
  ASSERT_FALSE(svc->Install("c", "third", {P("first", "1")}));
  EXPECT_EQ(sent.End("third")["status"], "success");
  EXPECT_EQ(started, 2);
}

TEST_F(Fixture, RefusedAndFailedOperations) {
  EXPECT_EQ(svc->Install("c", "o", {}).Message(), "package list cannot be empty when installing");
  EXPECT_EQ(svc->Uninstall("c", "o", {}).Message(),
            "package list cannot be empty when uninstalling");
  EXPECT_EQ(svc->Update("c", "o", {}).Message(), "package list cannot be empty when updating");

  setupOpCore = [](FakeCore& c) {
    c.uninstall = [](const cmd::Args&) -> std::pair<std::string, Error> {
      return {PkgsText({"a/1:p", "s/1:py"}), Error::New("hook failed")};
    };
    c.update = [](const cmd::Args&) -> std::pair<std::vector<cmd::UpdatePkg>, Error> {
      cmd::UpdatePkg with, without;
      with.UpdatedPkg = std::make_shared<cmd::LocalPackage>();
      with.UpdatedPkg->Id = "a";
      with.UpdatedPkg->Version = "2.0";
      with.UpdatedPkg->Label = "A";
      with.UpdatedPkg->Path = "/opt/a";
      without.OriginalPkg = std::make_shared<cmd::LocalPackage>();
      return {{with, without}, Error()};
    };
  };
  ASSERT_FALSE(svc->Uninstall("c", "un", {P("a", "1"), P("s", "")}));
  auto un = sent.Records("un").back();
  EXPECT_EQ(un["status"], "error");
  EXPECT_EQ(un["label"], "Error Uninstalling");
  EXPECT_EQ(un["error"], "uninstall failed with error: hook failed");
  EXPECT_EQ(un["subLabel"], "1 package(s) uninstalled");
  for (const auto& p : un["result"]) EXPECT_EQ(p["installed"], false);
  EXPECT_EQ(opCores.at(0)->Calls()[0],
            "Uninstall map[force:true json:true refs:[a/1 s] skipRunningCheck:true]");

  ASSERT_FALSE(svc->Update("c", "up", {P("a", "1"), P("b", "1")}));
  auto up = sent.Records("up").back();
  EXPECT_EQ(up["status"], "success");
  EXPECT_EQ(up["label"], "Successful Update");
  EXPECT_EQ(up["subLabel"], "1 package(s) updated");
  ASSERT_EQ(up["result"].size(), 1u);
  EXPECT_EQ(up["result"][0]["id"], "a");
  EXPECT_EQ(up["result"][0]["path"], "");  // only id, version, label
  EXPECT_EQ(up["result"][0]["installed"], true);
  EXPECT_EQ(opCores.at(1)->Calls()[0], "Update map[ids:[a b] skipRunningCheck:true]");
}

TEST_F(Fixture, ListAsksForIdsThenPackages) {
  shared->list = [](const cmd::Args& a) -> std::pair<std::string, Error> {
    if (std::get<bool>(a.at("packageIds").v)) return {R"(["a","b"])", Error()};
    return {R"([{"id":"a","version":"1","path":"/p"},{"id":"b","packageType":"sdk","unknown":1}])",
            Error()};
  };
  auto [list, err] = svc->List();
  ASSERT_FALSE(err);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].PackageType, "Other");  // an empty type becomes "Other"
  EXPECT_TRUE(list[0].Installed);
  EXPECT_EQ(list[1].PackageType, "sdk");
  auto calls = shared->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], "List map[json:true packageIds:true]");
  EXPECT_EQ(calls[1], "List map[ids:[a b] json:true packageIds:false]");

  shared->list = [](const cmd::Args& a) -> std::pair<std::string, Error> {
    return {std::get<bool>(a.at("packageIds").v) ? "[]" : "null", Error()};
  };
  auto [empty, eerr] = svc->List();
  EXPECT_FALSE(eerr);
  EXPECT_TRUE(empty.empty());

  shared->list = [](const cmd::Args&) -> std::pair<std::string, Error> {
    return {"", Error::New("catalogue unreadable")};
  };
  EXPECT_EQ(svc->List().second.Message(), "could not list with error: catalogue unreadable");
  shared->list = [](const cmd::Args&) -> std::pair<std::string, Error> { return {"{", Error()}; };
  EXPECT_EQ(svc->List().second.Message().rfind("could not unmarshal with error: ", 0), 0u);
}

// Lists are let in in the order they asked: a freed place goes to the one waiting, not to one
// that asks right after the release (as the place's own holder does here, at once).
TEST(ListSlots, AFreedPlaceGoesToTheLongestWaiting) {
  inst::ListSlots slots(1);
  std::mutex mu;
  std::vector<std::string> order;
  auto enter = [&](const std::string& who) {
    slots.Acquire();
    {
      std::lock_guard lk(mu);
      order.push_back(who);
    }
    slots.Release();
  };
  slots.Acquire();
  std::thread first([&] { enter("first"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // until it waits
  std::thread second([&] { enter("second"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  slots.Release();
  enter("holder again");
  first.join();
  second.join();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "holder again"}));
}

// A list reply holds its slot until it has been written: four replies on their way, and the
// fifth list waits until one of them lets go.
TEST_F(Fixture, AListReplyHoldsItsSlotUntilWritten) {
  shared->list = [](const cmd::Args& a) -> std::pair<std::string, Error> {
    if (std::get<bool>(a.at("packageIds").v)) return {R"(["a"])", Error()};
    return {R"([{"id":"a","version":"1"}])", Error()};
  };
  std::vector<ws::service::ListReply> written;
  for (int i = 0; i < 4; ++i) {
    written.push_back(svc->AnswerList());
    ASSERT_EQ(written.back().status, 200);
    ASSERT_TRUE(written.back().shared_body);
    EXPECT_EQ(*written.back().shared_body,
              R"({"data":[{"id":"a","version":"1","label":"","description":"","icon":"",)"
              R"("packageType":"Other","keltPropertyMap":null,"installerType":"",)"
              R"("installations":null,"dependencies":null,"path":"","subPackage":false,)"
              R"("hidden":false,"userAdded":false,"isRunning":false,"installed":false}],)"
              R"("error":null,"status":true})");
  }
  std::atomic<bool> fifth{false};
  std::thread waiting([&] {
    ws::service::ListReply r = svc->AnswerList();
    fifth = r.status == 200;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fifth) << "a fifth list ran while four replies were held";
  written.pop_back();  // one reply has gone out
  waiting.join();
  EXPECT_TRUE(fifth);

  // A failed list answers 500 with its error, and lets go of its slot as well.
  written.clear();
  shared->list = [](const cmd::Args&) -> std::pair<std::string, Error> {
    return {"", Error::New("catalogue unreadable")};
  };
  for (int i = 0; i < 5; ++i) {
    ws::service::ListReply r = svc->AnswerList();
    EXPECT_EQ(r.status, 500);
    ASSERT_TRUE(r.shared_body);
    EXPECT_EQ(*r.shared_body,
              R"({"data":null,"error":"could not list with error: catalogue unreadable",)"
              R"("status":false})");
  }
}

// Lists asked for while another list reads are answered together by the next read, which
// starts after each of them asked: they see the catalogue as it is then, with one read and one
// text for all. A list asked for once that read has started waits for a read of its own.
TEST_F(Fixture, ListsAskedForWhileOneReadsShareTheNextRead) {
  std::mutex m;
  std::condition_variable cv;
  int generation = 1;  // what the catalogue holds now
  int started = 0, let_through = 0, read_generation = 0;
  shared->list = [&](const cmd::Args& a) -> std::pair<std::string, Error> {
    std::unique_lock lk(m);
    if (std::get<bool>(a.at("packageIds").v)) {
      const int me = ++started;
      read_generation = generation;
      cv.notify_all();
      cv.wait(lk, [&] { return let_through >= me; });
      return {R"(["a"])", Error()};
    }
    return {R"([{"id":"a","version":")" + std::to_string(read_generation) + R"("}])", Error()};
  };
  auto started_reads = [&](int n) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, std::chrono::seconds(20), [&] { return started >= n; });
  };
  auto waiting = [&](size_t n) {
    for (int i = 0; i < 2000 && svc->ListsWaitingForARead() != n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return svc->ListsWaitingForARead() == n;
  };
  auto let = [&](int n) {
    std::lock_guard lk(m);
    let_through = n;
    cv.notify_all();
  };
  auto version_of = [](const ws::service::ListReply& r) {
    if (!r.shared_body) return std::string("no body");
    const std::string& b = *r.shared_body;
    const size_t at = b.find(R"("version":")");
    return at == std::string::npos ? b : b.substr(at + 11, b.find('"', at + 11) - at - 11);
  };

  std::vector<ws::service::ListReply> replies(5);
  std::vector<std::thread> askers;
  askers.emplace_back([&] { replies[0] = svc->AnswerList(); });
  ASSERT_TRUE(started_reads(1));
  for (int i = 1; i <= 3; ++i) askers.emplace_back([&, i] { replies[i] = svc->AnswerList(); });
  ASSERT_TRUE(waiting(3)) << svc->ListsWaitingForARead();
  {
    std::lock_guard lk(m);
    generation = 2;  // the catalogue changes after the three asked, before their read
  }
  let(1);
  ASSERT_TRUE(started_reads(2));
  EXPECT_EQ(svc->ListsWaitingForARead(), 0u) << "a read took in a list after it started";
  askers.emplace_back([&] { replies[4] = svc->AnswerList(); });
  ASSERT_TRUE(waiting(1));
  {
    std::lock_guard lk(m);
    generation = 3;
  }
  let(3);
  for (auto& t : askers) t.join();

  EXPECT_EQ(version_of(replies[0]), "1");
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(replies[i].status, 200);
    EXPECT_EQ(version_of(replies[i]), "2") << i;
    EXPECT_EQ(replies[i].shared_body, replies[1].shared_body) << "one text for the batch";
  }
  EXPECT_EQ(version_of(replies[4]), "3");
  EXPECT_EQ(started, 3) << "three reads for five lists";
}

TEST_F(Fixture, LocateOptionsAndNoResults) {
  shared->locate = [](const cmd::Args& a) -> std::pair<std::string, Error> {
    if (a.count("ids")) return {"", Error::New("no results found")};
    return {R"([{"id":"x","version":"1","installations":["/i"]}])", Error()};
  };
  auto [all, err] = svc->Locate("");
  ASSERT_FALSE(err);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].PackageType, "");  // kept empty here
  EXPECT_TRUE(all[0].Installed);
  auto [none, nerr] = svc->Locate("x");
  EXPECT_FALSE(nerr);
  EXPECT_TRUE(none.empty());
  auto calls = shared->Calls();
  EXPECT_EQ(calls[0], "Locate map[json:true]");
  EXPECT_EQ(calls[1], "Locate map[ids:[x] json:true]");
  shared->locate = [](const cmd::Args&) -> std::pair<std::string, Error> {
    return {"", Error::New("db locked")};
  };
  EXPECT_EQ(svc->Locate("").second.Message(), "could not locate tool with error: db locked");
}

TEST_F(Fixture, RecipesAndTheirFolder) {
  // The interface content: a folder of the test's own, as the mirror would give it.
  const std::string gui = MakeTempDir("gui");
  WriteTestFile(gui + "/recipes/full-install.toml", "x");
  WriteTestFile(gui + "/technologies.json",
                R"([{"id":"t","recipeFile":"t.toml","label":"T","required":true}])");
  assets->dir = gui;
  inst::Service& s = *svc;

  std::string read_path;
  shared->readRecipeFile = [&](const std::string& p) -> std::pair<cmd::Recipe, Error> {
    read_path = p;
    cmd::Recipe r;
    r.Packages = {RP("a", "1.0"), RP("b", "")};
    return {r, Error()};
  };
  shared->list = [](const cmd::Args&) -> std::pair<std::string, Error> {
    return {R"([{"id":"a","version":"1.0"}])", Error()};
  };
  auto [pkgs, err] = s.ListRecipe("full-install.toml");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(read_path, gui + "/recipes/full-install.toml");
  EXPECT_EQ(shared->Calls().back(), "List map[ids:[a/1.0 b] json:true packageIds:false]");
  EXPECT_EQ(pkgs.size(), 1u);
  for (const char* bad : {"../technologies.json", "/etc/passwd", "a/../../x", ""})
    EXPECT_TRUE(s.ListRecipe(bad).second) << bad;

  // An import gives what the catalogue has for the file and, beside it, what the file asked
  // for as written: a pinned version the catalogue lacks and an id it does not know.
  shared->readRecipeContent = [](const std::string&) -> std::pair<cmd::Recipe, Error> {
    cmd::Recipe r;
    r.Packages = {RP("a", "7.7.7"), RP("zeta", "2.0")};
    return {r, Error()};
  };
  auto [asked, aerr] = s.ImportRecipe("[dependency]\n");
  ASSERT_FALSE(aerr) << aerr.Message();
  EXPECT_EQ(shared->Calls().back(), "List map[ids:[a/7.7.7 zeta/2.0] json:true packageIds:false]");
  ASSERT_EQ(asked.packages.size(), 1u);
  EXPECT_EQ(asked.packages[0].Version, "1.0");
  ASSERT_EQ(asked.wanted.size(), 2u);
  EXPECT_EQ(asked.wanted[0].Id + "/" + asked.wanted[0].Version, "a/7.7.7");
  EXPECT_EQ(asked.wanted[1].Id + "/" + asked.wanted[1].Version, "zeta/2.0");

  // A recipe without packages lists as empty, without asking the Core.
  shared->readRecipeContent = [](const std::string&) -> std::pair<cmd::Recipe, Error> {
    return {{}, Error()};
  };
  size_t before = shared->Calls().size();
  auto [imported, ierr] = s.ImportRecipe("");
  EXPECT_FALSE(ierr);
  EXPECT_TRUE(imported.packages.empty());
  EXPECT_TRUE(imported.wanted.empty());
  EXPECT_EQ(shared->Calls().size(), before);

  auto [tech, terr] = s.FetchTechnologies();
  ASSERT_FALSE(terr);
  ASSERT_EQ(tech.size(), 1u);
  EXPECT_TRUE(tech[0].Required);
  std::filesystem::remove(gui + "/technologies.json");
  EXPECT_EQ(s.FetchTechnologies().second.Message(),
            "cannot find technologies file " + gui + "/technologies.json");
}

TEST_F(Fixture, ExportRecipeLayout) {
  EXPECT_EQ(svc->ExportRecipe({}).first, "\n[dependency]\n");
  auto alpha = RP("alpha.x", "2.0");
  alpha.Force = true;
  alpha.InstallerType = "conan";
  alpha.User = "u";
  alpha.Channel = "c";
  std::vector<kelt::kelt_core::metadata::RecipePackage> refs = {RP("zeta", "1.0"), alpha,
                                                                RP("zeta", "2.0")};
  EXPECT_EQ(
      svc->ExportRecipe(refs).first,
      "\n[dependency]\n"
      "  \"alpha.x\" = [{ channel = \"c\", force = true, installer = \"conan\", user = \"u\", "
      "version = \"2.0\" }]\n"
      "  zeta = [{ version = \"1.0\" }, { version = \"2.0\" }]\n");
}

TEST_F(Fixture, UpdateSiteAndLogArchive) {
  auto util = std::make_shared<kelt::kelt_libs::util::Util>();
  svc = Make(util);
  inst::Service& s = *svc;
  struct Case {
    const char* value;
    const char* resource;
    const char* want;
  } cases[] = {
      {"https://u.example/app/", "/latest.json", "https://u.example/app/latest.json"},
      {"https://u.example/app//", "x", "https://u.example/app/x"},
      {"https://u.example/app/", "", "https://u.example/app/"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(util->UpdateSettings({{"zendrelInstallerUpdates", c.value}}));
    auto [url, err] = s.ZendrelInstallerUpdates(c.resource);
    EXPECT_FALSE(err);
    EXPECT_EQ(url, c.want) << c.value << " " << c.resource;
  }

  std::string tmp_dir;
  shared->exportLogs = [&](const std::string& dir,
                           bool overwrite) -> std::pair<std::string, Error> {
    tmp_dir = dir;
    EXPECT_TRUE(overwrite);
    WriteTestFile(dir + "/kelt_logs_7.zip", "PKzip");
    return {dir + "/kelt_logs_7.zip", Error::New("one source missing")};  // still delivered
  };
  auto [bytes, name, err] = s.ExportLogsDownload();
  ASSERT_FALSE(err);
  EXPECT_EQ(bytes, "PKzip");
  EXPECT_EQ(name, "kelt_logs_7.zip");
  EXPECT_NE(path::Base(tmp_dir).rfind("kelt-logs", 0), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(tmp_dir));  // never outlives the request
  shared->exportLogs = [](const std::string&, bool) -> std::pair<std::string, Error> {
    return {"", Error::New("zip failed")};
  };
  EXPECT_EQ(std::get<2>(s.ExportLogsDownload()).Message().rfind("failed to read zip file:", 0), 0u);
}

TEST_F(Fixture, SyncToolTakesOnlyValidIdsAndFolders) {
  const std::string dir = MakeTempDir("tool");
  std::vector<std::string> synced;
  shared->syncTools =
      [&](const std::vector<cmd::LocalPackage>& added) -> std::pair<cmd::ToolsPackagesMap, Error> {
    synced.push_back(added.at(0).Id);
    return {{}, Error()};
  };
  struct Case {
    std::string id, path;
    bool ok;
  } cases[] = {
      {"my-tool", dir, true},
      {"", dir, false},
      {"../x", dir, false},
      {"a b", dir, false},
      {"my-tool", "relative/dir", false},
      {"my-tool", dir + "/missing", false},
      {"my-tool", dir + "/../tool", false},
  };
  for (const auto& c : cases) {
    cmd::LocalPackage p;
    p.Id = c.id;
    p.Path = c.path;
    EXPECT_EQ(!svc->SyncTool(p), c.ok) << c.id << " " << c.path;
  }
  EXPECT_EQ(synced, std::vector<std::string>{"my-tool"});
}

}  // namespace
}  // namespace kelt::testing::web
