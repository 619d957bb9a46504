// The catalogue against a package site: the source list with hidden-restricted sources from
// the portal, their order and precedence in the merge, the searches, and the engines' remote
// files and sign-in.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kelt_core/auth/manager.h"
#include "kelt_core/commands/internal/catalogue.h"
#include "site_fixture.h"
#include "support/patience.h"

namespace kelt::kelt_core::commands::testing {
namespace {

using kelt::testing::ReadTestFile;
using metadata::ManifestRemote;

// A session whose access token is `token`.
class TokenAuth : public auth::Manager {
 public:
  explicit TokenAuth(std::string token) : token_(std::move(token)) {}
  std::pair<std::string, Error> GetAccessToken() override { return {token_, Error()}; }

 private:
  std::string token_;
};

// A Conan engine that records its sign-ins and lists what it is given.
class RemoteEngine : public FakeEngine {
 public:
  RemoteEngine() : FakeEngine("conan") {}
  std::vector<std::string> logins;
  std::vector<kelt_engines::engines_api::RemoteFileLists> listed;
  std::vector<Package> offers;
  Error RemoteLogin(const std::vector<std::string>& files, const std::string& user,
                    const std::string& password) override {
    std::string line = user + ":" + password;
    for (const auto& f : files) line += " " + f;
    logins.push_back(line);
    return Error();
  }
  std::pair<std::vector<Package>, Error> List(
      const std::optional<std::vector<std::string>>&,
      const kelt_engines::engines_api::RemoteFileLists& files) override {
    listed.push_back(files);
    return {offers, Error()};
  }
};

class CatalogueSiteTest : public SiteTest {
 protected:
  // Signed in with an access token; the portal grants `remotes` and signs every link it is
  // asked for (the links are recorded).
  void SignedIn(std::vector<ManifestRemote> remotes) {
    getAuthFn = [] {
      auth::Auth a;
      a.Token = auth::Token{};
      a.Token->AccessToken = "access-token";
      return std::pair<std::optional<auth::Auth>, Error>{a, Error()};
    };
    getRestrictedManifestRemotesFn = [remotes] {
      return std::pair<std::vector<ManifestRemote>, Error>{remotes, Error()};
    };
    getArchiveURLFn = [this](const std::string& link) {
      signedLinks_.push_back(link);
      metadata::SFResponse<metadata::ArchiveURLData> r;
      r.Success = true;
      r.Data.URL = link + "?signature=s3cr3t";
      return std::pair<metadata::SFResponse<metadata::ArchiveURLData>, Error>{r, Error()};
    };
    authAPIFn = [] { return std::make_shared<TokenAuth>("access-token"); };
  }
  std::string SourceNames() {
    auto [sources, err] = getManifestSources(*core_);
    EXPECT_FALSE(err) << err.Message();
    std::string out;
    for (const auto& s : sources) out += (out.empty() ? "" : " ") + s.Name;
    return out;
  }
  std::vector<std::string> signedLinks_;
};

TEST_F(CatalogueSiteTest, HiddenRestrictedSourcesGoAboveTheAdvertisedOne) {
  WriteConfig(false);
  SignedIn({{"HR1", server_.Url("/hr1/")},
            {"plain", "http://127.0.0.1:1/hr/"},
            {"empty", ""},
            {"HR2", server_.Url("/hr2/manifest.zip")}});
  struct Case {
    std::vector<std::string> settings;
    std::string order;
  } cases[] = {
      {{"X", "AR", "GA"}, "X HR1 HR2 AR GA"},
      {{"X", "ga"}, "X HR1 HR2 ga"},
      {{"X"}, "X HR1 HR2"},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> sources;
    for (const auto& n : c.settings) sources.push_back({n, "/" + n + "/"});
    Sources(sources);
    EXPECT_EQ(SourceNames(), c.order);
  }

  // Without an access token the portal's remotes are left out.
  getAuthFn = [] { return std::pair<std::optional<auth::Auth>, Error>{std::nullopt, Error()}; };
  Sources({{"X", "/X/"}, {"AR", "/AR/"}, {"GA", "/GA/"}});
  EXPECT_EQ(SourceNames(), "X AR GA");

  const std::string log = Logged();  // the log is closed from here on
  EXPECT_NE(log.find("insertHRSources: no \"AR\" anchor; inserting 2 HR source(s) above \"GA\""),
            std::string::npos);
  EXPECT_NE(log.find("insertHRSources: neither \"AR\" nor \"GA\" anchor found; appending 2 HR "
                     "source(s)"),
            std::string::npos);
  EXPECT_NE(log.find("skipping restricted manifest URL of remote \"plain\": only https is allowed"),
            std::string::npos);
  EXPECT_NE(log.find("no auth available for 4 restricted manifest URL(s), skipping all HR "
                     "sources"),
            std::string::npos);
}

TEST_F(CatalogueSiteTest, TheNewestHiddenRestrictedSourceWinsAndLiftsTheAdvertisedGate) {
  Package advertised = Pkg("sec", "1.0.0", "advertised");
  advertised.RestrictedType = "advertised-restricted";
  Sources({{"AR", "/ar/"}, {"GA", "/ga/"}});
  Publish("/ar/", {{"ar.json", {advertised}}});
  Publish("/ga/", {{"ga.json", {Pkg("both", "1.0.0", "ga")}}});
  // Listed older first; read newest first.
  Publish("/hr-old/", {{"p.json", {Pkg("both", "1.0.0", "old")}}}, {}, 5);
  Publish("/hr-new/", {{"p.json", {Pkg("both", "1.0.0", "new"), Pkg("sec", "1.0.0", "granted")}}},
          {}, 9);
  SignedIn({{"old", server_.Url("/hr-old/")}, {"new", server_.Url("/hr-new/")}});

  auto [out, err] = InstallRefs({"both/1.0.0", "sec/1.0.0"});
  ASSERT_FALSE(err) << err.Message();
  auto l = Locals();
  ASSERT_EQ(Recorded(), "both/1.0.0 sec/1.0.0");
  EXPECT_EQ(ReadTestFile(Local(l, "both", "1.0.0")->Path + "/bin/tool"), "#!/bin/sh\necho new\n");
  EXPECT_EQ(ReadTestFile(Local(l, "sec", "1.0.0")->Path + "/bin/tool"),
            "#!/bin/sh\necho granted\n");
  // Each hidden source's archive and time stamp came through a signed address.
  EXPECT_EQ(signedLinks_, (std::vector<std::string>{
                              server_.Url("/hr-old/manifest.zip"),
                              server_.Url("/hr-old/manifest.zip.timestamp"),
                              server_.Url("/hr-new/manifest.zip"),
                              server_.Url("/hr-new/manifest.zip.timestamp"),
                          }));
  EXPECT_EQ(Logged().find("s3cr3t"), std::string::npos) << "signed addresses stay out of the log";

  // Signed out, the same request meets the gate again.
  getAuthFn = [] { return std::pair<std::optional<auth::Auth>, Error>{std::nullopt, Error()}; };
  auto [gout, gerr] = InstallRefs({"sec/1.0.0"});
  EXPECT_EQ(gerr.Message(),
            "Cannot install the following restricted package(s):\n  sec/1.0.0    Run 'kelt auth "
            "login' for access.\nAbort.");
}

TEST_F(CatalogueSiteTest, SearchesKeepCatalogueOrderAndTakeTheNewestLast) {
  Package arm = Pkg("s", "3.0.0");
  arm.Archives[0].Arch = "arm64";
  Package unversioned = Pkg("s", "");
  Catalogue({Pkg("s", "2.0.0"), unversioned, Pkg("s", "1.0.0"), arm, Pkg("other", "9.0.0")});
  struct Case {
    std::string version, found, error;
  } cases[] = {
      {"", "/ 2.0.0", ""},
      {"1.5", "2.0.0 /", ""},
      {"*", "2.0.0 / 1.0.0", ""},
      {"~1", "", "~1: search by ~ is not supported by this function"},
      {"not.a.version", "", "Error converting not.a.version to semver: "},
  };
  auto versions = [](const std::vector<Package>& pkgs) {
    std::string out;
    for (const auto& p : pkgs)
      out += (out.empty() ? "" : " ") + (p.Version.empty() ? "/" : p.Version);
    return out;
  };
  for (const auto& c : cases) {
    auto [pkgs, err] = core_->SearchManifestPackages("s", c.version);
    EXPECT_EQ(versions(pkgs), c.found) << c.version;
    EXPECT_EQ(err.Message().substr(0, c.error.size()), c.error) << c.version;
    EXPECT_EQ(err.Message().empty(), c.error.empty()) << c.version;
  }
  auto [none, nerr] = core_->SearchManifestPackages("absent", "");
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(nerr) << nerr.Message();
  // Every entry carries the archive address of the source it came from.
  auto [pkgs, err] = core_->SearchManifestPackages("s", "*");
  for (const auto& p : pkgs) EXPECT_EQ(p.SourceUrl, server_.Url("/ga/manifest.zip"));
}

// The catalogue's read keeps one entry per id and version, the first met: sources in their
// order, each source's files in name order, each file in its own order; entries for another
// system are left out. The first file's own kept entries close up over those left out.
TEST_F(CatalogueSiteTest, TheCatalogueKeepsTheFirstEntryOfEachVersionInSourceAndFileOrder) {
  Package arm = Pkg("q", "1.0.0");
  arm.Archives[0].Arch = "arm64";
  Package first = Pkg("y", "1.0.0");
  first.Label = "first";
  Package again = Pkg("y", "1.0.0");
  again.Label = "again";
  Sources({{"GA", "/ga/"}, {"B", "/b/"}});
  Publish("/ga/", {{"b.json", {Pkg("x", "2.0.0"), again}},
                   {"a.json", {arm, first, again, Pkg("z", "1.0.0"), arm}}});
  Publish("/b/", {{"p.json", {Pkg("z", "1.0.0"), Pkg("w", "1.0.0"), Pkg("y", "1.0.0")}}});
  struct Case {
    std::optional<std::vector<std::string>> refs;
    std::string version, read;
  } cases[] = {
      {std::nullopt, "", "y/1.0.0:first z/1.0.0 x/2.0.0 w/1.0.0"},
      {std::vector<std::string>{"*"}, "", "y/1.0.0:first z/1.0.0 x/2.0.0 w/1.0.0"},
      {std::vector<std::string>{"w", "z/1.0.0"}, "", "z/1.0.0 w/1.0.0"},
      {std::vector<std::string>{"x", "y"}, "2.0.0", "x/2.0.0"},
      {std::vector<std::string>{"q"}, "", ""},
  };
  for (const auto& c : cases) {
    auto [pkgs, err] = readManifest(*core_, c.refs, c.version);
    ASSERT_FALSE(err) << err.Message();
    std::string read;
    for (const auto& p : pkgs)
      read +=
          (read.empty() ? "" : " ") + p.Id + "/" + p.Version + (p.Id == "y" ? ":" + p.Label : "");
    EXPECT_EQ(read, c.read) << (c.refs ? c.refs->size() : 0) << " refs";
  }
}

// A source whose site holds its requests fails alone, as one that answers with an error: the
// catalogue is read from the others.
TEST_F(CatalogueSiteTest, ASourceThatStallsFailsAloneAndTheOthersAreRead) {
  kelt::testing::ShortPatience patience;
  // Accepts each request of the source and answers nothing until the test ends.
  auto released = std::make_shared<std::atomic<bool>>(false);
  struct Release {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Release() { *flag = true; }
  } release{released};
  for (const char* path : {"/slow/manifest.zip", "/slow/manifest.zip.timestamp"})
    server_.Handle(path, [released](const httplib::Request&, httplib::Response& res) {
      while (!*released) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      res.status = 503;
    });
  Sources({{"SLOW", "/slow/"}, {"GA", "/ga/"}});
  WriteConfig(false);
  Catalogue({Pkg("s", "1.0.0")});
  auto [pkgs, err] = core_->SearchManifestPackages("s", "*");
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(pkgs.size(), 1u);
  EXPECT_EQ(pkgs[0].SourceUrl, server_.Url("/ga/manifest.zip"));
  const std::string log = Logged();
  const size_t at =
      log.find("skipping manifest source " + server_.Url("/slow/manifest.zip") + ": ");
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_NE(log.find("the transfer from 127.0.0.1 stalled: no data for 1s", at), std::string::npos)
      << log;
}

TEST_F(CatalogueSiteTest, EnginesGetTheSourcesRemoteFilesAndSignInToTheHiddenOnes) {
  auto route = Routing();
  auto conan = std::make_shared<RemoteEngine>();
  route->fakes["conan"] = conan;
  ResolvesItsRequests(*conan);
  conan->offers = {Other("lib", "1.0.0", "conan"), Other("lib", "2.0.0", "conan"),
                   Other("libx", "3.0.0", "conan")};
  Sources({{"GA", "/ga/"}});
  Publish("/ga/", {{"p.json", {Other("lib", "1.0.0", "conan")}}}, {{"conan", "[\"ga\"]"}});
  Publish("/hr/", {{"p.json", {}}}, {{"conan", "[\"hr\"]"}});
  SignedIn({{"hr", server_.Url("/hr/")}});

  auto [found, ferr] = core_->SearchPackagesOnRemotes("lib", "1.5", "conan");
  ASSERT_FALSE(ferr) << ferr.Message();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Version, "2.0.0");
  auto sources = core_->SyncedManifestSources();
  ASSERT_EQ(sources.size(), 2u);
  const std::string hrFile = path::Join(path::Dir(sources[0].Dir), "remotes", "conan-remotes.json");
  const std::string gaFile = path::Join(path::Dir(sources[1].Dir), "remotes", "conan-remotes.json");
  EXPECT_EQ(ReadTestFile(hrFile), "[\"hr\"]");
  ASSERT_EQ(conan->listed.size(), 1u);
  EXPECT_EQ(conan->listed[0], (kelt_engines::engines_api::RemoteFileLists{{hrFile, gaFile}}));
  EXPECT_EQ(conan->logins, std::vector<std::string>{"demo:access-token " + hrFile});

