#include "vask/v_pkg/remote.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "support/fixture_server.h"
#include "support/test_env.h"

namespace kelt::vask::v_pkg {

using kelt::testing::FixtureServer;
using kelt::testing::MakeTempDir;
using kelt::testing::WriteTestFile;
using v_api::VaskSite;

namespace {

std::string FeatureMessage(const std::string& what, int level) {
  return what + " has feature level " + std::to_string(level) +
         " but your client feature level is 3. Please upgrade your client!";
}

}  // namespace

TEST(VaskRemote, ResolvesRelativeUrlsAndSortsPackagesAsText) {
  FixtureServer srv;
  srv.Serve("/d/distro.json", R"({"id":"main","featureLevel":3,"sites":[
      {"id":"a","url":"sites/a/site.json","availability":"public"},
      {"id":"b","url":")" + srv.Url("/other/site.json") +
                                  R"("},
      {"id":"c","url":"/abs/site.json"}]})");
  srv.Serve("/d/sites/a/site.json", R"({"id":"a","url":"https://127.0.0.1:1/elsewhere.json",
      "packages":[
        {"id":"p","os":"windows","arch":"amd64","version":"1.0.0","url":"win/p.zip"},
        {"id":"p","os":"linux","arch":"amd64","version":"1.9.0","url":"","readmeUrl":"docs/readme.md"},
        {"id":"p","os":"linux","arch":"amd64","version":"1.10.0","url":"https://127.0.0.1:1/p.zip",
         "readmeUrl":"https://127.0.0.1:1/readme"},
        {"id":"star","url":"*","readmeUrl":"r.txt"},
        {"id":"q","url":"../up/q.zip","hash":"sha256-00"}],
      "groups":[{"id":"g2"},{"id":"g1"}]})");
  srv.Serve("/other/site.json", R"({"id":"b"})");
  srv.Serve("/abs/site.json", R"({"id":"c","packages":[]})");
  SetRootDistroUrl(srv.Url("/d/distro.json"));

  auto [sites, distro_url, err] = ReadRemoteInfo();
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(distro_url.String(), srv.Url("/d/distro.json"));
  ASSERT_EQ(sites.size(), 3u);
  EXPECT_EQ(sites[0].Url, srv.Url("/d/sites/a/site.json"));  // not what the document said
  EXPECT_EQ(sites[1].Url, srv.Url("/other/site.json"));
  EXPECT_EQ(sites[2].Url, srv.Url("/abs/site.json"));

  const VaskSite& a = sites[0];
  std::vector<std::string> order, urls, readmes;
  for (const auto& p : a.Packages) {
    order.push_back(p.Os + "/" + p.Id + "/" + p.Version);
    urls.push_back(p.Url);
    readmes.push_back(p.ReadmeUrl);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"/q/", "/star/", "linux/p/1.10.0", "linux/p/1.9.0",
                                             "windows/p/1.0.0"}));
  EXPECT_EQ(urls, (std::vector<std::string>{
                      srv.Url("/d/sites/up/q.zip"), "*", "https://127.0.0.1:1/p.zip",
                      srv.Url("/d/sites/a/site.json"), srv.Url("/d/sites/a/win/p.zip")}));
  EXPECT_EQ(readmes,
            (std::vector<std::string>{"", srv.Url("/d/sites/a/r.txt"), "https://127.0.0.1:1/readme",
                                      srv.Url("/d/sites/a/docs/readme.md"), ""}));
  ASSERT_EQ(a.Groups.size(), 2u);
  EXPECT_EQ(a.Groups[0].Id, "g2");  // groups keep document order

  for (const char* path : {"/d/distro.json", "/d/sites/a/site.json", "/other/site.json"}) {
    auto req = srv.Requests(path).at(0);
    EXPECT_EQ(req.Header("x-vask-client-name"), "vask-go") << path;
  }
}

