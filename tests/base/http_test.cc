#include "base/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/fixture_server.h"
#include "support/patience.h"
#include "support/real_servers.h"
#include "support/relay.h"
#include "support/test_env.h"

namespace kelt::http {

using kelt::testing::FixtureServer;
using kelt::testing::FullPort;
using kelt::testing::Hold;
using kelt::testing::HoldingServer;
using kelt::testing::Route;
using kelt::testing::ShortPatience;

TEST(Http, GetsOverVerifiedTlsWithoutEnvironmentProxies) {
  FixtureServer srv;
  srv.Serve("/doc.json", R"({"ok":true})");
  // Dead proxies in the environment must not be used.
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
  ::setenv("https_proxy", "http://127.0.0.1:1", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
  Request req;
  req.url = srv.Url("/doc.json");
  req.headers = {{"x-test", "1"}};
  auto [resp, err] = Do(req);
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("https_proxy");
  ::unsetenv("ALL_PROXY");
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.status_line, "200 OK");
  EXPECT_EQ(resp.body, R"({"ok":true})");
  EXPECT_EQ(srv.Requests("/doc.json").at(0).Header("x-test"), "1");
}

TEST(Http, StatusesAreResponsesNotErrors) {
  FixtureServer srv;
  srv.ServeStatus("/gone", 504, "<html>down</html>", "text/html");
  auto [resp, err] = Do(Request::Get(srv.Url("/gone")));
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(resp.status_line, "504 Gateway Timeout");
  EXPECT_EQ(resp.body, "<html>down</html>");
}

TEST(Http, RefusesProtocolsAndUntrustedPeers) {
  FixtureServer plain(FixtureServer::Scheme::kHttp);
  plain.Serve("/x", "x");
  auto [r1, e1] = Do(Request::Get(plain.Url("/x"), Protocols::kHttpsOnly));
  EXPECT_EQ(e1.Message(), "Get \"" + plain.Url("/x") + "\": unsupported protocol scheme \"http\"");
  EXPECT_EQ(plain.Count("/x"), 0);

  auto [r2, e2] = Do(Request::Get("file:///etc/passwd"));
  EXPECT_FALSE(e2.ok());
  EXPECT_TRUE(r2.body.empty());

  // An https URL redirected to http is refused when only https is allowed.
  FixtureServer tls;
  tls.Handle("/redirect", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", plain.Url("/x"));
  });
  auto [r3, e3] = Do(Request::Get(tls.Url("/redirect"), Protocols::kHttpsOnly));
  EXPECT_FALSE(e3.ok());
  EXPECT_EQ(plain.Count("/x"), 0);

  // Without the test CA the server's certificate is not trusted.
  std::string ca = std::getenv("SSL_CERT_FILE");
  ::setenv("SSL_CERT_FILE", "/nonexistent-ca.pem", 1);
  auto [r4, e4] = Do(Request::Get(tls.Url("/redirect")));
  ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
  EXPECT_FALSE(e4.ok());
}

// A folder of certificates named by SSL_CERT_DIR is trusted as the file of SSL_CERT_FILE is.
TEST(Http, TrustsTheCertificatesOfSslCertDir) {
  FixtureServer tls;
  tls.Serve("/doc", "trusted");
  const std::string ca = FixtureServer::CaFile();
  const std::string dir = kelt::testing::MakeTempDir("certs");
  std::filesystem::copy_file(ca, dir + "/kelt-test-ca.pem");
  ASSERT_EQ(std::system(("openssl rehash " + dir + " >/dev/null 2>&1").c_str()), 0);
  ::unsetenv("SSL_CERT_FILE");
  auto [r1, e1] = Do(Request::Get(tls.Url("/doc")));
  ::setenv("SSL_CERT_DIR", dir.c_str(), 1);
  auto [r2, e2] = Do(Request::Get(tls.Url("/doc")));
  ::unsetenv("SSL_CERT_DIR");
  ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
  EXPECT_FALSE(e1.ok());
  ASSERT_TRUE(e2.ok()) << e2.Message();
  EXPECT_EQ(r2.body, "trusted");
}

