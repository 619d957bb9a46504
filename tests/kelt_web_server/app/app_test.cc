// The request chain, the routes and their envelopes, against services that answer what the
// test sets.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "kelt_web_server/app/fake_services.h"
#include "kelt_web_server/client/client.h"
#include "kelt_web_server/client/harness.h"
#include "kelt_web_server/embedded/embedded.h"

namespace kelt::testing::web {
namespace {

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install = std::make_shared<FakeInstall>();
    distraction = std::make_shared<FakeDistraction>();
    auth = std::make_shared<FakeAuth>();
    ws::app::Services s;
    s.install = [this](ws::hub::SendFn) { return install; };
    s.distraction = [this] { return distraction; };
    s.auth = [this](ws::hub::SendFn) { return auth; };
    app = std::make_unique<RunningApp>(s);
    port = app->Port();
  }
  void TearDown() override { app.reset(); }
  std::string Own() const { return "http://127.0.0.1:" + std::to_string(port); }

  std::shared_ptr<FakeInstall> install;
  std::shared_ptr<FakeDistraction> distraction;
  std::shared_ptr<FakeAuth> auth;
  std::unique_ptr<RunningApp> app;
  int port = 0;
};

TEST_F(AppTest, RouterRules) {
  struct Case {
    const char* method;
    const char* target;
    int status;
  } cases[] = {
      {"GET", "/api/list", 200},           {"GET", "/API/List", 200},  // letter case
      {"GET", "/api/list/", 200},                                      // one trailing slash
      {"HEAD", "/api/list", 200},                                      // GET answers HEAD
      {"GET", "/api/nothing", 404},                                    // no such route
      {"GET", "/api/install/a/b", 405},                                // the path exists for POST
      {"DELETE", "/api/list", 405},        {"GET", "/api/locate/some-id", 200},
      {"POST", "/api/cancel/op%201", 200},
  };
  for (const auto& c : cases) {
    Reply r = Request(port, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    if (std::string(c.method) == "HEAD") {
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.Header("Content-Length"),
                std::to_string(std::string(R"({"data":[],"error":null,"status":true})").size()));
    }
  }
  Reply nf = Get(port, "/api/nothing");
  EXPECT_EQ(nf.body, "Not Found");
  EXPECT_EQ(Request(port, "GET", "/api/install/a/b").body, "Method Not Allowed");
  // Parameters reach the service as given, letter case kept.
  std::lock_guard lk(install->mu);
  EXPECT_NE(std::find(install->calls.begin(), install->calls.end(), "Locate some-id"),
            install->calls.end());
  EXPECT_NE(std::find(install->calls.begin(), install->calls.end(), "Cancel op 1"),
            install->calls.end());
}

TEST_F(AppTest, EnvelopesOnSuccess) {
  ws::presenter::Pkg p;
  p.Id = "a";
  p.Version = "1.0";
  install->pkgs = {p};
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    const char* want;
  } cases[] = {
      {"GET", "/api/list", "",
       R"({"data":[{"id":"a","version":"1.0","label":"","description":"","icon":"","packageType":"","keltPropertyMap":null,"installerType":"","installations":null,"dependencies":null,"path":"","subPackage":false,"hidden":false,"userAdded":false,"isRunning":false,"installed":false}],"error":null,"status":true})"},
      {"GET", "/api/listzesdk", "", R"({"data":[],"error":null,"status":true})"},
      {"GET", "/api/update", "", R"({"data":[],"error":null,"status":true})"},
      {"GET", "/api/technologies", "", R"({"data":null,"error":null,"status":true})"},
      {"GET", "/api/locatezesdk", "", R"({"data":[],"error":null,"status":true})"},
      {"POST", "/api/install/c1/o1", R"([{"id":"a","version":"1.0","extra":1}])",
       R"({"data":"Installation started","error":null,"status":true})"},
      {"POST", "/api/uninstall/c1/o1", "[]",
       R"({"data":"Installation started","error":null,"status":true})"},
      {"POST", "/api/update/c1/o1", "null",
       R"({"data":"Installation started","error":null,"status":true})"},
      {"POST", "/api/cancel/o1", "ignored",
       R"({"data":"Operation cancelled","error":null,"status":true})"},
      {"POST", "/api/launch", R"({"launchId":"l","packageId":"p"})",
       R"({"data":"Application launched","error":null,"status":true})"},
      {"POST", "/api/running", "[]", R"({"data":[],"error":null,"status":true})"},
      {"POST", "/api/running/stop", "[]",
       R"({"data":"Processes stopped","error":null,"status":true})"},
      {"POST", "/api/sync", R"({"id":"tool","path":"/opt/tool"})",
       R"({"data":"Tool has been synced to tools.json","error":null,"status":true})"},
      {"GET", "/api/distractions", "", R"({"data":null,"error":null,"status":true})"},
      {"GET", "/api/auth/sf/authorize-url", "",
       R"({"data":{"user_code":"ABCD-EFGH","verification_uri":"https://portal.example.test/activate?user_code=ABCD-EFGH"},"error":null,"status":true})"},
      {"GET", "/api/auth/status", "",
       R"({"data":{"authenticated":false},"error":null,"status":true})"},
      {"POST", "/api/auth/logout", "",
       R"({"data":{"message":"Logged out successfully"},"error":null,"status":true})"},
  };
  for (const auto& c : cases) {
    Reply r = Request(port, c.method, c.target, {{"Content-Type", "application/json"}}, c.body);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.Header("Content-Type"), "application/json") << c.target;
    EXPECT_EQ(r.body, c.want) << c.target;
  }
  EXPECT_EQ(install->lastLocal.Path, "/opt/tool");
}