TEST(VaskRemote, FeatureLevelsAboveThreeAreRefused) {
  FixtureServer srv;
  srv.Serve("/site.json", R"({"id":"s"})");
  srv.Serve("/site4.json", R"({"id":"s4","featureLevel":4})");
  const std::string ok_site = R"({"id":"s","url":")" + srv.Url("/site.json") + R"("})";
  struct Case {
    std::string distro;
    std::string want;
  };
  const Case cases[] = {
      {R"({"featureLevel":3,"sites":[)" + ok_site + "]}", ""},
      {R"({"featureLevel":-7})", ""},
      {R"({"featureLevel":4,"sites":[)" + ok_site + "]}", FeatureMessage("remote distro.json", 4)},
      {R"({"sites":[)" + ok_site + R"(,{"id":"x","featureLevel":9}]})",
       FeatureMessage("site 'x' in remote distro.json", 9)},
      {R"({"sites":[{"id":"s4","url":")" + srv.Url("/site4.json") + R"("}]})",
       "could not open URL: " + srv.Url("/site4.json")},
  };
  for (const auto& c : cases) {
    srv.Serve("/distro.json", c.distro);
    SetRootDistroUrl(srv.Url("/distro.json"));
    auto [sites, u, err] = ReadRemoteInfo();
    EXPECT_EQ(err.Message(), c.want) << c.distro;
  }
  auto [site, err] = Site({"s4", "", 0, srv.Url("/site4.json"), ""});
  EXPECT_EQ(err.Message(), FeatureMessage("remote site.json", 4));
}

TEST(VaskRemote, FirstFailingSiteInDistroOrderIsNamed) {
  FixtureServer srv;
  // The first site answers only after the second has failed.
  std::mutex mu;
  std::condition_variable cv;
  bool second_done = false;
  srv.Handle("/s1.json", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, std::chrono::seconds(10), [&] { return second_done; });
    res.status = 500;
    res.set_content(R"({"message":"site one is down"})", "application/json");
  });
  srv.Handle("/s2.json", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    std::lock_guard<std::mutex> l(mu);
    second_done = true;
    cv.notify_all();
  });
  srv.Serve("/s3.json", R"({"id":"s3"})");
  const std::string s1 = "https://user:secret@127.0.0.1:" + std::to_string(srv.Port()) + "/s1.json";
  srv.Serve("/distro.json", R"({"sites":[{"url":")" + s1 + R"("},{"url":")" + srv.Url("/s2.json") +
                                R"("},{"url":")" + srv.Url("/s3.json") + R"("}]})");
  SetRootDistroUrl(srv.Url("/distro.json"));
  auto [sites, u, err] = ReadRemoteInfo();
  // The password stays out of the message; the site's own failure is kept as the cause.
  EXPECT_EQ(err.Message(),
            "could not open URL: https://127.0.0.1:" + std::to_string(srv.Port()) + "/s1.json");
  ASSERT_EQ(err.Causes().size(), 1u);
  EXPECT_EQ(err.Causes()[0].Message(), "500 Internal Server Error - site one is down");
  EXPECT_TRUE(sites.empty());  // no partial list
  EXPECT_EQ(srv.Count("/s3.json"), 1);

  // A first site whose URL does not even parse gives the parse error.
  srv.Serve("/distro.json", R"({"sites":[{"url":"https://127.0.0.1:1/%zz"},{"url":")" +
                                srv.Url("/s2.json") + R"("}]})");
  auto [s2, u2, err2] = ReadRemoteInfo();
  EXPECT_EQ(err2.Message(), R"(parse "https://127.0.0.1:1/%zz": invalid URL escape "%zz")");
}

TEST(VaskRemote, DistroWithoutSitesIsAnEmptyList) {
  FixtureServer srv;
  for (const char* doc : {R"({"id":"d"})", R"({"sites":null})", R"({"sites":[null]})"}) {
    srv.Serve("/distro.json", doc);
    SetRootDistroUrl(srv.Url("/distro.json"));
    auto [sites, u, err] = ReadRemoteInfo();
    EXPECT_TRUE(err.ok()) << doc << ": " << err.Message();
    EXPECT_TRUE(sites.empty()) << doc;
  }
}

