#include "vask/v_http/rest_get.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/fixture_server.h"
#include "support/patience.h"
#include "vask/v_api/state.h"

namespace kelt::vask::v_http {

using kelt::testing::FixtureServer;
using kelt::testing::Route;

namespace {

// Collects what the library prints while alive.
struct Printed {
  std::vector<std::string> lines;
  Printed() {
    v_api::SetLineConsumer([this](const std::string& s) { lines.push_back(s); });
  }
  ~Printed() { v_api::SetLineConsumer(nullptr); }
};

}  // namespace

TEST(VaskRestGet, SendsClientHeadersAndIgnoresEnvironmentProxies) {
  FixtureServer srv;
  srv.Serve("/distro.json", R"({"id":"d"})");
  const char* vars[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY"};
  for (const char* v : vars) ::setenv(v, "http://127.0.0.1:1", 1);
  Printed printed;
  auto [body, err] = RestGet(srv.Url("/distro.json"));
  for (const char* v : vars) ::unsetenv(v);
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(body, R"({"id":"d"})");
  auto req = srv.Requests("/distro.json").at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.Header("x-vask-client-version"), "0.101.8");
  EXPECT_EQ(req.Header("x-vask-client-feature-level"), "1");
  EXPECT_EQ(req.Header("x-vask-client-name"), "vask-go");
  EXPECT_EQ(req.Header("User-Agent"), "");
  EXPECT_TRUE(printed.lines.empty());  // https: no warning
}

TEST(VaskRestGet, ErrorStatusCarriesTheServersMessage) {
  FixtureServer srv;
  struct Case {
    int status;
    std::string body;
    std::string content_type;
    std::string want;
  };
  const Case cases[] = {
      {404, R"({"message":"m","stack":"s"})", "application/json", "404 Not Found - m\nStack: s"},
      {500, R"({"Message":"m","Data":"d","Stack":"s"})", "application/json",
       "500 Internal Server Error - m\nData: d\nStack: s"},
      {404, "<html><body><h1>x</h1><pre>a<br/>b</pre><pre>second</pre></body></html>", "text/html",
       "404 Not Found - ab"},
      {503, "no page here", "text/plain", "503 Service Unavailable - no page here"},
      {404, R"({"data":"only data"})", "application/json",
       R"(404 Not Found - {"data":"only data"})"},
      {404, "", "text/plain", "404 Not Found - "},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string path = "/e" + std::to_string(i++);
    srv.ServeStatus(path, c.status, c.body, c.content_type);
    auto [body, err] = RestGet(srv.Url(path));
    EXPECT_EQ(err.Message(), c.want) << c.body;
    EXPECT_TRUE(body.empty());
  }
}

TEST(VaskRestGet, ErrorBodyBrokenOffGivesTheStatusLineAlone) {
  FixtureServer srv;
  Route r;
  r.status = 500;
  r.body = std::string(4096, 'x');
  r.content_type = "text/plain";
  r.drop_after = 100;
  srv.Set("/broken", r);
  auto [body, err] = RestGet(srv.Url("/broken"));
  EXPECT_EQ(err.Message(), "500 Internal Server Error");
}

TEST(VaskRestGet, ExtractsMessagesFromHtmlPages) {
  struct Case {
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"<pre>\n  line one<BR>line two<br />\n</pre>", "line oneline two"},
      {"<pre>x &lt;y&gt; &amp;&#39;z&#x27;&nbsp;</pre>", "x <y> &'z'"},
      {"<p>&lt;pre&gt;escaped&lt;/pre&gt;</p>", "escaped"},  // references are decoded first
      {"<pre>a &amp;nbsp;b</pre>", "a b"},
      {"<pre>multi\nline</pre> and <pre>later</pre>", "multi\nline"},
      {"<pre>unclosed", ""},
      {"<PRE>upper</PRE>", ""},
      {"{\"message\":\"\"}", ""},
  };
  for (const auto& c : cases) {
    auto [msg, err] = extractCleanError(c.body);
    if (c.want.empty()) {
      EXPECT_EQ(err.Message(), "could not extract error message from response") << c.body;
    } else {
      EXPECT_TRUE(err.ok()) << c.body;
      EXPECT_EQ(msg, c.want) << c.body;
    }
  }
}

