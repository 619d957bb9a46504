// A page that reloads while its install runs, or another tab after the one that started it
// closed: it learns of the running operation, its packages and its latest progress, can
// cancel it, and then receives its end.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "kelt_web_server/client/client.h"
#include "kelt_web_server/client/harness.h"
#include "kelt_web_server/service/fake_core.h"

namespace kelt::testing::web {
namespace {

namespace ws = kelt::kelt_web_server;

std::vector<json::Value> Kept(int port, const std::string& client,
                              std::vector<json::Value>* packages = nullptr) {
  Reply r = Get(port, "/api/operations/" + client);
  EXPECT_EQ(r.status, 200) << r.body;
  json::Value env;
  EXPECT_FALSE(json::Parse(r.body, env)) << r.body;
  std::vector<json::Value> out;
  for (const auto& m : env["data"]) {
    out.push_back(m["data"]);
    if (packages) packages->push_back(m.value("packages", json::Value()));
  }
  return out;
}

TEST(Reload, ARunningInstallIsFoundByAnyPageAndCanBeCancelled) {
  auto core = std::make_shared<FakeCore>();
  std::mutex m;
  std::condition_variable cv;
  bool inside = false, cancelled = false;
  core->install = [&](const cmd::Args&) -> std::pair<std::string, Error> {
    core->Report(40, "Installing packages...");
    std::unique_lock lk(m);
    inside = true;
    cv.notify_all();
    cv.wait(lk, [&] { return cancelled; });
    return {"", ErrCancelled()};
  };
  core->cancel = [&] {
    std::lock_guard lk(m);
    cancelled = true;
    cv.notify_all();
    return Error();
  };
  ws::app::Services s;
  s.install = InstallServiceOver(core);
  s.distraction = [] { return std::make_shared<NoDistraction>(); };
  s.auth = [](ws::hub::SendFn) { return std::make_shared<NoAuth>(); };
  RunningApp app(s);
  const int port = app.Port();

  // The page that started the install is gone (reloading): nobody holds "tab-1".
  ASSERT_EQ(PostJson(port, "/api/install/tab-1/op-1", R"([{"id":"gcc","version":"12"}])").status,
            200);
  {
    std::unique_lock lk(m);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return inside; }));
  }
  for (const char* client : {"tab-1", "tab-2"}) {
    std::vector<json::Value> packages;
    auto kept = Kept(port, client, &packages);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0]["operationId"], "op-1");
    EXPECT_EQ(kept[0]["status"], "inProgress");
    EXPECT_EQ(kept[0]["label"], "Installing");
    EXPECT_EQ(kept[0]["subLabel"], "Installing packages...");  // the Core's latest report
    EXPECT_EQ(packages[0].dump(), R"([{"id":"gcc","version":"12","label":""}])");
  }

  // Another tab (tab-1 closed for good) cancels and receives the end; the service refused
  // the package meanwhile, naming the operation that installs it.
  Reply busy = PostJson(port, "/api/install/tab-2/op-2", R"([{"id":"gcc","version":"12"}])");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(
      busy.body,
      R"({"data":{"operationId":"op-1","packageId":"gcc"},"error":"package gcc is already being installed","status":false})");
  Reply reused = PostJson(port, "/api/install/tab-2/op-1", R"([{"id":"gdb","version":"1"}])");
  EXPECT_EQ(reused.status, 409);
  EXPECT_EQ(reused.body,
            R"({"data":null,"error":"operation id op-1 was already used","status":false})");
  WsClient page(port, "/ws/tab-2");
  page.SendText("hello");
  auto echo = page.Read();  // registered from here on
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->data, "hello");
  EXPECT_EQ(PostJson(port, "/api/cancel/op-1", "").status, 200);
  json::Value end;
  for (int i = 0; i < 10; ++i) {
    auto f = page.Read(std::chrono::seconds(20));
    ASSERT_TRUE(f);
    json::Value v;
    ASSERT_FALSE(json::Parse(f->data, v));
    if (v["data"]["timeEnded"] != 0) {
      end = v["data"];
      break;
    }
  }
  ASSERT_TRUE(end.is_object());
  EXPECT_EQ(end["status"], "error");
  EXPECT_EQ(end["error"], "installation failed with error: cancelled");
  auto kept = Kept(port, "tab-3");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0], end);
}

}  // namespace
}  // namespace kelt::testing::web