TEST(Http, StreamsAndCancels) {
  FixtureServer srv;
  Route slow;
  slow.body = std::string(64 * 1024, 'a');
  slow.chunk_size = 1024;
  slow.chunk_delay_ms = 5;
  srv.Set("/slow", slow);
  size_t got = 0;
  Request req = Request::Get(srv.Url("/slow"));
  req.on_data = [&](std::string_view chunk) {
    got += chunk.size();
    return Error();
  };
  req.cancelled = [&] { return got >= 4096; };
  auto [resp, err] = Do(req);
  EXPECT_TRUE(IsCancelled(err)) << err.Message();
  EXPECT_LT(got, slow.body.size());
}

TEST(Http, RequestsToOneSiteShareAConnectionButNoneOfTheirSettings) {
  FixtureServer srv;
  srv.Serve("/doc.json", R"({"ok":true})");
  Request signed_in = Request::Get(srv.Url("/doc.json"));
  signed_in.headers = {{"Authorization", "Bearer secret"}};
  ASSERT_TRUE(Do(signed_in).second.ok());
  Request head = Request::Get(srv.Url("/doc.json"));
  head.method = "HEAD";
  auto [hresp, herr] = Do(head);
  ASSERT_TRUE(herr.ok()) << herr.Message();
  EXPECT_EQ(hresp.body, "");
  auto [resp, err] = Do(Request::Get(srv.Url("/doc.json")));
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(resp.body, R"({"ok":true})");
  EXPECT_EQ(srv.Connections(), 1);

  // A cancelled request stops only itself.
  Request cancelled = Request::Get(srv.Url("/doc.json"));
  cancelled.cancelled = [] { return true; };
  EXPECT_TRUE(IsCancelled(Do(cancelled).second));
  auto [after, aerr] = Do(Request::Get(srv.Url("/doc.json")));
  ASSERT_TRUE(aerr.ok()) << aerr.Message();
  EXPECT_EQ(after.body, R"({"ok":true})");

  const auto asked = srv.Requests("/doc.json");
  ASSERT_GE(asked.size(), 4u);
  EXPECT_EQ(asked[0].Header("Authorization"), "Bearer secret");
  for (size_t i = 1; i < asked.size(); ++i) EXPECT_EQ(asked[i].Header("Authorization"), "") << i;
  EXPECT_EQ(asked[1].method, "HEAD");
  EXPECT_EQ(asked.back().method, "GET");
}