TEST(VaskRestGet, OnlyHttpAndHttpsAreFetched) {
  FixtureServer srv;
  srv.Serve("/x", "secret");
  srv.Handle("/to-file", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "file:///etc/passwd");
  });
  struct Case {
    std::string url;
    std::string want;
  };
  const Case cases[] = {
      {"file:///etc/passwd", R"(Get "file:///etc/passwd": unsupported protocol scheme "file")"},
      {"ftp://127.0.0.1:1/x", R"(Get "ftp://127.0.0.1:1/x": unsupported protocol scheme "ftp")"},
      // libcurl alone would guess http here and connect.
      {"localhost:" + std::to_string(srv.Port()) + "/x",
       "Get \"localhost:" + std::to_string(srv.Port()) +
           "/x\": unsupported protocol scheme \"localhost\""},
      {"sites/a/site.json", R"(Get "sites/a/site.json": unsupported protocol scheme "")"},
      {"https://127.0.0.1:1/x\x7f",
       R"(parse "https://127.0.0.1:1/x\x7f": net/url: invalid control character in URL)"},
  };
  for (const auto& c : cases) {
    auto [body, err] = RestGet(c.url);
    EXPECT_EQ(err.Message(), c.want) << c.url;
    EXPECT_TRUE(body.empty());
  }
  auto [body, err] = RestGet(srv.Url("/to-file"));
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(err.Message().rfind("Get \"" + srv.Url("/to-file") + "\": ", 0), 0u) << err.Message();
  EXPECT_TRUE(body.empty());
  EXPECT_EQ(srv.Count("/x"), 0);
}

TEST(VaskRestGet, PlainHttpWorksWithAWarning) {
  FixtureServer plain(FixtureServer::Scheme::kHttp);
  plain.Serve("/site.json", R"({"id":"s"})");
  Printed printed;
  auto [body, err] = RestGet(plain.Url("/site.json?token=abc#frag"));
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(body, R"({"id":"s"})");
  EXPECT_EQ(printed.lines,
            std::vector<std::string>{"warning: reading package-site metadata over plain http: " +
                                     plain.Url("/site.json") + "\n"});

  // Redirected from https down to http: whoever sits on the plain leg would choose the
  // document, and with it the archives and hashes that get installed. It is not read.
  FixtureServer tls;
  tls.Handle("/moved", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", plain.Url("/site.json"));
  });
  printed.lines.clear();
  const int served = plain.Count("/site.json");
  auto [body2, err2] = RestGet(tls.Url("/moved"));
  EXPECT_EQ(err2.Message(),
            "Get \"" + tls.Url("/moved") +
                "\": refused a redirect from https to plain http: " + plain.Url("/site.json"));
  EXPECT_EQ(body2, "");
  EXPECT_EQ(plain.Count("/site.json"), served);
  EXPECT_TRUE(printed.lines.empty());
}

// A site that stops inside its headers, or trickles its document, fails the read with the
// stall named; it never holds it for ever.
TEST(VaskRestGet, ASiteThatHoldsTheReadFailsIt) {
  kelt::testing::ShortPatience patience;
  const std::string doc = kelt::testing::HoldingServer::Response(200, R"({"id":"s"})");
  for (const auto& hold : {kelt::testing::Hold::Prefix("HTTP/1.1 200 OK\r\nContent-Le"),
                           kelt::testing::Hold::Trickle(doc, 1, 400)}) {
    kelt::testing::HoldingServer site(
        [&](const kelt::testing::RecordedRequest&, int) { return hold; });
    Printed printed;
    auto [body, err] = RestGet(site.Url("/site.json"));
    EXPECT_EQ(err.Message(), "Get \"" + site.Url("/site.json") +
                                 "\": the transfer from 127.0.0.1 stalled: no data for 1s");
    EXPECT_TRUE(body.empty());
  }
}

}  // namespace kelt::vask::v_http
