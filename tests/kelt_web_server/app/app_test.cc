// The request chain, the routes and their envelopes, against services that answer what the
// test sets.
#include <gtest/gtest.h>

#include "kelt_web_server/app/fake_services.h"
#include "kelt_web_server/client/client.h"
#include "kelt_web_server/embedded/embedded.h"

namespace kelt::testing::web {
namespace {

// Sends each method and path through the real server and checks how a route is chosen. An unknown
// path is 404, while a known path with the wrong method is 405, so the two cases must stay apart
// in the router.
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
      // A HEAD answer has no body but must announce the length that GET would send, here the 38
      // bytes of an empty list's envelope.
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.Header("Content-Length"),
                std::to_string(std::string(R"({"data":[],"error":null,"status":true})").size()));
    }
  }
  // Refusals by the router are plain text and not the JSON envelope of the services.
  Reply nf = Get(port, "/api/nothing");
  EXPECT_EQ(nf.body, "Not Found");
  EXPECT_EQ(Request(port, "GET", "/api/install/a/b").body, "Method Not Allowed");
  // Parameters reach the service as given, letter case kept.
  std::lock_guard lk(install->mu);
  // The fake notes each call as its name and arguments. The path held "op%201", so finding "Cancel
  // op 1" shows that the parameter is decoded before the service gets it.
  EXPECT_NE(std::find(install->calls.begin(), install->calls.end(), "Locate some-id"),
            install->calls.end());
  EXPECT_NE(std::find(install->calls.begin(), install->calls.end(), "Cancel op 1"),
            install->calls.end());
}

// Compares whole bodies, so the order of keys, the choice between null and an empty list, and keys
// without a value are all part of what the page may rely on.
TEST_F(AppTest, EnvelopesOnSuccess) {
  ws::presenter::Pkg p;
  p.Id = "a";
  p.Version = "1.0";
  // Only the id and version are set. The list answer must still carry every other key, as an empty
  // string, false or null.
  install->pkgs = {p};
  // Some rows pin less obvious rules: an unknown key such as "extra" is ignored, null passes as a
  // package list for an update, cancel does not read its body, and uninstall and update answer
  // with the same text as install. Technologies and distractions give null when there is nothing,
  // while the list routes give [].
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
    // The JSON type goes with every request, also with GET, so that one loop serves all rows; the
    // routes that read JSON refuse other types.
    Reply r = Request(port, c.method, c.target, {{"Content-Type", "application/json"}}, c.body);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.Header("Content-Type"), "application/json") << c.target;
    EXPECT_EQ(r.body, c.want) << c.target;
  }
  // The sync row ran in the loop above, and its path must have reached the service.
  EXPECT_EQ(install->lastLocal.Path, "/opt/tool");
}

TEST_F(AppTest, EnvelopesOnFailure) {
  install->fail = Error::New("boom \xff");
  // Each service fails with its own text, so the answer shows which one was asked.
  distraction->fail = Error::New("no cards");
  auth->fail = Error::New("portal down");
  // A want that starts with a brace is the whole body, another text is a part of it, and nullptr
  // asks just for a false status. The data of a failure depends on the route: null for list and
  // install, an empty string for technologies and distractions.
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
    // The install service is set to fail, so reaching it would give 500. A 400 for an unreadable
    // body therefore also shows that the service was not called.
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

// An operation that conflicts with another is the page's mistake, not the service's failure:
// 409, and for a package being installed the operation that installs it, which the page can
// follow instead.
TEST_F(AppTest, ConflictingOperationsAreClientErrors) {
  // The package in conflict is the second of the two, so an answer that simply took the first
  // would name the wrong one.
  const std::string body = R"([{"id":"a","version":"1"},{"id":"big-a","version":"2"}])";
  struct Case {
    // Wrap ties the message to a known error, and that error decides the status. The last case is
    // made with New, has no such tie and stays a 500.
    Error fail;
    std::string installing;  // the running operation of "big-a"
    int status;
    const char* want;
  } cases[] = {
      {Error::Wrap("operation id o1 was already used", ws::service::ErrOperationIdUsed()), "", 409,
       R"({"data":null,"error":"operation id o1 was already used","status":false})"},
      {Error::Wrap("package big-a is already being installed", ws::service::ErrAlreadyInstalling()),
       "op-running", 409,
       R"({"data":{"operationId":"op-running","packageId":"big-a"},"error":"package big-a is already being installed","status":false})"},
      // It ended meanwhile: nothing to follow.
      {Error::Wrap("package big-a is already being installed", ws::service::ErrAlreadyInstalling()),
       "", 409,
       R"({"data":null,"error":"package big-a is already being installed","status":false})"},
      {Error::New("package list cannot be empty when installing"), "", 500,
       R"({"data":null,"error":"package list cannot be empty when installing","status":false})"},
  };
  for (const auto& c : cases) {
    {
      // The server answers on threads of its own, so the fake is changed under its lock. The block
      // ends before the request, which may need the same lock.
      std::lock_guard lk(install->mu);
      install->fail = c.fail;
      // Removes the entry of the case before. Otherwise "op-running" would still be there in the
      // third case, which needs the operation to be gone and the data to be null.
      install->installing.clear();
      if (!c.installing.empty()) install->installing["big-a"] = c.installing;
    }
    Reply r = PostJson(port, "/api/install/c1/o1", body);
    EXPECT_EQ(r.status, c.status) << c.want;
    EXPECT_EQ(r.body, c.want);
  }
}

// Sends one and the same install request with different headers. Host must name this server with
// its port, an Origin must be the server's own, and a browser's mark of a cross-site request is
// refused.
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
    // Added to every case so that a refusal comes from the header under test and not from the
    // check of the body's type.
    headers.emplace_back("Content-Type", "application/json");
    Reply r = Request(port, "POST", "/api/install/c/o", headers, body);
    EXPECT_EQ(r.status, c.status) << c.what;
  }
  // A JSON route takes only a JSON body (a form post from another page is refused).
  Reply plain = Request(port, "POST", "/api/install/c/o", {{"Content-Type", "text/plain"}}, "[]");
  // The body would be valid JSON; its declared type alone leads to 415.
  EXPECT_EQ(plain.status, 415);
  std::lock_guard lk(install->mu);
  // Two cases expect 200. The count shows that the seven answered with 403 and the one with 415
  // were turned away before the service, not after it had started an install.
  EXPECT_EQ(std::count(install->calls.begin(), install->calls.end(), "Install c o"), 2);
}