TEST(Http, RequestsOnSeveralThreadsEachGetTheirOwnAnswer) {
  FixtureServer a, b;
  a.Serve("/doc.json", "from a");
  b.Serve("/doc.json", "from b");
  std::vector<std::thread> threads;
  std::mutex mu;
  std::vector<std::string> wrong;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        FixtureServer& site = (t + i) % 2 ? a : b;
        const std::string want = &site == &a ? "from a" : "from b";
        auto [resp, err] = Do(Request::Get(site.Url("/doc.json")));
        if (!err.ok() || resp.body != want) {
          std::lock_guard<std::mutex> l(mu);
          wrong.push_back(err.ok() ? resp.body : err.Message());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(wrong.empty()) << wrong.front();
}

// Whatever libcurl says of a request or its proxy, no password, token or query signature
// reaches the message: an unencoded "@" or a blank in a proxy's password included, which
// libcurl itself would have quoted back ("Unsupported proxy syntax in '...'").
TEST(Http, NoMessageShowsASecret) {
  const int closed = kelt::testing::FreePort();
  const std::string at = "127.0.0.1:" + std::to_string(closed);
  struct Case {
    const char* name;
    std::string url, proxy, want_prefix;
    std::vector<std::string> secrets;
  };
  const Case cases[] = {
      {"user and password",
       "https://u:secret-pw@" + at + "/x",
       "",
       "Get \"https://" + at + "/x\": ",
       {"secret-pw", "u:"}},
      {"token as the user",
       "https://tok3n-abc@" + at + "/x",
       "",
       "Get \"https://" + at + "/x\": ",
       {"tok3n-abc"}},
      {"signed query",
       "https://" + at + "/x?X-Sig=s1gnature&e=1",
       "",
       "Get \"https://" + at + "/x\": ",
       {"s1gnature"}},
      {"proxy password with @",
       "https://example.invalid/x",
       "http://alice:p@ss@" + at,
       "Get \"https://example.invalid/x\": the proxy " + at + " failed: ",
       {"p@ss"}},
      {"proxy password with a blank",
       "https://example.invalid/x",
       "http://alice:pa ss@" + at,
       "Get \"https://example.invalid/x\": the proxy " + at + " failed: ",
       {"pa ss"}},
      {"proxy password encoded",
       "https://example.invalid/x",
       "http://alice:p%40ss%20w@" + at,
       "Get \"https://example.invalid/x\": the proxy " + at + " failed: ",
       {"p%40ss", "p@ss w"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req = Request::Get(c.url);
    req.proxy = c.proxy;
    auto [resp, err] = Do(req);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.Message().rfind(c.want_prefix, 0), 0u) << err.Message();
    for (const std::string& secret : c.secrets)
      EXPECT_EQ(err.Message().find(secret), std::string::npos) << err.Message();
    EXPECT_NE(resp.curl_code, 0);
  }
}

// No request that began on https follows a redirect to plain http, whatever protocols it
// allows (metadata allows both); the refusal names the redirect and where it led. A plain
// address the user chose may still go up to https and stay there.
TEST(Http, NoRedirectStepsDownFromHttpsToHttp) {
  FixtureServer plain(FixtureServer::Scheme::kHttp);
  FixtureServer tls;
  plain.Serve("/x", "plain");
  tls.Serve("/doc", "secure");
  const std::string target = plain.Url("/x");
  tls.Handle("/down", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", target + "?sig=s1gnature");
  });
  // Up to https and, one leg later, down again.
  plain.Handle("/up", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 301;
    res.set_header("Location", tls.Url("/down"));
  });
  plain.Handle("/up-only", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", tls.Url("/doc"));
  });
  for (Protocols p : {Protocols::kHttpAndHttps, Protocols::kHttpsOnly}) {
    auto [resp, err] = Do(Request::Get(tls.Url("/down"), p));
    EXPECT_EQ(err.Message(), "Get \"" + tls.Url("/down") +
                                 "\": refused a redirect from https to plain http: " + target);
  }
  auto [r2, e2] = Do(Request::Get(plain.Url("/up")));
  EXPECT_EQ(e2.Message(), "Get \"" + plain.Url("/up") +
                              "\": refused a redirect from https to plain http: " + target);
  EXPECT_EQ(plain.Count("/x"), 0);
  auto [r3, e3] = Do(Request::Get(plain.Url("/up-only")));
  ASSERT_TRUE(e3.ok()) << e3.Message();
  EXPECT_EQ(r3.body, "secure");
}

// No request asks for an encoding: bytes in one would be taken for the file or document.
TEST(Http, AnAnswerInAContentEncodingIsRefused) {
  FixtureServer srv;
  Route gz;
  gz.body = std::string("\x1f\x8b\x08\x00", 4) + "compressed";
  gz.headers = {{"Content-Encoding", "gzip"}};
  srv.Set("/catalogue.zip", gz);
  gz.headers = {{"Content-Encoding", "identity"}};
  srv.Set("/plain.zip", gz);
  auto [resp, err] = Do(Request::Get(srv.Url("/catalogue.zip")));
  EXPECT_EQ(err.Message(), "Get \"" + srv.Url("/catalogue.zip") +
                               "\": the answer from 127.0.0.1 came with Content-Encoding "
                               "\"gzip\", which kelt does not take");
  EXPECT_TRUE(Do(Request::Get(srv.Url("/plain.zip"))).second.ok());
}

// Only a scheme the request does not speak is named as one; an answer that is no HTTP keeps
// libcurl's own words for it.
TEST(Http, AnAnswerThatIsNoHttpKeepsItsOwnMeaning) {
  HoldingServer junk([](const kelt::testing::RecordedRequest&, int) {
    return Hold::Whole("\x16\x03junk that is no status line\r\n\r\n");
  });
  auto [resp, err] = Do(Request::Get(junk.Url("/x")));
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Message().find("unsupported protocol scheme"), std::string::npos) << err.Message();
  EXPECT_NE(err.Message().find("HTTP/0.9"), std::string::npos) << err.Message();
}