TEST_F(AppTest, EnvelopesOnFailure) {
  install->fail = Error::New("boom \xff");
  distraction->fail = Error::New("no cards");
  auth->fail = Error::New("portal down");
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    int status;
    const char* want;
  } cases[] = {
      {"GET", "/api/list", "", 500, "{\"data\":null,\"error\":\"boom \\ufffd\",\"status\":false}"},
      {"GET", "/api/technologies", "", 500,
       "{\"data\":\"\",\"error\":\"boom \\ufffd\",\"status\":false}"},
      {"POST", "/api/install/c1/o1", "[]", 500,
       "{\"data\":null,\"error\":\"boom \\ufffd\",\"status\":false}"},
      // The running route answers 200 with the service's error.
      {"POST", "/api/running", "[]", 200,
       "{\"data\":[],\"error\":\"boom \\ufffd\",\"status\":true}"},
      {"GET", "/api/distractions", "", 500, R"({"data":"","error":"no cards","status":false})"},
      {"GET", "/api/auth/status", "", 500, R"({"data":null,"error":"portal down","status":false})"},
      {"POST", "/api/auth/logout", "", 500,
       R"({"data":null,"error":"portal down","status":false})"},
      // Bodies that do not read: the service is not called.
      {"POST", "/api/install/c1/o1", "not json", 400, nullptr},
      {"POST", "/api/install/c1/o1", R"([{"id":5}])", 400, "cannot unmarshal number"},
      {"POST", "/api/launch", "[]", 400, nullptr},
  };
  for (const auto& c : cases) {
    Reply r = Request(port, c.method, c.target, {{"Content-Type", "application/json"}}, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body;
    if (c.want && c.want[0] == '{') {
      EXPECT_EQ(r.body, c.want) << c.target;
    } else {
      EXPECT_NE(r.body.find("\"status\":false"), std::string::npos) << r.body;
      if (c.want) {
        EXPECT_NE(r.body.find(c.want), std::string::npos) << r.body;
      }
    }
  }
  // A failed redirect is the server's plain 404.
  Reply red = Get(port, "/api/zendrelinstaller/updates/x");
  EXPECT_EQ(red.status, 404);
  EXPECT_EQ(red.body, "Not Found");
}

TEST_F(AppTest, RefusesForeignPagesAndHosts) {
  const std::string body = "[]";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"own page", {{"Origin", Own()}, {"Sec-Fetch-Site", "same-origin"}}, 200},
      {"localhost host and origin",
       {{"Host", "localhost:" + std::to_string(port)},
        {"Origin", "http://localhost:" + std::to_string(port)}},
       200},
      {"foreign host (DNS rebinding)", {{"Host", "evil.example:" + std::to_string(port)}}, 403},
      {"wrong port in host", {{"Host", "127.0.0.1:1"}}, 403},
      {"no host", {{"Host", ""}}, 403},
      {"foreign origin", {{"Origin", "http://evil.example"}}, 403},
      {"null origin", {{"Origin", "null"}}, 403},
      {"other port's origin", {{"Origin", "http://127.0.0.1:1"}}, 403},
      {"cross-site fetch", {{"Sec-Fetch-Site", "cross-site"}}, 403},
  };
  for (auto& c : cases) {
    auto headers = c.headers;
    headers.emplace_back("Content-Type", "application/json");
    Reply r = Request(port, "POST", "/api/install/c/o", headers, body);
    EXPECT_EQ(r.status, c.status) << c.what;
  }
  // A JSON route takes only a JSON body (a form post from another page is refused).
  Reply plain = Request(port, "POST", "/api/install/c/o", {{"Content-Type", "text/plain"}}, "[]");
  EXPECT_EQ(plain.status, 415);
  std::lock_guard lk(install->mu);
  EXPECT_EQ(std::count(install->calls.begin(), install->calls.end(), "Install c o"), 2);
}

