/*
 * Checks how the engine reads package sites: how relative URLs are completed, and how the
 * documents of several sites merge into one package list. The distro names the sites, each site
 * names packages and groups, and List joins entries of the same id and version into one package
 * with an archive per platform. The last tests cover the engine's fixed answers and the way
 * library output reaches a progress consumer.
 */
#include <gtest/gtest.h>

#include "kelt_engine_fixture.h"

namespace kelt::kelt_engines::kelt_engine::testing {
namespace {

using KeltEngineUrls = KeltEngineFixture;

TEST_F(KeltEngineUrls, MakeUrlFromBaseResolvesIntoTheBaseFolder) {
  Settings({{"assetsManifest", "https://assets.example/m/manifest.zip"}});
  struct Case {
    std::string file;
    std::vector<std::string> sources;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"p/q.zip", {"https://h:8443/a/b/c.zip?sig=1#frag"}, "https://h:8443/a/b/p/q.zip"},
      {"p/q.zip", {"https://u:pw@h/c.zip"}, "https://h/p/q.zip"},
      {"p/q.zip", {"https://h"}, "https://h/p/q.zip"},
      {"/top/q.zip", {"https://h/a/b/c.zip"}, "https://h/top/q.zip"},
      {"p/q.zip", {}, "https://assets.example/m/p/q.zip"},
      {"p/q.zip", {""}, "https://assets.example/m/p/q.zip"},
  };
  for (const auto& c : cases) {
    auto [got, err] = makeUrlFromBase(c.file, *util_, c.sources);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(got, c.want) << c.file;
  }
  // %zz is not a valid percent escape, so the source cannot be parsed and the error names it.
  auto [bad, err] = makeUrlFromBase("p.zip", *util_, {"https://h/%zz"});
  EXPECT_TRUE(err.Message().rfind("cannot make URL for https://h/%zz: ", 0) == 0) << err.Message();
}

TEST_F(KeltEngineUrls, CompleteUrlAgainstTheDocument) {
  struct Case {
    std::string ref, base, want;
  };
  const std::vector<Case> cases = {
      {"sites/x/site.json", "https://h/d/distro.json", "https://h/d/sites/x/site.json"},
      {"https://o/s.json", "https://h/d/distro.json", "https://o/s.json"},
      {"/abs/s.json", "https://h:1/d/distro.json?q=1", "https://h:1/abs/s.json"},
      {"*", "https://h/d/site.json", "*"},
      {"a.zip", "https://h/s/site.json?token=t", "https://h/s/a.zip"},
      {"", "https://h/s/site.json", "https://h/s/"},
      {"a.zip", "https://h", "https://h/a.zip"},
  };
  for (const auto& c : cases) EXPECT_EQ(completeUrl(c.ref, c.base), c.want) << c.ref;
}

using KeltEngineList = KeltEngineFixture;

TEST_F(KeltEngineList, MergesSitesPlatformsGroupsAndFirmwareBuilds) {
  // Seven package entries and two groups shrink to six packages. The three entries for p 1.0
  // become one package with two archives: ../s1/a.zip of the second site resolves to the first
  // site's linux archive and adds nothing.
  Distro({
      R"({"id":"one","featureLevel":1,"packageType":"tools","packages":[
        {"id":"p","name":"P","version":"1.0","os":"linux","arch":"amd64","url":"a.zip",
         "hash":"sha256-aa","releaseNotesUrl":"https://notes/p"},
        {"id":"q","version":"2.0","url":"q.zip"},
        {"id":"g","version":"1.0","url":"g.zip"},
        {"id":"adapter-firmware","version":"2.1.0","build":"77","url":"f.zip"},
        {"id":"adapter-firmware","version":"2.1.0","build":"b7","os":"windows","url":"w.zip"}],
       "groups":[
        {"id":"g","name":"G","version":"1.0","forceClean":true,
         "groupPackages":[{"id":"p","version":"1.0"},{"id":"q","version":"2.0","independentPackage":true}]},
        {"id":"h","name":"H","groupPackages":[{"id":"p"}]}]})",
      R"({"id":"two","featureLevel":1,"packages":[
        {"id":"p","version":"1.0","os":"windows","arch":"amd64","url":"b.zip"},
        {"id":"p","version":"1.0","os":"linux","arch":"amd64","url":"../s1/a.zip"}]})",
  });
  auto [pkgs, err] = engine_->List(std::nullopt, {});
  ASSERT_FALSE(err) << err.Message();
  std::map<std::string, Package> by;
  for (const auto& p : pkgs) by[p.Id + "@" + p.Version] = p;
  // Counted on the list and not on the map, which would hide two entries with the same key.
  ASSERT_EQ(pkgs.size(), 6u) << json::Marshal(pkgs);

  const Package& p = by.at("p@1.0");
  ASSERT_EQ(p.Archives.size(), 2u);
  EXPECT_EQ(p.Archives[0].URL, server_.Url("/d/sites/s1/a.zip"));
  EXPECT_EQ(p.Archives[0].Signature, "sha256-aa");
  EXPECT_EQ(p.Archives[1].OS, "windows");
  EXPECT_EQ(p.Archives[1].URL, server_.Url("/d/sites/s2/b.zip"));
  // p is a sub-package because groups name it as a member; q is a member too, but its
  // independentPackage mark prevents that.
  EXPECT_TRUE(p.SubPackage);
  EXPECT_EQ(p.PackageType, "tools");
  EXPECT_EQ(p.KeltPropertyMap.at("releaseNotesUrl"), "https://notes/p");

  const Package& q = by.at("q@2.0");
  EXPECT_FALSE(q.SubPackage);
  // An entry without os and arch is taken as fitting every platform.
  EXPECT_EQ(q.Archives.at(0).OS, "*");
  EXPECT_EQ(q.Archives.at(0).Arch, "*");

  // A package and a group of the same id and version: the package with the group's members.
  const Package& g = by.at("g@1.0");
  EXPECT_EQ(g.Archives.at(0).URL, server_.Url("/d/sites/s1/g.zip"));
  EXPECT_EQ(g.Dependencies, (std::vector<DependencyManifest>{{"p", "1.0"}, {"q", "2.0"}}));
  // A group without a version and no package of its id: a composite of its own.
  const Package& h = by.at("h@");
  EXPECT_EQ(h.Label, "H");
  EXPECT_EQ(h.Archives.at(0).URL, "*");

  // Build 77 is joined to the version, giving 2.1.0-77, whereas b7 is left out and the version
  // stays 2.1.0.
  EXPECT_EQ(by.count("adapter-firmware@2.1.0-77"), 1u);
  EXPECT_EQ(by.count("adapter-firmware@2.1.0"), 1u);

  // The filter has three states: unset lists everything, a list of ids keeps those packages, and
  // an empty list gives nothing without being an error.
  auto [only, ferr] = engine_->List(std::vector<std::string>{"q"}, {});
  ASSERT_FALSE(ferr);
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].Id, "q");
  auto [none, nerr] = engine_->List(std::vector<std::string>{}, {});
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(nerr);
}