TEST(VaskRemote, MalformedDocumentsGiveClearErrors) {
  FixtureServer srv;
  struct Case {
    std::string body;
    std::string want;  // from Site()
  };
  const Case cases[] = {
      {"<html>not json</html>", "invalid JSON: "},
      {R"({"packages":[{"id":"p"},)", "unexpected end of JSON input"},
      {R"({"packages":{"id":"p"}})",
       "json: cannot unmarshal object into Go struct field VaskSite.packages of type "
       "[]VaskPackage"},
      {R"({"packages":[{"id":"p","tags":"a"}]})",
       "json: cannot unmarshal string into Go struct field VaskSite.packages.tags of type "
       "[]string"},
      {R"({"featureLevel":1e999})",
       "json: cannot unmarshal number 1e999 into Go struct field VaskSite.featureLevel of type "
       "int64"},
      {R"({"featureLevel":123456789012345678901234567890})", "json: cannot unmarshal number"},
      {R"({"packages":[{"id":"p","forceClean":"yes"}]})", "json: cannot unmarshal string"},
      {"\"just a text\"", "json: cannot unmarshal string into Go value of type VaskSite"},
      {"", "unexpected end of JSON input"},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string path = "/bad" + std::to_string(i++) + ".json";
    srv.Serve(path, c.body);
    auto [site, err] = Site({"x", "", 0, srv.Url(path), ""});
    EXPECT_EQ(err.Message().rfind(c.want, 0), 0u) << c.body << " -> " << err.Message();

    srv.Serve("/distro.json", R"({"sites":[{"url":")" + srv.Url(path) + R"("}]})");
    SetRootDistroUrl(srv.Url("/distro.json"));
    auto [sites, u, rerr] = ReadRemoteInfo();
    EXPECT_EQ(rerr.Message(), "could not open URL: " + srv.Url(path));
  }
  // A malformed distro fails with the decoder's error, unchanged.
  for (const char* doc : {"<html>", R"({"sites":{"url":"x"}})",
                          R"({"sites":[{"featureLevel":"4"}]})", R"({"sites":[{"url":1e999}]})"}) {
    srv.Serve("/distro.json", doc);
    auto [d, du, derr] = Distro();
    EXPECT_FALSE(derr.ok()) << doc;
    EXPECT_TRUE(derr.Message().rfind("invalid JSON", 0) == 0 ||
                derr.Message().rfind("json: cannot unmarshal", 0) == 0)
        << derr.Message();
  }
  // Null entries are skipped, not crashed on.
  srv.Serve("/nulls.json",
            R"({"packages":[null,{"id":"p","url":null,"tags":[null]}],"groups":[null]})");
  auto [site, err] = Site({"x", "", 0, srv.Url("/nulls.json"), ""});
  ASSERT_TRUE(err.ok()) << err.Message();
  ASSERT_EQ(site.Packages.size(), 1u);
  EXPECT_EQ(site.Packages[0].Url, srv.Url("/nulls.json"));
  EXPECT_TRUE(site.Groups.empty());
}

TEST(VaskRemote, DistroFromAFileUrl) {
  FixtureServer srv;
  srv.Serve("/site.json", R"({"id":"remote","packages":[{"id":"p","url":"p.zip"}]})");
  const std::string dir = MakeTempDir("distro dir");
  const std::string file_url = "file://" + dir + "/distro.json";
  std::string escaped_url = file_url;
  escaped_url.replace(escaped_url.find(' '), 1, "%20");

  // Absolute site URLs are read as usual (the file path may be percent-encoded).
  WriteTestFile(dir + "/distro.json",
                R"({"sites":[{"id":"r","url":")" + srv.Url("/site.json") + R"("}]})");
  SetRootDistroUrl(escaped_url);
  auto [sites, u, err] = ReadRemoteInfo();
  ASSERT_TRUE(err.ok()) << err.Message();
  ASSERT_EQ(sites.size(), 1u);
  EXPECT_EQ(sites[0].Packages.at(0).Url, srv.Url("/p.zip"));
  EXPECT_EQ(u.scheme, "file");

  // Relative site URLs become file URLs, which are never fetched.
  WriteTestFile(dir + "/distro.json", R"({"sites":[{"id":"local","url":"sites/x/site.json"}]})");
  WriteTestFile(dir + "/sites/x/site.json", R"({"id":"x"})");
  SetRootDistroUrl(file_url);
  auto [d, du, derr] = Distro();
  ASSERT_TRUE(derr.ok()) << derr.Message();
  EXPECT_EQ(d.Sites.at(0).Url, "file://" + dir + "/sites/x/site.json");
  auto [s2, u2, err2] = ReadRemoteInfo();
  EXPECT_EQ(err2.Message(), "could not open URL: file://" + dir + "/sites/x/site.json");

  struct Case {
    std::string root;
    std::string want;
  };
  std::filesystem::create_directories(dir + "/folder.json");
  const Case cases[] = {
      {"file://" + dir + "/missing.json",
       "distro.json file not found: file://" + dir + "/missing.json"},
      {"file://" + dir + "/folder.json",
       "failed to read distro.json file: read " + dir + "/folder.json: is a directory"},
      {"", R"(Get "": unsupported protocol scheme "")"},
      {"https://127.0.0.1:1/%zz", R"(parse "https://127.0.0.1:1/%zz": invalid URL escape "%zz")"},
  };
  for (const auto& c : cases) {
    SetRootDistroUrl(c.root);
    auto [s, cu, cerr] = ReadRemoteInfo();
    EXPECT_EQ(cerr.Message(), c.want) << c.root;
  }
}

}  // namespace kelt::vask::v_pkg