  // An install hands the engine every source's remote files and signs it in to the hidden one.
  conan->logins.clear();
  auto [out, err] = InstallRefs({"lib/1.0.0"});
  ASSERT_EQ(conan->installParams.size(), 1u);
  EXPECT_EQ(conan->installParams[0].RemoteFiles, (std::vector<std::string>{hrFile, gaFile}));
  EXPECT_EQ(conan->logins, std::vector<std::string>{"demo:access-token " + hrFile});

  // A recipe naming its own Conan repositories drops the catalogue's remote files.
  conan->logins.clear();
  const std::string proj = kelt::testing::MakeTempDir("proj");
  kelt::testing::WriteTestFile(
      proj + "/pkg.kelt",
      "[engine]\nconan-repos = [\"https://own/\"]\n"
      "[dependency]\nlib = { version = \"1.0.0\", installer = \"conan\" }\n");
  auto [rout, rerr] = Install({{"fileName", proj + "/pkg.kelt"},
                               {"noLock", true},
                               {"settings", ArgValue::StringMap{{"engines", "archive conan"}}}});
  ASSERT_EQ(conan->installParams.size(), 2u);
  EXPECT_TRUE(conan->installParams[1].RemoteFiles.empty());
  ASSERT_TRUE(conan->installParams[1].EngineOps && conan->installParams[1].EngineOps->Options);
  EXPECT_EQ(conan->installParams[1].EngineOps->Options->at("remotes").dump(),
            R"({"conan":["https://own/"]})");
  EXPECT_TRUE(conan->logins.empty());

  // A new copy of a source without remote files drops the old ones.
  Publish("/ga/", {{"p.json", {Other("lib", "1.0.0", "conan")}}});
  ASSERT_FALSE(core_->SearchPackagesOnRemotes("lib", "", "conan").second);
  EXPECT_EQ(conan->listed.back(), (kelt_engines::engines_api::RemoteFileLists{{hrFile}}));
}

}  // namespace
}  // namespace kelt::kelt_core::commands::testing