TEST_F(KeltEngineList, FailuresOfASiteFailTheWholeList) {
  Distro({R"({"id":"one","groups":[{"id":"g","groupPackages":[{"id":"g"}]}]})"});
  auto [pkgs, err] = engine_->List(std::nullopt, {});
  EXPECT_TRUE(pkgs.empty());
  EXPECT_EQ(err.Message(), "error preparing composite packages for " +
                               server_.Url("/d/sites/s1/site.json") +
                               ": group g contains itself as package");

  // The failed answer is not kept: the same engine reads the site again and reports the new
  // problem, quoting the body it received.
  server_.Serve("/d/sites/s1/site.json", "not json");
  auto [again, jerr] = engine_->List(std::nullopt, {});
  EXPECT_TRUE(
      jerr.Message().rfind("list kelt response; url: " + server_.Url("/d/sites/s1/site.json") +
                               "; body: not json; parsing error: ",
                           0) == 0)
      << jerr.Message();
}

// Having no distro is a normal state, not an error. The empty answer must not be remembered
// either, or the site configured below would not show up in the same engine.
TEST_F(KeltEngineList, WithoutDistroNothingIsListedAndLaterCallsAskAgain) {
  auto [remotes, rerr] = engine_->Remotes();
  EXPECT_TRUE(remotes.empty());
  EXPECT_FALSE(rerr);
  auto [pkgs, err] = engine_->List(std::nullopt, {});
  EXPECT_TRUE(pkgs.empty());
  EXPECT_FALSE(err);
  EXPECT_FALSE(engine_->retrieveRemoteInfo());
  EXPECT_FALSE(engine_->remoteSites());

  Distro({R"({"id":"one","packages":[{"id":"late","version":"1.0","url":"l.zip"}]})"});
  auto [later, lerr] = engine_->List(std::nullopt, {});
  ASSERT_FALSE(lerr) << lerr.Message();
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].Id, "late");
  auto [sites, serr] = engine_->Remotes();
  EXPECT_EQ(sites, std::vector<std::string>{server_.Url("/d/sites/s1/site.json")});
}

TEST_F(KeltEngineList, FixedAnswersOfTheBuiltInEngine) {
  EXPECT_EQ(engine_->Version().second.Message(),
            "version cmd is not supported for embedded engine");
  EXPECT_EQ(engine_->DownloadMetadata("a/1", "m.json", {}).second.Message(),
            "DownloadMetadata is not supported by KELT engine");
  EXPECT_FALSE(engine_->Initialize().second);
  EXPECT_FALSE(engine_->RemoteLogin({"f"}, "u", "p"));
  EXPECT_FALSE(engine_->ClearAuth({{"f"}}));
  // Cancel raises the flag of the engine's own adapter too; ResetCancel lowers both.
  EXPECT_FALSE(engine_->Cancel(true));
  EXPECT_TRUE(engine_->cancelled());
  EXPECT_TRUE(vask_->Cancelled());
  engine_->ResetCancel();
  EXPECT_FALSE(vask_->Cancelled());
  EXPECT_FALSE(engine_->cancelled());
}

TEST_F(KeltEngineList, LibraryLinesGoToTheProgressConsumer) {
  std::vector<std::string> labels;
  // The callback holds labels by reference, so it may only run while this test does;
  // SetProgressInfo replaces it further down.
  auto info = std::make_shared<ProgressInfo>(
      [&](const kelt_core::metadata::ProgressReport& r) { labels.push_back(r.Label); });
  engine_->SetProgressInfo(info);
  // The lines of the engine's own adapter reach it; the default sink's do not.
  vask_->Work(false).Print("Downloaded 50%\r");
  ::testing::internal::CaptureStdout();
  vask::v_api::DoPrint("another operation's line\n");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "another operation's line\n");
  EXPECT_EQ(labels, std::vector<std::string>{"Downloaded 50%\r"});
  // With no progress record the line is dropped and not sent to standard output, so labels keeps
  // its single entry.
  engine_->SetProgressInfo(nullptr);
  vask_->Work(false).Print("dropped\n");
  // A progress record without a consumer drops them too (it would otherwise print them).
  engine_->SetProgressInfo(std::make_shared<ProgressInfo>());
  vask_->Work(false).Print("dropped as well\n");
  EXPECT_EQ(labels.size(), 1u);
  EXPECT_EQ(Printed(), "");
}

}  // namespace
}  // namespace kelt::kelt_engines::kelt_engine::testing
