/*
 * Checks InstallPackages from a list of references to unpacked folders, returned records and the
 * archive cache's own record. Packages come from the manifest or, where that has nothing usable,
 * from the package sites; the fixture's server counts downloads, so the tests can tell which
 * source was used. Composite packages wait until their members are in place and then link to them.
 * Many tests read both halves of the result, because a call can return installed packages and an
 * error together.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "kelt_core/metadata/recipe.h"
#include "kelt_engine_fixture.h"
#include "support/fixture_server.h"
#include "support/patience.h"

namespace kelt::kelt_engines::kelt_engine::testing {
namespace {

using KeltEngineInstall = KeltEngineFixture;
using kelt::testing::ReadTestFile;
using kelt::testing::WriteTestFile;

// The package's URL is relative, so it is completed from SourceUrl: packs/tool.zip beside
// /m/manifest.zip?sig=x becomes /m/packs/tool.zip, without the query. The cache setting is
// relative as well and is placed below the Kelt folder.
TEST_F(KeltEngineInstall, ManifestPackageWithRelativeUrlIsCompletedDownloadedAndRecorded) {
  Settings({{"archiveCacheFolder", "custom/cache/"}});
  auto [u, h] = ServeArchive("/m/packs/tool.zip", {{"tool/bin/run", "#!/bin/sh\n", 0755}});
  Package tool = Pkg("tool", "1.0.0", "packs/tool.zip", h);
  tool.SourceUrl = server_.Url("/m/manifest.zip?sig=x");
  tool.Hidden = true;
  tool.KeltPropertyMap = {{"icon", "i.png"}};
  EngineParams params;
  params.Refs = {"tool/1.0.0"};
  params.Manifest = {tool};
  auto [pkgs, err] = engine_->InstallPackages(params);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(pkgs.size(), 1u);
  const LocalPackage& r = pkgs[0];
  const std::string cache = path::Join(KeltDir(), "custom", "cache");
  EXPECT_EQ(r.Id, "tool");
  EXPECT_EQ(r.InstallerType, "archive");
  EXPECT_EQ(r.Version, "1.0.0");
  EXPECT_EQ(r.Label, "tool label");
  EXPECT_EQ(r.Description, "tool description");
  EXPECT_TRUE(r.Hidden);
  EXPECT_EQ(r.KeltPropertyMap, tool.KeltPropertyMap);
  EXPECT_TRUE(path::IsWithin(cache, r.Path)) << r.Path;
  // The archive holds tool/bin/run, yet the file is at bin/run below the recorded path, so users
  // of Path need not know the archive's top folder.
  EXPECT_EQ(ReadTestFile(path::Join(r.Path, "bin", "run")), "#!/bin/sh\n");
  EXPECT_EQ(Gets("/m/packs/tool.zip"), 1);
  EXPECT_EQ(ReadTestFile(cache + "/apack-link.json"),
            R"({"version":"2","link":[{"type":"search"}]})");
  ASSERT_EQ(Recorded(cache).size(), 1u);
  // The printed URL is the completed one, not the relative one of the manifest.
  EXPECT_NE(Printed().find("Installing package tool, url: " + u + "\n"), std::string::npos);

  // An apack-link.json that someone changed is left alone by the next install.
  WriteTestFile(cache + "/apack-link.json", "{}");
  params.Refs = {"tool/1.0.0"};
  // Without Force the installed package could satisfy the call and the cache folder might not be
  // visited again.
  params.Force = true;
  auto [again, aerr] = engine_->InstallPackages(params);
  ASSERT_FALSE(aerr) << aerr.Message();
  EXPECT_EQ(ReadTestFile(cache + "/apack-link.json"), "{}");
}

TEST_F(KeltEngineInstall, PackageSitesServeWhatTheManifestLacksAndFailuresKeepInstalledRecords) {
  Distro({R"({"id":"one","featureLevel":1,"packages":[)" + SitePkg("remote", "2.0") + "]}"});
  // The manifest knows remote/2.0 but only for windows, which does not fit the linux host this
  // test expects. The engine must therefore go to the site instead of stopping at the matching id
  // and version.
  Package windowsOnly = Served("remote", "2.0");
  windowsOnly.Archives[0].OS = "windows";
  EngineParams params;
  params.Manifest = {Served("local", "1.0"), windowsOnly};
  params.Refs = {"local/1.0", "remote/2.0", "missing/3.0", "local/9.9"};
  auto [pkgs, err] = engine_->InstallPackages(params);
  ASSERT_EQ(pkgs.size(), 2u);
  EXPECT_EQ(pkgs[0].Id, "local");
  EXPECT_EQ(pkgs[1].Id, "remote");
  // The label tells the sources apart: a site entry is named \"remote site\", while the manifest's
  // package would carry \"remote label\".
  EXPECT_EQ(pkgs[1].Label, "remote site");
  EXPECT_EQ(Gets("/site-pkgs/remote-2.0.zip"), 1);
  // Only the first missing reference appears in the error; local/9.9 after it is not mentioned.
  // The two packages before it are still returned and recorded.
  EXPECT_EQ(err.Message(), "keltEngine: package missing/3.0 is not found");
  EXPECT_EQ(Recorded().size(), 2u);
}

TEST_F(KeltEngineInstall, WithoutPackageSitesAMissingPackageIsNotFound) {
  EngineParams params;
  params.Refs = {"missing/3.0"};
  auto [pkgs, err] = engine_->InstallPackages(params);
  EXPECT_TRUE(pkgs.empty());
  EXPECT_EQ(err.Message(), "keltEngine: package missing/3.0 not found");
}

// A package the catalogue holds whose archive's site cannot be reached is not reported as
// missing alone: the check that failed is named, with or without package sites to turn to.
TEST_F(KeltEngineInstall, AnUnreachableArchiveOfTheCatalogueSaysWhy) {
  kelt::testing::FullPort closed;
  Package far = Pkg("far", "1.0", closed.Url("/far.zip"), "sha256-00");
  EngineParams params;
  params.Manifest = {far};
  params.Refs = {"far/1.0"};
  kelt::testing::ShortPatience patience(std::chrono::milliseconds(1000),
                                        std::chrono::milliseconds(300));
  auto [none, nerr] = engine_->InstallPackages(params);
  EXPECT_TRUE(none.empty());
  // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
  // message comes from the failed connection and differs between systems.
  EXPECT_EQ(nerr.Message().rfind("keltEngine: package far/1.0 not found: ", 0), 0u)
      << nerr.Message();
  EXPECT_NE(nerr.Message().find("127.0.0.1"), std::string::npos) << nerr.Message();
  // With a site configured, the reason is kept but the wording changes from \"not found\" to \"is
  // not found\".
  Distro({R"({"id":"one","featureLevel":1,"packages":[]})"});
  auto [still, serr] = engine_->InstallPackages(params);
  EXPECT_TRUE(still.empty());
  EXPECT_EQ(serr.Message().rfind("keltEngine: package far/1.0 is not found: ", 0), 0u)
      << serr.Message();
}

TEST_F(KeltEngineInstall, ABadHashFailsOnlyThatPackage) {
  Package bad = Served("bad", "1.0");
  // The hash belongs to other bytes, so the download itself works and the failure comes from the
  // comparison with the received archive.
  bad.Archives[0].Signature = Sha256Hash("something else");
  EngineParams params;
  params.Manifest = {bad, Served("good", "1.0")};
  params.Refs = {"bad/1.0", "good/1.0"};
  auto [pkgs, err] = engine_->InstallPackages(params);
  ASSERT_EQ(pkgs.size(), 1u);
  EXPECT_EQ(pkgs[0].Id, "good");
  EXPECT_TRUE(err.Message().rfind("keltEngine error install pkg bad/1.0: ", 0) == 0)
      << err.Message();
  // Errors of single packages are collected as lines, each closed by a newline, so that several
  // can follow one another in one message.
  EXPECT_EQ(err.Message().back(), '\n');
  ASSERT_EQ(Recorded().size(), 1u);
  EXPECT_EQ(Recorded()[0].Id, "good");
}

TEST_F(KeltEngineInstall, RestrictedArchiveUrlComesFromTheResolverAndIsShownWithoutItsQuery) {
  auto [u, h] = ServeArchive("/signed/sec.zip", {{"sec/a", "a"}});
  Package sec = Pkg("sec", "1.0", "restricted:sec/1.0", h);
  sec.RestrictedType = "hidden-restricted";
  EngineParams params;
  params.Manifest = {sec};
  params.Refs = {"sec/1.0"};
  // Without a signed-in session the sites are the only way, and they are not configured.
  auto [none, nerr] = engine_->InstallPackages(params);
  EXPECT_EQ(nerr.Message(),
            "keltEngine: package sec/1.0 not found: package sec/1.0 is restricted and needs a "
            "signed-in session");

  std::vector<std::string> asked;
  // The resolver receives the link exactly as the manifest has it and returns the address to
  // download from. Its query stands for a secret: the engine has to use it for the request but
  // leave it out of printed and logged text.
  params.ResolveRestrictedURL = [&](const std::string& link) -> std::pair<std::string, Error> {
    asked.push_back(link);
    return {u + "?X-Signature=secret-token", Error()};
  };
  auto [pkgs, err] = engine_->InstallPackages(params);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(pkgs.size(), 1u);
  EXPECT_EQ(asked, std::vector<std::string>{"restricted:sec/1.0"});
  EXPECT_NE(Printed().find("url: " + u + "\n"), std::string::npos) << Printed();
  EXPECT_EQ(Printed().find("secret-token"), std::string::npos);
  EXPECT_EQ(Logged().find("secret-token"), std::string::npos);

  // The package is installed by now, but the resolver is asked again, and its error becomes the
  // reason in the message.
  params.ResolveRestrictedURL = [](const std::string&) -> std::pair<std::string, Error> {
    return {"", Error::New("portal says no")};
  };
  auto [failed, ferr] = engine_->InstallPackages(params);
  EXPECT_EQ(ferr.Message(), "keltEngine: package sec/1.0 not found: portal says no");
}

// C is made of A and B; B is flagged as a sub-package, A was recorded as independent by the
// dependency resolution.
TEST_F(KeltEngineInstall, CompositeInstalledAfterItsMembersListsItsSubPackages) {
  Package a = Served("a", "1.0");
  Package b = Served("b", "1.0");
  b.SubPackage = true;
  // The URL * marks a package without an archive of its own, made of its dependencies; * for OS
  // and Arch lets it match on any platform.
  Package c = Pkg("c", "1.0", "*", "", {{"a", "1.0"}, {"b", "1.0"}});
  c.Archives[0].OS = c.Archives[0].Arch = "*";
  EngineParams params;
  params.Manifest = {a, b, c};
  kelt_core::metadata::RecipePackage rc;
  rc.Id = "c";
  rc.Version = "1.0";
  params.RecipePkgs = {rc};
  params.LocalPkgs = std::vector<LocalPackage>{};
  // This call has to come before the install on the same engine, because it leaves behind the set
  // of independent packages that InstallPackages uses. Without it, a would be treated as a
  // sub-package too, as happens to the unflagged members in the next test.
  auto [deps, derr] = engine_->GetDependencies(params);
  ASSERT_FALSE(derr) << derr.Message();
  ASSERT_EQ(deps.size(), 3u);

  // The composite is named first on purpose: its members are installed in the order given, b then
  // a, and c is put off until both are there.
  params.Refs = {"c/1.0", "b/1.0", "a/1.0"};
  auto [pkgs, err] = engine_->InstallPackages(params);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(pkgs.size(), 3u);
  EXPECT_EQ(pkgs[0].Id, "b");
  EXPECT_EQ(pkgs[1].Id, "a");
  EXPECT_EQ(pkgs[2].Id, "c");
  EXPECT_TRUE(pkgs[0].SubPackage);
  EXPECT_FALSE(pkgs[1].SubPackage);
  ASSERT_EQ(pkgs[2].Subpackages.size(), 1u);
  EXPECT_EQ(pkgs[2].Subpackages[0].Id, "b");
  EXPECT_EQ(pkgs[2].Subpackages[0].Path, pkgs[0].Path);
  // The hand-over ends with the install.
  EXPECT_TRUE(engine_->independentPackages().empty());
}

// Each record is handed over as soon as its package is in place, before the next download; a
// composite comes after its members, with them linked as the end of the call has them.
TEST_F(KeltEngineInstall, EachPackageIsReportedOnceItIsInPlace) {
  Package m1 = Served("m1", "1.0"), m2 = Served("m2", "1.0"), solo = Served("solo", "1.0");
  Package c = Pkg("c", "1.0", "*", "", {{"m1", "1.0"}, {"m2", "1.0"}});
  c.Archives[0].OS = c.Archives[0].Arch = "*";
  Package bad = Served("bad", "1.0");
  bad.Archives[0].Signature = Sha256Hash("other bytes");
  EngineParams params;
  params.Manifest = {m1, m2, solo, c, bad};
  // bad stands between the two members, so the test also shows that a failed package gets no
  // report and does not hold up those after it.
  params.Refs = {"c/1.0", "m1/1.0", "bad/1.0", "m2/1.0", "solo/1.0"};
  struct Report {
    LocalPackage rec;
    bool inPlace;
    int laterGets;  // downloads of the packages after it, so far
  };
  std::vector<Report> reports;
  params.OnInstalled = [&](const LocalPackage& r) {
    // The folder and the download counts are read inside the callback, since after the call
    // everything is in place and the order could no longer be seen.
    reports.push_back({r, std::filesystem::exists(path::Join(r.Path, "readme.txt")),
                       Gets("/pkgs/m2-1.0.zip") + Gets("/pkgs/solo-1.0.zip")});
    return Error();
  };
  auto [pkgs, err] = engine_->InstallPackages(params);
  EXPECT_EQ(err.Message().rfind("keltEngine error install pkg bad/1.0: ", 0), 0u) << err.Message();
  ASSERT_EQ(pkgs.size(), 4u);

  std::string order;
  for (const auto& r : reports) order += r.rec.Id + (r.rec.SubPackage ? "(sub) " : " ");
  // m1 and m2 are reported twice: first as plain packages once unpacked, then again as
  // sub-packages when c links them. A consumer that stores records must let the later report
  // replace the earlier one.
  EXPECT_EQ(order, "m1 m2 solo m1(sub) m2(sub) c ");
  ASSERT_EQ(reports.size(), 6u);
  EXPECT_EQ(reports[0].laterGets, 0) << "m1 is reported before m2 is fetched";
  // The count of 1 is m2's own download; solo has not been fetched yet.
  EXPECT_EQ(reports[1].laterGets, 1) << "m2 is reported before solo is fetched";
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(reports[i].inPlace) << reports[i].rec.Id;
  const LocalPackage& composite = reports[5].rec;
  EXPECT_EQ(json::Marshal(composite), json::Marshal(pkgs[3]));
  ASSERT_EQ(composite.Subpackages.size(), 2u);
  EXPECT_EQ(composite.Subpackages[0].Path, pkgs[0].Path);
  // The second report of m1 equals the returned record, as the first one lacks the sub-package
  // flag.
  EXPECT_EQ(json::Marshal(reports[3].rec), json::Marshal(pkgs[0]));
}

TEST_F(KeltEngineInstall, CompositeWithMissingOrNewerMembersIsNotInstalled) {
  Package b2 = Served("b", "2.0");
  b2.Archives[0].ForceClean = true;
  Package b3 = Served("b", "3.0");
  Package x = Pkg("x", "1.0", "", "", {}, "conan");
  // c has no archive and is handled as a composite. Its member x is a conan package, which this
  // engine does not install, so the error speaks only of b/2.0.
  Package c = Pkg("c", "1.0", "", "", {{"x", "1.0"}, {"b", "2.0"}});
  EngineParams params;
  params.Manifest = {b2, b3, x, c};
  params.Refs = {"c/1.0"};
  auto [pkgs, err] = engine_->InstallPackages(params);
  EXPECT_TRUE(pkgs.empty());
  EXPECT_EQ(err.Message(),
            "keltEngine doInstallCompositePkgs c/1.0 subpackage is missed: b/2.0\n"
            "keltEngine error composite package c/1.0 was not installed\n");

  // b/2.0 has ForceClean set, which allows one installed version of b. As 3.0 is newer and in
  // place, the message gains a line saying why 2.0 is missing; b/3.0 itself stays installed.
  params.Refs = {"b/3.0", "c/1.0"};
  auto [some, serr] = engine_->InstallPackages(params);
  ASSERT_EQ(some.size(), 1u);
  EXPECT_EQ(serr.Message(),
            "keltEngine doInstallCompositePkgs c/1.0 subpackage is missed: b/2.0\n"
            "Only single installation of b is allowed and newer version: 3.0 is already installed\n"
            "keltEngine error composite package c/1.0 was not installed\n");
}

TEST_F(KeltEngineInstall, GroupOfferedOnlyByTheSitesIsInstalledAsAComposite) {
  Distro({R"({"id":"one","featureLevel":1,"packages":[)" + SitePkg("m1", "1.0") + "," +
          SitePkg("m2", "1.0") +
          R"(],"groups":[{"id":"grp","name":"Group","version":"1.0","groupPackages":[)"
          R"({"id":"m1","version":"1.0"},{"id":"m2","version":"1.0"}]}]})"});
  kelt_core::metadata::RecipePackage r;
  r.Id = "grp";
  r.Version = "1.0";
  EngineParams params;
  // There is no manifest here, so the group and its members can only come from the site. The
  // resolution lists grp first, while the install puts it last, after m1 and m2.
  params.RecipePkgs = {r};
  params.LocalPkgs = std::vector<LocalPackage>{};
  auto [deps, derr] = engine_->GetDependencies(params);
  ASSERT_FALSE(derr) << derr.Message();
  ASSERT_EQ(deps.size(), 3u);
  EXPECT_EQ(deps[0].Id, "grp");

  params.Refs = {"grp/1.0", "m1/1.0", "m2/1.0"};
  auto [pkgs, err] = engine_->InstallPackages(params);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(pkgs.size(), 3u);
  EXPECT_EQ(pkgs[2].Id, "grp");
  EXPECT_EQ(pkgs[2].Version, "1.0");
  // The composite has a record in the cache too, so the count is three and not two.
  EXPECT_EQ(Recorded().size(), 3u);
}

TEST_F(KeltEngineInstall, CancelStopsBeforeTheNextPackageAndSaysSo) {
  EngineParams params;
  params.Manifest = {Served("a", "1.0")};
  params.Refs = {"a/1.0"};
  // The flag is raised before the install starts, and InstallPackages does not lower it: nothing
  // is downloaded until ResetCancel is called, after which the same parameters work.
  ASSERT_FALSE(engine_->Cancel(false));
  auto [pkgs, err] = engine_->InstallPackages(params);
  EXPECT_TRUE(pkgs.empty());
  EXPECT_TRUE(IsCancelled(err));
  EXPECT_EQ(err.Message(), "cancelled");
  EXPECT_EQ(Gets("/pkgs/a-1.0.zip"), 0);
  engine_->ResetCancel();
  auto [later, lerr] = engine_->InstallPackages(params);
  EXPECT_FALSE(lerr) << lerr.Message();
  EXPECT_EQ(later.size(), 1u);
}

TEST_F(KeltEngineInstall, UnparsableReferenceEndsTheCallButKeepsWhatWasInstalled) {
  EngineParams params;
  params.Manifest = {Served("a", "1.0")};
  params.Refs = {"a/1.0", "./recipe.toml"};
  auto [pkgs, err] = engine_->InstallPackages(params);
  ASSERT_EQ(pkgs.size(), 1u);
  // The expected text is taken from the parser itself, so the test holds that its error is passed
  // on unchanged, whatever the wording.
  auto [want, werr] = kelt_core::metadata::MakeRecipeFromRef("./recipe.toml");
  ASSERT_TRUE(werr);
  EXPECT_EQ(err.Message(), werr.Message());
  EXPECT_EQ(Recorded().size(), 1u);
}

}  // namespace
}  // namespace kelt::kelt_engines::kelt_engine::testing