// CR, LF or NUL in a header would end it and start another one on the wire.
TEST(Http, RefusesHeadersThatWouldSplitTheRequest) {
  FixtureServer srv;
  srv.Serve("/x", "x");
  struct Case {
    std::string method, name, value, want;
  };
  const Case cases[] = {
      {"GET", "Authorization", "Bearer t\r\nX-Injected: yes",
       "net/http: invalid header field value for \"Authorization\""},
      {"GET", "X-A", std::string("a\0b", 3), "net/http: invalid header field value for \"X-A\""},
      {"GET", "X-A", "a\nb", "net/http: invalid header field value for \"X-A\""},
      {"POST", "X-Injected: yes\r\nX-B", "1", "net/http: invalid header field name "},
      {"POST", "", "1", "net/http: invalid header field name \"\""},
      {"GET\r\nX-Injected: yes\r\n", "X-A", "1", "net/http: invalid method "},
  };
  for (const auto& c : cases) {
    Request req = Request::Get(srv.Url("/x"));
    req.method = c.method;
    req.headers = {{c.name, c.value}};
    auto [resp, err] = Do(req);
    EXPECT_NE(err.Message().find("\": " + c.want), std::string::npos) << err.Message();
  }
  EXPECT_EQ(srv.TotalCount(), 0);
  // Tabs and non-ASCII text in a value are fine.
  Request ok = Request::Get(srv.Url("/x"));
  ok.headers = {{"X-A", "a\tb \xc3\xa9"}};
  EXPECT_TRUE(Do(ok).second.ok());
}

// 301, 302 and 303 turn a POST into a GET without its body; 307 and 308 keep both. Another
// method is not re-sent unchanged where a GET is due.
TEST(Http, RedirectedRequestsFollowTheUsualMethodRule) {
  FixtureServer srv;
  for (int code : {301, 302, 303, 307, 308}) {
    srv.Handle("/r" + std::to_string(code),
               [code, &srv](const httplib::Request&, httplib::Response& res) {
                 res.status = code;
                 res.set_header("Location", srv.Url("/target"));
               });
  }
  srv.Serve("/target", "done");
  struct Case {
    std::string method;
    int code;
    std::string sent_method, sent_body;  // "" method: refused
  };
  const Case cases[] = {
      {"POST", 301, "GET", ""},     {"POST", 302, "GET", ""},     {"POST", 303, "GET", ""},
      {"POST", 307, "POST", "a=1"}, {"POST", 308, "POST", "a=1"}, {"PUT", 303, "", ""},
      {"PUT", 307, "PUT", "a=1"},   {"DELETE", 301, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.code));
    const int before = srv.Count("/target");
    Request req = Request::Get(srv.Url("/r" + std::to_string(c.code)));
    req.method = c.method;
    req.body = "a=1";
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    auto [resp, err] = Do(req);
    if (c.sent_method.empty()) {
      EXPECT_NE(err.Message().find("refusing to follow a " + std::to_string(c.code) +
                                   " redirect of a " + c.method + " request"),
                std::string::npos)
          << err.Message();
      EXPECT_EQ(srv.Count("/target"), before);
      continue;
    }
    ASSERT_TRUE(err.ok()) << err.Message();
    EXPECT_EQ(resp.body, "done");
    ASSERT_EQ(srv.Count("/target"), before + 1);
    const auto sent = srv.Requests("/target").back();
    EXPECT_EQ(sent.method, c.sent_method);
    EXPECT_EQ(sent.body, c.sent_body);
  }
}

TEST(Http, RefusedRedirectNamesTheRefusedScheme) {
  FixtureServer srv;
  for (const std::string target : {"ftp://127.0.0.1:1/x", "file:///etc/passwd"}) {
    srv.Handle("/away", [target](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", target);
    });
    auto [resp, err] = Do(Request::Get(srv.Url("/away")));
    const std::string scheme = target.substr(0, target.find(':'));
    EXPECT_EQ(err.Message(),
              "Get \"" + srv.Url("/away") + "\": unsupported protocol scheme \"" + scheme + "\"");
  }
}

