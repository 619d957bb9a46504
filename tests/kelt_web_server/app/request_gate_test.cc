// Which requests the gate lets in, judged from their headers alone.
#include "kelt_web_server/app/request_gate.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace kelt::kelt_web_server::app {
namespace {

// Nothing listens here; the number is just handed to the gate and written into the headers.
constexpr int kPort = 18234;

// Method and path are the same for every request, so a differing verdict can come from the headers
// alone. A header left out of the list is absent, which is not the same as one given an empty
// value: a missing Origin is admitted below, an empty one refused.
http::Request RequestWith(const std::vector<std::pair<const char*, std::string>>& headers) {
  http::Request req;
  req.method = "POST";
  req.path = "/api/install/c/o";
  for (const auto& [name, value] : headers) req.raw.insert(name, value);
  return req;
}

TEST(RequestGate, AdmitsOnlyItsOwnPageAddressedToItself) {
  const std::string own = "127.0.0.1:" + std::to_string(kPort);
  const std::string local = "localhost:" + std::to_string(kPort);
  struct Case {
    // Printed when the row fails, to tell which one it was.
    const char* what;
    std::vector<std::pair<const char*, std::string>> headers;
    bool admitted;
  } cases[] = {
      {"own host, no origin (a request of the program itself)", {{"Host", own}}, true},
      {"own page", {{"Host", own}, {"Origin", "http://" + own}, {"Sec-Fetch-Site", "same-origin"}},
       true},
      {"localhost host and origin", {{"Host", local}, {"Origin", "http://" + local}}, true},
      {"host and origin in capitals", {{"Host", "LocalHost:" + std::to_string(kPort)},
                                       {"Origin", "HTTP://LOCALHOST:" + std::to_string(kPort)}},
       true},
      {"a page opened by the user directly", {{"Host", own}, {"Sec-Fetch-Site", "none"}}, true},
      {"same-site fetch", {{"Host", own}, {"Sec-Fetch-Site", "same-site"}}, true},
      {"no host", {}, false},
      {"empty host", {{"Host", ""}}, false},
      {"host without port", {{"Host", "127.0.0.1"}}, false},
      {"wrong port in host", {{"Host", "127.0.0.1:1"}}, false},
      {"foreign host (a name rebound to the loopback address)",
       {{"Host", "evil.example:" + std::to_string(kPort)}},
       false},
      {"own origin, foreign host", {{"Host", "evil.example"}, {"Origin", "http://" + own}}, false},
      {"foreign origin", {{"Host", own}, {"Origin", "http://evil.example"}}, false},
      {"null origin", {{"Host", own}, {"Origin", "null"}}, false},
      {"empty origin", {{"Host", own}, {"Origin", ""}}, false},
      {"other port's origin", {{"Host", own}, {"Origin", "http://127.0.0.1:1"}}, false},
      {"own address over https", {{"Host", own}, {"Origin", "https://" + own}}, false},
      {"origin with a path", {{"Host", own}, {"Origin", "http://" + own + "/"}}, false},
      {"cross-site fetch", {{"Host", own}, {"Sec-Fetch-Site", "cross-site"}}, false},
      {"cross-site fetch in capitals, own origin",
       {{"Host", own}, {"Origin", "http://" + own}, {"Sec-Fetch-Site", "Cross-Site"}},
       false},
  };
  // One constant gate judges all the rows, so no verdict may lean on an earlier request.
  const RequestGate gate(kPort);
  for (const auto& c : cases) EXPECT_EQ(gate.Admits(RequestWith(c.headers)), c.admitted) << c.what;
}

// One request, two gates: the Host names port 18234, so the gate for 18234 admits it and the gate
// for 18235 refuses it. This shows that the port compared is the one given to the constructor.
TEST(RequestGate, AdmitsOnlyItsOwnPort) {
  const RequestGate gate(kPort), other(kPort + 1);
  // Carries no Origin, which leaves the port in Host as the sole thing that can separate the two
  // verdicts.
  const http::Request req = RequestWith({{"Host", "127.0.0.1:" + std::to_string(kPort)}});
  EXPECT_TRUE(gate.Admits(req));
  EXPECT_FALSE(other.Admits(req));
}

}  // namespace
}  // namespace kelt::kelt_web_server::app
