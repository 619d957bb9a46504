// The websocket hub as pages meet it through the application: messages to one page or all in
// the order sent, the echo, and the kept records a page asks for by its client id.
#include "kelt_web_server/hub/hub.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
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
  for (int i = 0; i < 20; ++i)
    hub.SendMessageToClient("alpha", ws::hub::NewMessage("install_progress", i));
  hub.SendMessageToClient("nobody", ws::hub::NewMessage("install_progress", -1));
  hub.SendMessageToClient("", ws::hub::NewMessage("remotes_updated", nullptr));
  for (WsClient* c : {&a1, &a2}) {
    for (int i = 0; i < 20; ++i) {  // in the order sent
      auto f = c->Read();
      ASSERT_TRUE(f);
      json::Value v;
      ASSERT_FALSE(json::Parse(f->data, v));
      EXPECT_EQ(v["type"], "install_progress");
      EXPECT_EQ(v["data"], i);
      EXPECT_EQ(f->data.find("\n \"type\": \"install_progress\""), 1u) << f->data;
    }
    auto last = c->Read();
    ASSERT_TRUE(last);
    EXPECT_NE(last->data.find("remotes_updated"), std::string::npos);
  }
  auto only = b.Read();
  ASSERT_TRUE(only);
  EXPECT_NE(only->data.find("remotes_updated"), std::string::npos);  // no "alpha" message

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

// The kept records of one client id, as GET /api/operations answers them.
std::vector<json::Value> Kept(int port, const std::string& client) {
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

TEST_F(HubTest, RecordsSentWhileAPageIsAwayCanBeAskedForByItsClientId) {
  auto& hub = app->App().Hub();
  ASSERT_EQ(hub.ConnectionCount(), 0u);  // nobody receives these
  hub.SendMessageToClient("alpha", ws::hub::NewMessage("install_progress", Rec("op-1", 10)));
  hub.SendMessageToClient("alpha", ws::hub::NewMessage("install_progress", Rec("op-1", 40)));
  hub.SendMessageToClient("beta", ws::hub::NewMessage("install_progress", Rec("op-2", 5)));
  // Only operation records of a named client are kept.
  hub.SendMessageToClient("", ws::hub::NewMessage("install_progress", Rec("op-all", 1)));
  hub.SendMessageToClient("alpha", ws::hub::NewMessage("remotes_updated", nullptr));
  hub.SendMessageToClient("alpha", ws::hub::NewMessage("install_progress", 7));

  auto alpha = Kept(port, "alpha");
  ASSERT_EQ(alpha.size(), 1u);
  EXPECT_EQ(alpha[0]["progress"], 40);  // the last one
  auto beta = Kept(port, "beta");
  ASSERT_EQ(beta.size(), 1u);
  EXPECT_EQ(beta[0]["operationId"], "op-2");
  EXPECT_TRUE(Kept(port, "nobody").empty());
  EXPECT_TRUE(Kept(port, "alph").empty());
  // An empty id, which the sends address to every page, asks for nothing.
  EXPECT_EQ(Get(port, "/api/operations/").status, 404);

  // The end record stays; a progress record that comes after it does not undo it.
  hub.SendMessageToClient("alpha", ws::hub::NewMessage("install_progress", Rec("op-1", 100, 99)));
  hub.SendMessageToClient("alpha", ws::hub::NewMessage("install_progress", Rec("op-1", 60)));
  alpha = Kept(port, "alpha");
  ASSERT_EQ(alpha.size(), 1u);
  EXPECT_EQ(alpha[0]["timeEnded"], 99);
  EXPECT_EQ(alpha[0]["progress"], 100);
}

TEST_F(HubTest, AnAcceptedOperationCanBeAskedForBeforeItsFirstRecord) {
  const std::string body = R"([{"id":"gcc","version":"1.0"}])";
  for (const char* kind : {"install", "uninstall", "update"}) {
    std::string op = std::string("op-") + kind;
    ASSERT_EQ(PostJson(port, "/api/" + std::string(kind) + "/tab/" + op, body).status, 200);
  }
  auto kept = Kept(port, "tab");
  ASSERT_EQ(kept.size(), 3u);
  for (const auto& r : kept) {
    EXPECT_EQ(r["status"], "inProgress");
    EXPECT_EQ(r["timeEnded"], 0);
    EXPECT_TRUE(r["timeStarted"].get<int64_t>() > 0);
  }
  // A record the operation sent before the route answered is not replaced.
  auto& hub = app->App().Hub();
  hub.SendMessageToClient("tab", ws::hub::NewMessage("install_progress", Rec("fast", 100, 5)));
  ASSERT_EQ(PostJson(port, "/api/install/tab/fast", body).status, 200);
  kept = Kept(port, "tab");
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept.back()["timeEnded"], 5);
  // A refused operation leaves nothing to ask for.
  {
    std::lock_guard lk(install->mu);
    install->fail = Error::New("package list cannot be empty when installing");
  }
  EXPECT_EQ(PostJson(port, "/api/install/other/op-x", body).status, 500);
  EXPECT_TRUE(Kept(port, "other").empty());
}

TEST_F(HubTest, KeptRecordsAreBounded) {
  auto& hub = app->App().Hub();
  hub.SendMessageToClient("c", ws::hub::NewMessage("install_progress", Rec("running", 3)));
  const int ends = static_cast<int>(ws::hub::kKeptEnded) + 5;
  for (int i = 0; i < ends; ++i)
    hub.SendMessageToClient(
        "c", ws::hub::NewMessage("install_progress", Rec("end-" + std::to_string(i), 100, 1 + i)));
  auto kept = Kept(port, "c");
  ASSERT_EQ(kept.size(), ws::hub::kKeptEnded + 1);
  EXPECT_EQ(kept.front()["operationId"], "running");  // a running one is not pushed out by ends
  EXPECT_EQ(kept[1]["operationId"], "end-5");         // the oldest ends went
  EXPECT_EQ(kept.back()["operationId"], "end-" + std::to_string(ends - 1));

  // One record more than the whole store holds: the oldest of all goes.
  const size_t more = ws::hub::kKeptRecords - ws::hub::kKeptEnded;
  for (size_t i = 0; i < more; ++i)
    hub.SendMessageToClient(
        "d", ws::hub::NewMessage("install_progress", Rec("run-" + std::to_string(i), 1)));
  kept = Kept(port, "c");
  ASSERT_EQ(kept.size(), ws::hub::kKeptEnded);
  EXPECT_EQ(kept.front()["operationId"], "end-5");
  auto d = Kept(port, "d");
  EXPECT_EQ(d.size(), more);
  EXPECT_EQ(d.back()["operationId"], "run-" + std::to_string(more - 1));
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