// Every request gives up on a site that holds it, wherever it holds it, and names the host
// and what came; a slow site that keeps above the floor (headers counted) is waited for. The
// floor is raised here so that a slow answer takes a moment, not minutes; the cases run side by
// side. Whatever moves before a silence (a prefix, a post's body) is more than the floor asks,
// so that which of the two it is does not hang on when the watch looks; and the trickles keep
// well away from the floor on either side, so that a busy machine that wakes a thread late
// does not move one across it.
TEST(Http, ASiteThatHoldsTheRequestEndsItAndASlowOneIsWaitedFor) {
  ShortPatience patience(std::chrono::milliseconds(1000), std::chrono::milliseconds(10000), 100);
  const std::string body(1000, 'b');
  const std::string whole = HoldingServer::Response(200, body);
  const std::string silent = "no data for 1s";
  const std::string trickle = "less than 100 bytes/s for 1s";
  struct Case {
    std::string name;
    std::string method;
    Hold hold;
    std::string stall;  // "": completes
    std::pair<Response, Error> got;
  } cases[] = {
      {"sends nothing", "GET", Hold::Silent(), silent, {}},
      {"sends nothing to a post", "POST", Hold::Silent(), silent, {}},
      {"half the headers",
       "GET",
       Hold::Prefix("HTTP/1.1 200 OK\r\nX-Pad: " + std::string(200, 'p') + "\r\nContent-Le"),
       silent,
       {}},
      {"part of the body", "GET", Hold::Prefix(whole.substr(0, whole.size() - 30)), silent, {}},
      {"trickles below the floor", "GET", Hold::Trickle(whole, 5, 200), trickle, {}},
      {"trickles above the floor", "GET", Hold::Trickle(whole, 20, 40), "", {}},
      {"trickles above the floor to a post", "POST", Hold::Trickle(whole, 20, 40), "", {}},
  };
  std::vector<std::unique_ptr<HoldingServer>> sites;
  std::vector<std::thread> runs;
  for (auto& c : cases) {
    sites.push_back(std::make_unique<HoldingServer>(
        [&c](const kelt::testing::RecordedRequest&, int) { return c.hold; }));
    Request req = Request::Get(sites.back()->Url("/doc"));
    req.method = c.method;
    req.body = c.method == "POST" ? "a=" + std::string(200, '1') : "";
    runs.emplace_back([&c, req] { c.got = Do(req); });
  }
  for (auto& r : runs) r.join();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto& [resp, err] = c.got;
    if (c.stall.empty()) {
      ASSERT_TRUE(err.ok()) << err.Message();
      EXPECT_EQ(resp.body, body);
      continue;
    }
    EXPECT_EQ(err.Message(), std::string(c.method == "GET" ? "Get" : "Post") + " \"" +
                                 sites[i]->Url("/doc") +
                                 "\": the transfer from 127.0.0.1 stalled: " + c.stall);
    EXPECT_TRUE(err.Is(ErrStalled()));
    EXPECT_EQ(err.Is(ErrSilent()), c.stall == silent);
    EXPECT_TRUE(err.Is(ErrTimedOut()));
  }
}

// The stall clock of the requests, moved only by the test. It counts its reads, so that the
// test can wait until the watch has looked at a time it set.
class StepClock {
 public:
  StepClock() : saved_(stallClock) {
    stallClock = [this] {
      std::lock_guard<std::mutex> l(mu_);
      ++reads_;
      cv_.notify_all();
      return kOrigin + now_;
    };
  }
  ~StepClock() { stallClock = std::move(saved_); }
  StepClock(const StepClock&) = delete;
  StepClock& operator=(const StepClock&) = delete;

  void Set(std::chrono::milliseconds t) {
    std::lock_guard<std::mutex> l(mu_);
    now_ = t;
    reads_ = 0;
  }
  // Waits until the clock has been read `reads` times since it was set, or the request ended;
  // says whether it ended.
  bool WaitReadsOrEnd(int reads) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return ended_ || reads_ >= reads; });
    return ended_;
  }
  void End() {
    std::lock_guard<std::mutex> l(mu_);
    ended_ = true;
    cv_.notify_all();
  }

 private:
  static constexpr std::chrono::steady_clock::time_point kOrigin{std::chrono::hours(1000)};
  std::function<std::chrono::steady_clock::time_point()> saved_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::milliseconds now_{0};
  int reads_ = 0;
  bool ended_ = false;
};