TEST_F(AppTest, BodyLimit) {
  // 4194305 bytes, one over the limit of 4 MiB. Blanks alone are not JSON, so 413 in place of 400
  // shows that the size is judged before the content.
  std::string big(4 * 1024 * 1024 + 1, ' ');
  Reply r = Request(port, "POST", "/api/install/c/o", {{"Content-Type", "application/json"}}, big);
  EXPECT_EQ(r.status, 413);
  // 4194302 blanks and two brackets make exactly 4194304 bytes. The limit itself is allowed, and
  // the body reads as an empty list.
  std::string at_limit(4 * 1024 * 1024 - 2, ' ');
  at_limit = "[" + at_limit + "]";
  EXPECT_EQ(PostJson(port, "/api/install/c/o", at_limit).status, 200);
}

TEST_F(AppTest, PageFilesAndFallback) {
  // The page is compared with the copy built into the program, so the test does not depend on its
  // text.
  const ws::embedded::File* index = ws::embedded::Find("public/index.html");
  ASSERT_NE(index, nullptr);
  const std::string page(index->data);
  // The page field says whether the body must be index.html; without it the loop checks the status
  // alone. An unknown page path gets the page with 404 on GET but 200 on POST, robots.txt gets no
  // page, and a plain GET on a websocket path is told to upgrade.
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
      // Compares just the start, so that a charset may follow the type.
      EXPECT_EQ(r.Header("Content-Type").rfind("text/html", 0), 0u);
    }
  }
  EXPECT_EQ(Get(port, "/ws/abc").body, "Upgrade Required");
  EXPECT_EQ(Get(port, "/robots.txt").body, "Not Found");
  // Every embedded file is served with its bytes; a folder without index.html is refused.
  for (const auto& f : ws::embedded::Files()) {
    // Cuts the six letters of "public" and keeps the slash: "public/index.html" becomes
    // "/index.html".
    std::string path(f.path.substr(6));  // below "public"
    Reply r = Get(port, path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, f.data) << path;
    size_t slash = path.rfind('/');
    // Files directly below the root have their slash at 0 and name no folder to try. For "/a/b.js"
    // the slash is at 2, the folder is "/a", and "/a/" is requested.
    if (slash > 0) {
      std::string dir = path.substr(0, slash);
      // A folder with its own index.html would be served, so the refusal is expected just for the
      // others.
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
  // The bytes of the service must arrive unchanged, control characters included.
  EXPECT_EQ(logs.body, std::string("PK\x05\x06zip-bytes"));
  // When the service gives no name, the download falls back to a fixed one.
  install->zipName = "";
  EXPECT_EQ(Get(port, "/api/logs/export").Header("Content-Disposition"),
            "attachment; filename=kelt_logs.zip");

  Reply rec = PostJson(port, "/api/exportrecipe", R"([{"id":"a","version":"1.0"}])");
  EXPECT_EQ(rec.status, 200);
  EXPECT_EQ(rec.Header("Content-Disposition"), "attachment; filename=recipe.toml");
  EXPECT_EQ(rec.Header("Content-Type"), "application/toml");
  EXPECT_EQ(rec.body, "\n[dependency]\n");
  // The posted reference must reach the service with its version, not just its id.
  ASSERT_EQ(install->lastRefs.size(), 1u);
  EXPECT_EQ(install->lastRefs[0].Version, "1.0");

  // The query has to follow the resource into the new address. The same request without a query
  // must not leave a lone question mark behind.
  Reply with_query = Get(port, "/api/zendrelinstaller/updates/x?a=b");
  EXPECT_EQ(with_query.status, 302);
  EXPECT_EQ(with_query.Header("Location"), "https://updates.example.test/app/x?a=b");
  EXPECT_EQ(Get(port, "/api/zendrelinstaller/updates/x").Header("Location"),
            "https://updates.example.test/app/x");
  // A decoded line break in the resource cannot add a header.
  Reply inj = Get(port, "/api/zendrelinstaller/updates/x%0d%0aSet-Cookie:%20a=b");
  // The path holds %0d%0a, which decodes to the line end that separates headers. The redirect
  // still happens, but the text after the break must not become a header of its own.
  EXPECT_EQ(inj.status, 302);
  EXPECT_EQ(inj.Header("Set-Cookie"), "");
}

// Uploads a hand-built multipart body, which lets the test choose the field names, the line ends
// and where the body breaks off.
TEST_F(AppTest, MultipartImport) {
  const std::string boundary = "XyZ123";
  // Puts an unrelated field first, so the reader must pick the file by its field name and not by
  // position.
  auto form = [&](const std::string& field, const std::string& content) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"other\"\r\n\r\nx\r\n--" +
           boundary + "\r\nContent-Disposition: form-data; name=\"" + field +
           "\"; filename=\"r.toml\"\r\nContent-Type: application/toml\r\n\r\n" + content +
           "\r\n--" + boundary + "--\r\n";
  };
  // One line starts with two dashes but not with the boundary, so it belongs to the content. The
  // final line feed does too; only the CRLF before the boundary is part of the form.
  const std::string recipe = "[[packages]]\r\nid = \"a\"\n--not-a-boundary\n";
  install->wanted = {md::RecipePackage{}};
  install->wanted[0].Id = "a";
  // This version is nowhere in the upload, so seeing it in the answer shows that the recipe list
  // comes from the service.
  install->wanted[0].Version = "7.7.7";
  Reply ok = Request(port, "POST", "/api/importrecipe",
                     {{"Content-Type", "multipart/form-data; boundary=" + boundary}},
                     form("file", recipe));
  EXPECT_EQ(ok.status, 200);
  // Equality down to the last byte shows that neither the dashes nor the final line feed were
  // taken for form syntax.
  EXPECT_EQ(install->lastContent, recipe);
  // The found packages are the data; what the file asked for comes beside them.
  EXPECT_NE(ok.body.find(R"("recipe":[{"id":"a","version":"7.7.7"}],"error":null,"status":true})"),
            std::string::npos)
      << ok.body;

  // A well-formed upload under another field name is the sender's mistake, so it gets 400 and a
  // message in the envelope.
  Reply missing = Request(port, "POST", "/api/importrecipe",
                          {{"Content-Type", "multipart/form-data; boundary=" + boundary}},
                          form("upload", recipe));
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(
      missing.body,
      R"({"data":null,"error":"there is no uploaded file associated with the given key","status":false})");
  // The body ends inside the headers of its first part, before any content. It has to be refused
  // like a missing file, not read as an empty one.
  EXPECT_EQ(Request(port, "POST", "/api/importrecipe",
                    {{"Content-Type", "multipart/form-data; boundary=" + boundary}},
                    "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"")
                .status,
            400);
  // A body that is no multipart form at all gets the same status, and not the 415 of the JSON
  // routes.
  EXPECT_EQ(
      Request(port, "POST", "/api/importrecipe", {{"Content-Type", "text/plain"}}, "x").status,
      400);
}

TEST_F(AppTest, WebsocketRefusesForeignOrigin) {
  // The foreign origin is refused during the handshake, before a websocket exists. For the
  // server's own origin the helper's 0 stands for no refusal.
  EXPECT_EQ(WsRefusedStatus(port, "/ws/x", {{"Origin", "http://evil.example"}}), 403);
  EXPECT_EQ(WsRefusedStatus(port, "/ws/x", {{"Origin", Own()}}), 0);
}

}  // namespace
}  // namespace kelt::testing::web