TEST_F(AppTest, BodyLimit) {
  std::string big(4 * 1024 * 1024 + 1, ' ');
  Reply r = Request(port, "POST", "/api/install/c/o", {{"Content-Type", "application/json"}}, big);
  EXPECT_EQ(r.status, 413);
  std::string at_limit(4 * 1024 * 1024 - 2, ' ');
  at_limit = "[" + at_limit + "]";
  EXPECT_EQ(PostJson(port, "/api/install/c/o", at_limit).status, 200);
}

TEST_F(AppTest, PageFilesAndFallback) {
  const ws::embedded::File* index = ws::embedded::Find("public/index.html");
  ASSERT_NE(index, nullptr);
  const std::string page(index->data);
  struct Case {
    const char* method;
    const char* target;
    int status;
    bool page;
  } cases[] = {
      {"GET", "/", 200, true},
      {"GET", "/index.html", 200, true},
      {"HEAD", "/", 200, false},
      {"GET", "/wizard/summary", 404, true},  // a page path reloaded: the page, status 404
      {"HEAD", "/wizard/summary", 404, false},
      {"POST", "/wizard", 200, true},
      {"GET", "/robots.txt", 404, false},
      {"GET", "/ws/abc", 426, false},
      {"GET", "/ws", 426, false},
  };
  for (const auto& c : cases) {
    Reply r = Request(port, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    if (c.page) {
      EXPECT_EQ(r.body, page) << c.target;
      EXPECT_EQ(r.Header("Content-Length"), std::to_string(page.size()));
      EXPECT_EQ(r.Header("Content-Type").rfind("text/html", 0), 0u);
    }
  }
  EXPECT_EQ(Get(port, "/ws/abc").body, "Upgrade Required");
  EXPECT_EQ(Get(port, "/robots.txt").body, "Not Found");
  // Every embedded file is served with its bytes; a folder without index.html is refused.
  for (const auto& f : ws::embedded::Files()) {
    std::string path(f.path.substr(6));  // below "public"
    Reply r = Get(port, path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, f.data) << path;
    size_t slash = path.rfind('/');
    if (slash > 0) {
      std::string dir = path.substr(0, slash);
      if (!ws::embedded::Find("public" + dir + "/index.html")) {
        EXPECT_EQ(Get(port, dir + "/").status, 403) << dir;
      }
    }
  }
}

TEST_F(AppTest, DownloadsAndRedirect) {
  Reply logs = Get(port, "/api/logs/export");
  EXPECT_EQ(logs.status, 200);
  EXPECT_EQ(logs.Header("Content-Disposition"), "attachment; filename=kelt_logs_1.zip");
  EXPECT_EQ(logs.Header("Content-Type"), "application/zip");
  EXPECT_EQ(logs.body, std::string("PK\x05\x06zip-bytes"));
  install->zipName = "";
  EXPECT_EQ(Get(port, "/api/logs/export").Header("Content-Disposition"),
            "attachment; filename=kelt_logs.zip");

  Reply rec = PostJson(port, "/api/exportrecipe", R"([{"id":"a","version":"1.0"}])");
  EXPECT_EQ(rec.status, 200);
  EXPECT_EQ(rec.Header("Content-Disposition"), "attachment; filename=recipe.toml");
  EXPECT_EQ(rec.Header("Content-Type"), "application/toml");
  EXPECT_EQ(rec.body, "\n[dependency]\n");
  ASSERT_EQ(install->lastRefs.size(), 1u);
  EXPECT_EQ(install->lastRefs[0].Version, "1.0");

  Reply with_query = Get(port, "/api/zendrelinstaller/updates/x?a=b");
  EXPECT_EQ(with_query.status, 302);
  EXPECT_EQ(with_query.Header("Location"), "https://updates.example.test/app/x?a=b");
  EXPECT_EQ(Get(port, "/api/zendrelinstaller/updates/x").Header("Location"),
            "https://updates.example.test/app/x");
  // A decoded line break in the resource cannot add a header.
  Reply inj = Get(port, "/api/zendrelinstaller/updates/x%0d%0aSet-Cookie:%20a=b");
  EXPECT_EQ(inj.status, 302);
  EXPECT_EQ(inj.Header("Set-Cookie"), "");
}

TEST_F(AppTest, MultipartImport) {
  const std::string boundary = "XyZ123";
  auto form = [&](const std::string& field, const std::string& content) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"other\"\r\n\r\nx\r\n--" +
           boundary + "\r\nContent-Disposition: form-data; name=\"" + field +
           "\"; filename=\"r.toml\"\r\nContent-Type: application/toml\r\n\r\n" + content +
           "\r\n--" + boundary + "--\r\n";
  };
  const std::string recipe = "[[packages]]\r\nid = \"a\"\n--not-a-boundary\n";
  install->wanted = {md::RecipePackage{}};
  install->wanted[0].Id = "a";
  install->wanted[0].Version = "7.7.7";
  Reply ok = Request(port, "POST", "/api/importrecipe",
                     {{"Content-Type", "multipart/form-data; boundary=" + boundary}},
                     form("file", recipe));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(install->lastContent, recipe);
  // The found packages are the data; what the file asked for comes beside them.
  EXPECT_NE(ok.body.find(R"("recipe":[{"id":"a","version":"7.7.7"}],"error":null,"status":true})"),
            std::string::npos)
      << ok.body;

  Reply missing = Request(port, "POST", "/api/importrecipe",
                          {{"Content-Type", "multipart/form-data; boundary=" + boundary}},
                          form("upload", recipe));
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(
      missing.body,
      R"({"data":null,"error":"there is no uploaded file associated with the given key","status":false})");
  EXPECT_EQ(Request(port, "POST", "/api/importrecipe",
                    {{"Content-Type", "multipart/form-data; boundary=" + boundary}},
                    "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"")
                .status,
            400);
  EXPECT_EQ(
      Request(port, "POST", "/api/importrecipe", {{"Content-Type", "text/plain"}}, "x").status,
      400);
}

TEST_F(AppTest, WebsocketTargetedBroadcastAndEcho) {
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

TEST_F(AppTest, RecordsSentWhileAPageIsAwayCanBeAskedForByItsClientId) {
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

TEST_F(AppTest, AnAcceptedOperationCanBeAskedForBeforeItsFirstRecord) {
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

TEST_F(AppTest, KeptRecordsAreBounded) {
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

TEST_F(AppTest, WebsocketRefusesForeignOrigin) {
  EXPECT_EQ(WsRefusedStatus(port, "/ws/x", {{"Origin", "http://evil.example"}}), 403);
  EXPECT_EQ(WsRefusedStatus(port, "/ws/x", {{"Origin", Own()}}), 0);
}

// The threads of this process, as the system counts them.
int Threads() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// A connection holds a thread of its own while it lasts: one that stays silent, stops halfway
// through a request or does not read its reply ends after the idle timeout, and its thread
// with it.
TEST(ServerTimeouts, AnIdleOrStalledConnectionLetsGoOfItsThread) {
  auto install = std::make_shared<FakeInstall>();
  ws::presenter::Pkg pkg;
  pkg.Id = std::string(400, 'p');
  install->pkgs.assign(40000, pkg);  // a reply of 16 MB, more than the sockets buffer
  ws::app::Services s;
  s.install = [&](ws::hub::SendFn) { return install; };
  s.distraction = [] { return std::make_shared<FakeDistraction>(); };
  s.auth = [](ws::hub::SendFn) { return std::make_shared<FakeAuth>(); };
  ws::http::ServerOptions options;
  options.idle_timeout = std::chrono::seconds(2);
  RunningApp app(s, options);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(app.Port()) + "\r\n";
  struct Case {
    const char* name;
    std::string sent;
  } cases[] = {
      {"nothing sent", ""},
      {"half a request", "GET /api/list HTTP/1.1\r\n" + host},
      {"idle after its answer", "GET / HTTP/1.1\r\n" + host + "\r\n"},
      {"a reply it does not read", "GET /api/list HTTP/1.1\r\n" + host + "\r\n"},
  };
  const int before = Threads();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int small = 16 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(app.Port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.sent.size()));
    // The connection's thread comes and, once the server gives up on the client, goes.
    int threads = Threads();
    for (int i = 0; i < 500 && threads == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      threads = Threads();
    }
    EXPECT_GT(threads, before);
    for (int i = 0; i < 300 && threads > before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      threads = Threads();
    }
    EXPECT_EQ(threads, before);
    ::close(fd);
  }
  // The server serves on.
  EXPECT_EQ(Get(app.Port(), "/").status, 200);
}

}  // namespace
}  // namespace kelt::testing::web