// A site that sends a burst 20 s into the transfer and then goes silent is stalled 30 s after
// that last byte: at 50 s, not at 30 s (the window since the connection), nor at 60 s (the end
// of the window after the one that held the burst).
TEST(Http, ASiteThatGoesSilentIsStalledOneWindowAfterItsLastByte) {
  using std::chrono::milliseconds;
  ShortPatience patience(milliseconds(30000), milliseconds(30000), 10);
  StepClock clock;
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, go = false, end = false;
    size_t received = 0;
  } gate;
  auto wait = [&gate](auto done) {
    std::unique_lock<std::mutex> l(gate.mu);
    gate.cv.wait(l, done);
  };
  auto set = [&gate](auto change) {
    std::lock_guard<std::mutex> l(gate.mu);
    change();
    gate.cv.notify_all();
  };
  const std::string burst(400, 'x');
  FixtureServer srv;
  srv.Handle("/quiet", [&](const httplib::Request&, httplib::Response& res) {
    set([&] { gate.entered = true; });
    res.set_content_provider(1000, "application/octet-stream",
                             [&](size_t, size_t, httplib::DataSink& sink) {
                               wait([&] { return gate.go || gate.end; });
                               if (!gate.end) sink.write(burst.data(), burst.size());
                               wait([&] { return gate.end; });
                               return false;
                             });
  });

  std::pair<Response, Error> got;
  Request req = Request::Get(srv.Url("/quiet"));
  req.on_data = [&](std::string_view d) {
    set([&] { gate.received += d.size(); });
    return Error();
  };
  std::thread run([&] {
    got = Do(req);
    clock.End();
  });
  wait([&] { return gate.entered; });
  clock.Set(milliseconds(20000));
  set([&] { gate.go = true; });
  wait([&] { return gate.received == burst.size(); });
  // The time spent in on_data is taken off the watch's clock when it returns: the clock moves
  // on only once the transfer has read it again after that.
  clock.Set(milliseconds(20000));
  EXPECT_FALSE(clock.WaitReadsOrEnd(2));

  clock.Set(milliseconds(49999));
  EXPECT_FALSE(clock.WaitReadsOrEnd(3)) << got.second.Message();
  clock.Set(milliseconds(50000));
  EXPECT_TRUE(clock.WaitReadsOrEnd(4)) << "not stalled 30 s after the last byte";

  clock.Set(milliseconds(1000000));  // any rule gives up here, so that the test ends
  run.join();
  set([&] { gate.end = true; });
  EXPECT_EQ(got.second.Message(), "Get \"" + srv.Url("/quiet") +
                                      "\": the transfer from 127.0.0.1 stalled: no data for 30s");
  EXPECT_TRUE(got.second.Is(ErrStalled()));
}

TEST(Http, AConnectionNotMadeInTimeEndsTheRequest) {
  ShortPatience patience(std::chrono::milliseconds(60000), std::chrono::milliseconds(500));
  FullPort port;
  auto [resp, err] = Do(Request::Get(port.Url("/x")));
  EXPECT_EQ(err.Message(),
            "Get \"" + port.Url("/x") + "\": connecting to 127.0.0.1 took over 500ms");
  EXPECT_TRUE(err.Is(ErrTimedOut()));
}

// Long limits: only the cancel can end these waits.
TEST(Http, ACancelEndsAHeldRequestAtOnce) {
  ShortPatience patience(std::chrono::minutes(10), std::chrono::minutes(10));
  HoldingServer site([](const kelt::testing::RecordedRequest&, int) { return Hold::Silent(); });
  FullPort port;
  for (const std::string& url : {site.Url("/x"), port.Url("/x")}) {
    SCOPED_TRACE(url);
    const auto start = std::chrono::steady_clock::now();
    Request req = Request::Get(url);
    req.cancelled = [start] {
      return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(300);
    };
    auto [resp, err] = Do(req);
    EXPECT_TRUE(IsCancelled(err)) << err.Message();
  }
}

