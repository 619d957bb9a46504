// One service under many pages and many queries at once: nothing fails, no message is lost
// or reordered, and the service is back to its idle threads and connections afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "kelt_web_server/client/client.h"
#include "kelt_web_server/client/harness.h"
#include "kelt_web_server/service/fake_core.h"
#include "kelt_web_server/service/install/install.h"
#include "kelt_web_server/service/webutil/webutil.h"

namespace kelt::testing::web {
namespace {

namespace ws = kelt::kelt_web_server;

// Each live thread of the process has one entry in this directory, so the count includes the
// caller and the server's own threads.
size_t Threads() {
  size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) (void)e, ++n;
  return n;
}

TEST(Load, FiftyPagesAndTwoHundredQueriesAtOnce) {
  auto core = std::make_shared<FakeCore>();
  std::string catalogue = "[";
  for (int i = 0; i < 500; ++i)
    catalogue += std::string(i ? "," : "") + R"({"id":"pkg-)" + std::to_string(i) +
                 R"(","version":"1.0.0","label":"Package","description":"A package"})";
  catalogue += "]";
  // The install service lists in two ways: with packageIds set it gets a single id, otherwise the
  // full 500-package catalogue. The closure refers to the local catalogue string, which outlives
  // the app below.
  core->list = [&](const cmd::Args& a) -> std::pair<std::string, Error> {
    if (std::get<bool>(a.at("packageIds").v)) return {R"(["pkg-0"])", Error()};
    return {catalogue, Error()};
  };
  ws::app::Services s;
  s.install = InstallServiceOver(core);
  s.distraction = [] { return std::make_shared<NoDistraction>(); };
  s.auth = [](ws::hub::SendFn) { return std::make_shared<NoAuth>(); };
  RunningApp app(s);
  // The baseline is taken with the server already running but before the first page or query, so
  // whatever exceeds it later was started by the load.
  const size_t idle_threads = Threads();
  auto& hub = app.App().Hub();

  constexpr int kPages = 50, kMessages = 40, kQueries = 200;
  std::vector<std::unique_ptr<WsClient>> pages;
  // Fifty sockets share ten ids, five sockets to each.
  for (int i = 0; i < kPages; ++i)
    pages.push_back(std::make_unique<WsClient>(app.Port(), "/ws/page-" + std::to_string(i % 10)));
  // Waits up to 2.5 seconds. A page that is not registered yet would miss the first messages and
  // fail the count further down.
  for (int i = 0; i < 500 && hub.ConnectionCount() < kPages; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(hub.ConnectionCount(), static_cast<size_t>(kPages));

  std::atomic<int> failed{0};
  std::vector<std::thread> queries;
  for (int q = 0; q < kQueries; ++q)
    queries.emplace_back([&] {
      try {
        Reply r = Get(app.Port(), "/api/list");
        if (r.status != 200 || r.body.size() < catalogue.size()) ++failed;
      } catch (...) {
        // An exception that left the thread function would end the whole test process, so it is
        // counted as a failure instead.
        ++failed;
      }
    });
  // Meanwhile: operation records of each page's own id (which every page receives), and
  // broadcasts.
  for (int m = 0; m < kMessages; ++m) {
    // The number carries both sender and position: message 7 of page-3 is 3007, split again below
    // with / 1000 and % 1000. This holds while kMessages stays under 1000.
    for (int id = 0; id < 10; ++id)
      hub.SendMessageToClient("page-" + std::to_string(id),
                              ws::hub::NewMessage("install_progress", id * 1000 + m));
    hub.SendMessageToClient("", ws::hub::NewMessage("remotes_updated", m));
  }
  for (auto& t : queries) t.join();
  EXPECT_EQ(failed.load(), 0);
  for (auto& p : pages) {
    int own[10] = {}, all = 0;
    // Each round sends ten progress records and one broadcast, so every page must receive 11 * 40
    // = 440 messages.
    for (int i = 0; i < 11 * kMessages; ++i) {
      auto f = p->Read(std::chrono::seconds(20));
      ASSERT_TRUE(f) << "message " << i << " lost";
      json::Value v;
      ASSERT_FALSE(json::Parse(f->data, v));
      const int data = v["data"].get<int>();
      // Order is checked within each id's stream and within the broadcasts, each with its own
      // counter; how the streams interleave is left open.
      int& next = v["type"] == "install_progress" ? own[data / 1000] : all;
      EXPECT_EQ(data % 1000, next) << "out of order";
      ++next;
    }
    // A 441st message would mean that something was delivered twice.
    EXPECT_FALSE(p->Read(std::chrono::milliseconds(1)));
  }
  pages.clear();
  // Connections and their threads end some time after the clients close, so this polls for up to
  // 10 seconds.
  for (int i = 0; i < 1000 && (hub.ConnectionCount() > 0 || Threads() > idle_threads); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(hub.ConnectionCount(), 0u);
  EXPECT_LE(Threads(), idle_threads);  // every request's thread has ended
}

}  // namespace
}  // namespace kelt::testing::web
