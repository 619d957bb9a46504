// The websocket hub as pages meet it through the application: messages to one page or all in
// the order sent, the echo, and the kept records a page asks for by its client id.
#include "kelt_web_server/hub/hub.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <map>
#include <thread>

#include "kelt_web_server/app/fake_services.h"
#include "kelt_web_server/client/client.h"

namespace kelt::testing::web {
namespace {

class HubTest : public AppTest {
 protected:
  // Waits until `n` pages are registered.
  void AwaitConnections(size_t n) {
    for (int i = 0; i < 200 && app->App().Hub().ConnectionCount() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(app->App().Hub().ConnectionCount(), n);
  }
};

TEST_F(HubTest, WebsocketTargetedBroadcastAndEcho) {
  WsClient a1(port, "/ws/alpha"), a2(port, "/ws/alpha"), b(port, "/ws/beta");
  for (int i = 0; i < 200 && app->App().Hub().ConnectionCount() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(app->App().Hub().ConnectionCount(), 3u);

  auto& hub = app->App().Hub();
  // An operation's records reach every page, whichever client started it; other messages
  // to a client id reach only its pages.
  for (int i = 0; i < 20; ++i)
    hub.SendMessageToClient("alpha", ws::hub::NewMessage("install_progress", i));
  hub.SendMessageToClient("alpha", ws::hub::NewMessage("alpha_only", nullptr));
  hub.SendMessageToClient("nobody", ws::hub::NewMessage("nobody_only", nullptr));
  hub.SendMessageToClient("", ws::hub::NewMessage("remotes_updated", nullptr));
  for (WsClient* c : {&a1, &a2, &b}) {
    for (int i = 0; i < 20; ++i) {  // in the order sent
      auto f = c->Read();
      ASSERT_TRUE(f);
      json::Value v;
      ASSERT_FALSE(json::Parse(f->data, v));
      EXPECT_EQ(v["type"], "install_progress");
      EXPECT_EQ(v["data"], i);
      EXPECT_EQ(f->data.find("\n \"type\": \"install_progress\""), 1u) << f->data;
    }
    if (c != &b) {
      auto mine = c->Read();
      ASSERT_TRUE(mine);
      EXPECT_NE(mine->data.find("alpha_only"), std::string::npos) << mine->data;
    }
    auto last = c->Read();
    ASSERT_TRUE(last);
    EXPECT_NE(last->data.find("remotes_updated"), std::string::npos) << last->data;
  }

  b.SendText("hello");
  auto echo = b.Read();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->data, "hello");
  EXPECT_FALSE(echo->binary);
  b.SendBinary(std::string("\x00\x01", 2));
  auto bin = b.Read();
  ASSERT_TRUE(bin);
  EXPECT_TRUE(bin->binary);
  EXPECT_EQ(bin->data, std::string("\x00\x01", 2));

  // A closed page is unregistered; a reconnect gets what is sent after it registered.
  a1.Close();
  for (int i = 0; i < 400 && hub.ConnectionCount() > 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(hub.ConnectionCount(), 2u);
}

// The kept records, as GET /api/operations answers them to a page of any client id (each
// message's "packages" in `packages`, by operation id, when it has them).
std::vector<json::Value> Kept(int port, const std::string& client = "any",
                              std::map<std::string, json::Value>* packages = nullptr) {
  Reply r = Get(port, "/api/operations/" + client);
  EXPECT_EQ(r.status, 200) << r.body;
  json::Value env;
  EXPECT_FALSE(json::Parse(r.body, env)) << r.body;
  EXPECT_EQ(env["status"], true);
  EXPECT_TRUE(env["error"].is_null());
  std::vector<json::Value> out;
  for (const auto& m : env["data"]) {
    EXPECT_EQ(m["type"], "install_progress");
    EXPECT_TRUE(m["timestamp"].is_number());
    if (packages && m.contains("packages"))
      (*packages)[m["data"]["operationId"].get<std::string>()] = m["packages"];
    out.push_back(m["data"]);
  }
  return out;
}

json::Value Rec(const std::string& op, int progress, int64_t ended = 0) {
  json::Value v = json::Value::object();
  v["operationId"] = op;
  v["status"] = ended ? "success" : "inProgress";
  v["progress"] = progress;
  v["timeEnded"] = ended;
  return v;
}

TEST_F(HubTest, RecordsSentWhileAPageIsAwayCanBeAskedForByAnyPage) {
  auto& hub = app->App().Hub();
  ASSERT_EQ(hub.ConnectionCount(), 0u);  // nobody receives these
  hub.SendMessageToClient("alpha", ws::hub::NewMessage("install_progress", Rec("op-1", 10)));
  hub.SendMessageToClient("alpha", ws::hub::NewMessage("install_progress", Rec("op-1", 40)));
  hub.SendMessageToClient("beta", ws::hub::NewMessage("install_progress", Rec("op-2", 5)));
  // Only operation records of a named client are kept.
  hub.SendMessageToClient("", ws::hub::NewMessage("install_progress", Rec("op-all", 1)));
  hub.SendMessageToClient("alpha", ws::hub::NewMessage("remotes_updated", nullptr));
  hub.SendMessageToClient("alpha", ws::hub::NewMessage("install_progress", 7));

  // A tab that closed leaves its operations to every other page: a new tab, of a client id
  // that started nothing, is told of them all.
  for (const char* client : {"alpha", "beta", "newcomer"}) {
    auto kept = Kept(port, client);
    ASSERT_EQ(kept.size(), 2u) << client;
    EXPECT_EQ(kept[0]["operationId"], "op-1");
    EXPECT_EQ(kept[0]["progress"], 40);  // the last one
    EXPECT_EQ(kept[1]["operationId"], "op-2");
  }
  EXPECT_EQ(Get(port, "/api/operations/").status, 404);

  // The end record stays; a progress record that comes after it does not undo it.
  hub.SendMessageToClient("alpha", ws::hub::NewMessage("install_progress", Rec("op-1", 100, 99)));
  hub.SendMessageToClient("alpha", ws::hub::NewMessage("install_progress", Rec("op-1", 60)));
  auto kept = Kept(port);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1]["operationId"], "op-1");
  EXPECT_EQ(kept[1]["timeEnded"], 99);
  EXPECT_EQ(kept[1]["progress"], 100);
}

TEST_F(HubTest, AnAcceptedOperationCanBeAskedForBeforeItsFirstRecordWithItsPackages) {
  const std::string body = R"([{"id":"gcc","version":"1.0","label":"GCC"},{"id":"gdb"}])";
  for (const char* kind : {"install", "uninstall", "update"}) {
    std::string op = std::string("op-") + kind;
    ASSERT_EQ(PostJson(port, "/api/" + std::string(kind) + "/tab/" + op, body).status, 200);
  }
  std::map<std::string, json::Value> packages;
  auto kept = Kept(port, "other-tab", &packages);
  ASSERT_EQ(kept.size(), 3u);
  for (const auto& r : kept) {
    EXPECT_EQ(r["status"], "inProgress");
    EXPECT_EQ(r["timeEnded"], 0);
    EXPECT_TRUE(r["timeStarted"].get<int64_t>() > 0);
    EXPECT_EQ(
        packages[r["operationId"].get<std::string>()].dump(),
        R"([{"id":"gcc","version":"1.0","label":"GCC"},{"id":"gdb","version":"","label":""}])");
  }
  // A record the operation sent before the route answered is not replaced, and its packages
  // are still told.
  auto& hub = app->App().Hub();
  hub.SendMessageToClient("tab", ws::hub::NewMessage("install_progress", Rec("fast", 100, 5)));
  ASSERT_EQ(PostJson(port, "/api/install/tab/fast", body).status, 200);
  packages.clear();
  kept = Kept(port, "tab", &packages);
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept.back()["timeEnded"], 5);
  EXPECT_EQ(packages["fast"].size(), 2u);
  // Later records keep the packages.
  hub.SendMessageToClient("tab", ws::hub::NewMessage("install_progress", Rec("op-install", 50)));
  packages.clear();
  kept = Kept(port, "tab", &packages);
  EXPECT_EQ(kept.back()["progress"], 50);
  EXPECT_EQ(packages["op-install"].size(), 2u);
  // A refused operation leaves nothing to ask for.
  {
    std::lock_guard lk(install->mu);
    install->fail = Error::New("package list cannot be empty when installing");
  }
  EXPECT_EQ(PostJson(port, "/api/install/other/op-x", body).status, 500);
  EXPECT_EQ(Kept(port).size(), 4u);
}

TEST_F(HubTest, KeptRecordsAreBounded) {
  auto& hub = app->App().Hub();
  hub.SendMessageToClient("c", ws::hub::NewMessage("install_progress", Rec("running", 3)));
  const int ends = static_cast<int>(ws::hub::kKeptEnded) + 5;
  for (int i = 0; i < ends; ++i)
    hub.SendMessageToClient(
        "c", ws::hub::NewMessage("install_progress", Rec("end-" + std::to_string(i), 100, 1 + i)));
  auto kept = Kept(port);
  ASSERT_EQ(kept.size(), ws::hub::kKeptEnded + 1);
  EXPECT_EQ(kept.front()["operationId"], "running");  // a running one is not pushed out by ends
  EXPECT_EQ(kept[1]["operationId"], "end-5");         // the oldest ends went
  EXPECT_EQ(kept.back()["operationId"], "end-" + std::to_string(ends - 1));

  // One record more than the whole store holds: the oldest of all goes.
  const size_t more = ws::hub::kKeptRecords - ws::hub::kKeptEnded;
  for (size_t i = 0; i < more; ++i)
    hub.SendMessageToClient(
        "d", ws::hub::NewMessage("install_progress", Rec("run-" + std::to_string(i), 1)));
  kept = Kept(port);
  ASSERT_EQ(kept.size(), ws::hub::kKeptRecords);
  EXPECT_EQ(kept.front()["operationId"], "end-5");
  EXPECT_EQ(kept[ws::hub::kKeptEnded]["operationId"], "run-0");
  EXPECT_EQ(kept.back()["operationId"], "run-" + std::to_string(more - 1));
}

// A log line that cannot be written (its file is a full pipe) holds up the send that writes
// it, and only that send: the hub's other work goes on meanwhile.
TEST_F(HubTest, AStalledLogLineHoldsUpNoOtherPage) {
  WsClient page(port, "/ws/alpha");
  AwaitConnections(1);
  auto& hub = app->App().Hub();

  int pipefd[2];
  ASSERT_EQ(::pipe2(pipefd, O_CLOEXEC | O_NONBLOCK), 0);
  ::fcntl(pipefd[1], F_SETPIPE_SZ, 4096);
  const std::string fill(4096, 'x');
  while (::write(pipefd[1], fill.data(), fill.size()) > 0) {
  }
  while (::write(pipefd[1], "x", 1) > 0) {
  }
  ::fcntl(pipefd[1], F_SETFL, ::fcntl(pipefd[1], F_GETFL) & ~O_NONBLOCK);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(pipefd[1], STDERR_FILENO);
  ::close(pipefd[1]);

  std::thread sender(
      [&] { hub.SendMessageToClient("alpha", ws::hub::NewMessage("install_progress", 1)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // into its log line
  auto count = std::async(std::launch::async, [&] { return hub.ConnectionCount(); });
  const bool answered = count.wait_for(std::chrono::seconds(5)) == std::future_status::ready;

  // The log is read again, and the held line ends.
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::thread drain([fd = pipefd[0]] {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  });
  sender.join();
  drain.join();
  EXPECT_TRUE(answered) << "the hub waited for the log";
  EXPECT_EQ(count.get(), 1u);
  auto f = page.Read();
  ASSERT_TRUE(f);
  EXPECT_NE(f->data.find("install_progress"), std::string::npos);
}

}  // namespace
}  // namespace kelt::testing::web