// A reply collected whole is cut at its bound, announced or not; a download's (taken by
// on_data) and the announced length of a HEAD's are not.
TEST(Http, ACollectedReplyStopsAtItsBound) {
  FixtureServer srv;
  Route big;
  big.body = std::string(4 << 20, 'x');
  srv.Set("/announced", big);
  big.no_length = true;
  srv.Set("/chunked", big);
  for (const char* path : {"/announced", "/chunked"}) {
    SCOPED_TRACE(path);
    Request req = Request::Get(srv.Url(path));
    req.body_limit = 1 << 20;
    auto [resp, err] = Do(req);
    EXPECT_EQ(err.Message(),
              "Get \"" + srv.Url(path) + "\": the answer from 127.0.0.1 is larger than 1 MiB");
    EXPECT_LE(resp.body.size(), size_t{1} << 20);
    EXPECT_EQ(resp.status, 200);
  }
  Request head = Request::Get(srv.Url("/announced"));
  head.method = "HEAD";
  head.body_limit = 1 << 20;
  EXPECT_TRUE(Do(head).second.ok());
  size_t streamed = 0;
  Request down = Request::Get(srv.Url("/chunked"));
  down.body_limit = 1 << 20;
  down.on_data = [&](std::string_view chunk) {
    streamed += chunk.size();
    return Error();
  };
  EXPECT_TRUE(Do(down).second.ok());
  EXPECT_EQ(streamed, big.body.size());
}

// A kept connection that failed between two requests (a relay, a firewall or a suspend
// forgot it and it went silent; it was reset; a broken server left junk on it) costs the next
// request nothing: it is sent again at once on a fresh connection when the first fails
// before a byte of the answer. A POST is not sent twice.
TEST(Http, AKeptConnectionThatFailedCostsNoRequest) {
  using Fault = kelt::testing::Relay::Fault;
  using std::chrono::milliseconds;
  ShortPatience patience(milliseconds(30000), milliseconds(30000), 10);
  StepClock clock;
  FixtureServer srv;
  srv.Serve("/list", R"(["a"])");
  kelt::testing::Relay relay(srv.Port());
  const std::string url = "https://127.0.0.1:" + std::to_string(relay.Port()) + "/list";
  ASSERT_TRUE(Do(Request::Get(url)).second.ok());
  int connections = 1, requests = 1;
  ASSERT_EQ(relay.Connections(), connections);

  // Sends `req` over the broken kept connection; a silent one stalls once its window is over.
  auto send_broken = [&](const Request& req, Fault fault) {
    relay.BreakOpenConnections(fault);
    clock.Set(milliseconds(0));
    std::pair<Response, Error> got;
    std::thread run([&] { got = Do(req); });
    relay.WaitForSwallowed();
    // Only the silent one waits out its window: a reset or junk fails at once, and the clock
    // must not jump under the fresh connection that follows.
    if (fault == Fault::kSilent) clock.Set(milliseconds(30001));
    run.join();
    return got;
  };
  for (Fault fault : {Fault::kSilent, Fault::kReset, Fault::kJunk}) {
    SCOPED_TRACE(static_cast<int>(fault));
    auto [resp, err] = send_broken(Request::Get(url), fault);
    ASSERT_TRUE(err.ok()) << err.Message();
    EXPECT_EQ(resp.body, R"(["a"])");
    // A fresh connection, whether libcurl's own retry of a reset one or ours.
    EXPECT_GT(relay.Connections(), connections);
    connections = relay.Connections();
    EXPECT_EQ(srv.Count("/list"), ++requests);
  }

  Request post = Request::Get(url);
  post.method = "POST";
  post.body = "{}";
  auto [resp, err] = send_broken(post, Fault::kSilent);
  // (Its body may be counted as sent once the clock has moved: then the stall is a trickle.)
  EXPECT_TRUE(err.Is(ErrStalled())) << err.Message();
  EXPECT_EQ(relay.Connections(), connections);
  EXPECT_EQ(srv.Count("/list"), requests);
}

}  // namespace kelt::http
