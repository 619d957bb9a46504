// A page that reloads while its install runs: with its client id it learns of the running
// operation and its latest progress, can cancel it, and then receives its end.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "kelt_web_server/client/client.h"
#include "kelt_web_server/client/harness.h"
#include "kelt_web_server/service/fake_core.h"

namespace kelt::testing::web {
namespace {

namespace ws = kelt::kelt_web_server;

std::vector<json::Value> Kept(int port, const std::string& client) {
  Reply r = Get(port, "/api/operations/" + client);
  EXPECT_EQ(r.status, 200) << r.body;
  json::Value env;
  EXPECT_FALSE(json::Parse(r.body, env)) << r.body;
  std::vector<json::Value> out;
  for (const auto& m : env["data"]) out.push_back(m["data"]);
  return out;
}

TEST(Reload, ARunningInstallIsFoundByItsClientIdAndCanBeCancelled) {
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
  auto kept = Kept(port, "tab-1");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["operationId"], "op-1");
  EXPECT_EQ(kept[0]["status"], "inProgress");
  EXPECT_EQ(kept[0]["label"], "Installing");
  EXPECT_EQ(kept[0]["subLabel"], "Installing packages...");  // the Core's latest report
  EXPECT_TRUE(Kept(port, "tab-2").empty());

  // The reloaded page, with the same id, cancels and receives the end.
  WsClient page(port, "/ws/tab-1");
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
  kept = Kept(port, "tab-1");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0], end);
}

}  // namespace
}  // namespace kelt::testing::web
