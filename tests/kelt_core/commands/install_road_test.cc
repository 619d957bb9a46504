// Install by reference and by recipe through the real catalogue read and the real archive
// engine, against a package site on 127.0.0.1.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "site_fixture.h"

namespace kelt::kelt_core::commands::testing {
namespace {

using kelt::testing::ReadTestFile;

// Drives whole installs and judges them by what is left behind: the local database, the installed
// folders, the requests the site saw and the temporary folder.
class InstallRoadTest : public SiteTest {
 protected:
  // Routes the conan and p2 installer types to fakes that resolve and install what they get.
  std::shared_ptr<RoutingManager> TwoEngines() {
    auto route = Routing();
    const std::string dir = kelt::testing::MakeTempDir("engine-pkgs");
    for (const char* name : {"conan", "p2"}) {
      auto e = route->Add(name);
      ResolvesItsRequests(*e);
      // Both fakes install below the same folder, which lasts beyond this function because only
      // its path is passed on.
      InstallsItsRefs(*e, dir);
    }
    return route;
  }
};

// What bin/tool of an installed package prints.
std::string ToolText(const LocalPackage& p) { return ReadTestFile(p.Path + "/bin/tool"); }

// Both sources offer tool 1.2.0, so the printed text is what tells them apart: "from first" proves
// that the source listed first was used. 2.0.0 is newer but lies outside ~1.
TEST_F(InstallRoadTest, ReferencesTakeTheFittingVersionAndTheEarlierSourceWins) {
  Package armOnly = Pkg("tool", "3.0.0");
  armOnly.Archives[0].Arch = "arm64";
  Sources({{"first", "/first/"}, {"GA", "/ga/"}});
  Publish("/first/", {{"tool.json", {Pkg("tool", "1.2.0", "from first")}}});
  Publish("/ga/", {{"a.json", {Pkg("tool", "1.0.0"), Pkg("tool", "1.2.0", "from ga")}},
                   {"b.json", {Pkg("tool", "2.0.0"), armOnly}}});

  auto [out, err] = InstallRefs({"tool/~1"});
  ASSERT_FALSE(err) << err.Message();
  std::vector<LocalPackage> got;
  ASSERT_FALSE(json::Unmarshal(out, got)) << out;
  ASSERT_EQ(got.size(), 1u) << out;
  EXPECT_EQ(got[0].Id + "/" + got[0].Version, "tool/1.2.0");
  EXPECT_EQ(ToolText(got[0]), "#!/bin/sh\necho from first\n");
  EXPECT_EQ(out.substr(0, 3), "[\n ") << "one-blank indent";

  // No version: the newest that fits this machine (3.0.0 is for another architecture).
  auto [out2, err2] = InstallRefs({"tool"});
  ASSERT_FALSE(err2) << err2.Message();
  // The second install adds 2.0.0 beside 1.2.0 and does not replace it.
  EXPECT_EQ(Recorded(), "tool/1.2.0 tool/2.0.0");
  auto l = Locals();
  ASSERT_NE(Local(l, "tool", "2.0.0"), nullptr);
  EXPECT_EQ(ToolText(*Local(l, "tool", "2.0.0")), "#!/bin/sh\necho tool 2.0.0\n");

  auto [out3, err3] = InstallRefs({"tool/3.0.0"});
  // Naming the version exactly does not get round the architecture: the install fails, the records
  // stay as they were and the archive is not even requested.
  EXPECT_TRUE(err3) << out3;
  EXPECT_EQ(Recorded(), "tool/1.2.0 tool/2.0.0");
  EXPECT_EQ(server_.Count(ArchivePath(armOnly)), 0);
  EXPECT_TRUE(TempLeft().empty());
}

TEST_F(InstallRoadTest, EachFinishedPackageIsRecordedBeforeTheNextOneStarts) {
  // Larger than the end of the file read ahead, so that each download is a request of its own.
  std::mt19937 noise(62);
  // 300 << 10 is 307200 bytes, more than the 262144 bytes at the end of an archive that are read
  // ahead. Random bytes hardly compress, so the zip stays that large; with a small file the
  // read-ahead would already hold everything and no separate download would follow.
  std::string big(300 << 10, '\0');
  for (char& c : big) c = static_cast<char>(noise());
  Package a = Pkg("a", "1.0.0", "", {{"big", big, 0644}}),
          b = Pkg("b", "1.0.0", "", {{"big", big, 0644}});
  Catalogue({a, b});
  // Another process's record, written while the install runs, must survive it.
  LocalPackage other = Installed("other", "2.0.0");
  // What the database and tools.json hold when each download starts, in request order.
  struct Seen {
    // One snapshot per download, taken from the files on disk and not from the running install,
    // since the point is what another process would find at that moment.
    std::string id;
    std::vector<LocalPackage> db;
    ToolsPackagesMap tools;
  };
  std::mutex mu;
  std::vector<Seen> seen;
  const std::string db = KeltDir() + "/local.json", tools = VarnelDir() + "/tools.json";
  for (const Package* pkg : {&a, &b}) {
    // The id and the body are captured by value because pkg moves on to the next package while
    // this handler stays in place. The rest is shared by reference between the two handlers.
    server_.Handle(ArchivePath(*pkg), [&, id = pkg->Id, body = ArchiveBody(*pkg)](
                                          const httplib::Request& req, httplib::Response& res) {
      res.set_content(body, "application/zip");
      // The size probe before the download, and a zip's central directory read ahead.
      const std::string range = req.get_header_value("Range");
      // Lets through only the real download: a GET without a range, or with an open one such as
      // "bytes=0-". A HEAD is dropped, and so is "bytes=-262144", which ends in a digit. The
      // response is already set, so the dropped requests are answered all the same.
      if (req.method != "GET" || (!range.empty() && range.back() != '-')) return;
      Seen s{id, {}, {}};
      // Before the first package is finished neither file has to exist; a missing one leaves its
      // part of the snapshot empty.
      if (std::filesystem::exists(db)) {
        EXPECT_FALSE(json::Unmarshal(ReadTestFile(db), s.db));
      }
      if (std::filesystem::exists(tools)) {
        EXPECT_FALSE(json::Unmarshal(ReadTestFile(tools), s.tools));
      }
      // Requests may be served on different threads. The lock makes the test for the first
      // download and the push_back below one step, so the foreign record is added exactly once.
      std::lock_guard<std::mutex> l(mu);
      if (seen.empty()) {
        // Runs after the snapshot was taken, which is why the first snapshot must still show an
        // empty database and the second one two records.
        EXPECT_FALSE(core_->util->UpdateLocals([&](std::vector<LocalPackage>& list) {
          list.push_back(other);
          return Error();
        }));
      }
      seen.push_back(std::move(s));
    });
  }

  auto [out, err] = InstallRefs({"a", "b"});
  ASSERT_FALSE(err) << err.Message();
  std::vector<LocalPackage> got;
  ASSERT_FALSE(json::Unmarshal(out, got)) << out;
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].db.empty());
  EXPECT_EQ(seen[0].tools.count("a") + seen[0].tools.count("b"), 0u);
  // The first package, as locate and uninstall need it: engine, type and folder.
  ASSERT_EQ(seen[1].db.size(), 2u) << json::Marshal(seen[1].db);
  // The order of the two records is not fixed, so the one that is not "other" is picked. It is
  // compared with the id of the first download instead of "a", which lets either package go first.
  const LocalPackage& first = seen[1].db[0].Id == "other" ? seen[1].db[1] : seen[1].db[0];
  EXPECT_EQ(first.Id, seen[0].id);
  EXPECT_EQ(first.Version, "1.0.0");
  EXPECT_EQ(first.InstallerType, "archive");
  EXPECT_EQ(first.PackageType, "tools");
  const LocalPackage* done = Local(got, first.Id, "1.0.0");
  ASSERT_NE(done, nullptr);
  // The early record must already carry the final folder: a run that stopped here would leave a
  // record that can be used as it stands.
  EXPECT_EQ(first.Path, done->Path);
  EXPECT_TRUE(std::filesystem::exists(first.Path + "/bin/tool")) << "unpacked and in place";
  ASSERT_EQ(seen[1].tools.count(first.Id), 1u);
  ASSERT_EQ(seen[1].tools[first.Id].size(), 1u);
  EXPECT_EQ(seen[1].tools[first.Id][0].Path, first.Path);
  EXPECT_EQ(seen[1].tools[first.Id][0].Type, "tools");

  // The end of the run replaces the early records instead of adding to them.
  EXPECT_EQ(Recorded(), "a/1.0.0 b/1.0.0 other/2.0.0");
  ToolsPackagesMap after;
  ASSERT_FALSE(json::Unmarshal(ReadTestFile(tools), after));
  // A final write that appended to the early entries would give 2 here.
  EXPECT_EQ(after["a"].size(), 1u);
  EXPECT_EQ(after["b"].size(), 1u);
}

// The archive itself is sound; only the signature in the catalogue belongs to other bytes, so the
// failure comes from the hash check. "good" is installed first so that there is a database whose
// text can be compared before and after.
TEST_F(InstallRoadTest, AWrongHashRecordsNothingInEitherOutputForm) {
  Package bad = Pkg("bad", "1.0.0");
  bad.Archives[0].Signature = Sha256Hash("other bytes");
  Catalogue({bad, Pkg("good", "1.0.0")});
  ASSERT_FALSE(InstallRefs({"good"}).second);
  const std::string before = LocalDbText();

  auto [out, err] = InstallRefs({"bad"});
  EXPECT_EQ(out, "[]");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("keltEngine error install pkg bad/1.0.0: ", 0), 0u)
      << err.Message();
  EXPECT_EQ(LocalDbText(), before);
  EXPECT_FALSE(std::filesystem::exists(KeltDir() + "/installs/archive/bad-v1.0.0"));

  // The same failure without JSON: the returned text is empty instead of "[]", and the list goes
  // to the printed output.
  auto [text, terr] = InstallRefs({"bad"}, false);
  EXPECT_EQ(text, "");
  EXPECT_EQ(terr.Message(), err.Message());
  const std::string printed = Printed();
  ASSERT_NE(printed.find("Installed Packages:\n"), std::string::npos) << printed;
  // From the last heading to the end of the output there must be nothing but the heading, so the
  // failed package is not listed.
  EXPECT_EQ(printed.substr(printed.rfind("Installed Packages:\n")), "Installed Packages:\n")
      << printed;
  EXPECT_EQ(LocalDbText(), before);
  EXPECT_TRUE(TempLeft().empty());
}

TEST_F(InstallRoadTest, AnInstallKeepsItsConnectionsToTheSite) {
  const Package tool = Pkg("tool", "1.0.0");
  server_.Update(ArchivePath(tool), [](kelt::testing::Route& r) { r.ranges = true; });
  Catalogue({tool});
  ASSERT_FALSE(InstallRefs({"tool"}).second);
  // The catalogue's time stamp and the catalogue, then the archive's check and its end (here
  // all of it) go one after another; the package-type table is read beside them. No request
  // waits for another, so there are at most two connections, whichever request takes which.
  EXPECT_EQ(server_.Count(ArchivePath(tool)), 2);  // HEAD and GET
  // Keeps the next check from passing just because little was requested: 6 requests over 2
  // connections mean that at least one connection carried 3 or more.
  EXPECT_GE(server_.TotalCount(), 6);
  EXPECT_LE(server_.Connections(), 2);
}

// These archives are smaller than the 262144 bytes asked for from the end, so a site that supports
// ranges answers with the whole file. The bad package shows that bytes obtained this way still go
// through the hash check.
TEST_F(InstallRoadTest, AZipWithinTheTailProbeIsFetchedOnceAndStillChecked) {
  Package good = Pkg("good", "1.0.0"), bad = Pkg("bad", "1.0.0");
  bad.Archives[0].Signature = Sha256Hash("other bytes");
  for (const Package* p : {&good, &bad})
    server_.Update(ArchivePath(*p), [](kelt::testing::Route& r) { r.ranges = true; });
  Catalogue({good, bad});
  for (const auto& [p, installs] : {std::pair<Package, bool>{good, true}, {bad, false}}) {
    SCOPED_TRACE(p.Id);
    auto [out, err] = InstallRefs({p.Id});
    // err is true on failure, so its negation must equal the expected outcome; the folder check
    // below has to agree with it.
    EXPECT_EQ(!err, installs) << out << err.Message();
    EXPECT_EQ(std::filesystem::exists(KeltDir() + "/installs/archive/" + p.Id + "-v1.0.0"),
              installs);
    // The range answer held the whole file: no second request for its bytes (a HEAD checks
    // that it is there).
    int gets = 0;
    for (const auto& r : server_.Requests(ArchivePath(p))) {
      if (r.method != "GET") continue;
      ++gets;
      EXPECT_EQ(r.Header("Range"), "bytes=-262144");
    }
    EXPECT_EQ(gets, 1);
  }
  EXPECT_EQ(Recorded(), "good/1.0.0");
  EXPECT_TRUE(TempLeft().empty());
}

// One system package refuses the whole request, even though "tool" could be installed and is named
// first. The result is empty and not "[]", and no database file is created.
TEST_F(InstallRoadTest, SystemPackagesAreRefusedBeforeAnythingIsFetched) {
  Package sys = Pkg("sys", "1.0.0");
  sys.PackageType = "system";
  Package tool = Pkg("tool", "1.0.0");
  Catalogue({sys, tool});
  auto [out, err] = InstallRefs({"tool", "sys"});
  EXPECT_EQ(out, "");
  EXPECT_EQ(err.Message(),
            "The following package(s) cannot be installed by the user:\nsys\nAbort.");
  EXPECT_EQ(server_.Count(ArchivePath(sys)) + server_.Count(ArchivePath(tool)), 0);
  EXPECT_FALSE(std::filesystem::exists(KeltDir() + "/local.json"));
}

// Here a package of type system is accepted, because "conan" is the name of an engine. Once an
// engine is among the references, only engines are installed and the remaining packages are named
// in the error, next to a result that is still filled in.
TEST_F(InstallRoadTest, RequestedEnginesAreInstalledAndTheOtherPackagesNamed) {
  auto route = Routing();
  auto conan = route->Add("conan");
  Catalogue({Other("conan", "1.0.0", "archive", "system"), Pkg("tool", "1.0.0")});
  auto [out, err] = InstallRefs({"conan", "tool"});
  EXPECT_EQ(out, R"([{"API":{},"Name":"conan","BuiltIn":false,"Version":"1.0.0"}])");
  EXPECT_EQ(err.Message(), "engines installed; these packages were not installed: tool");
  // The engine is what gets installed; it is not asked to install anything itself.
  EXPECT_EQ(conan->installCalls, 0);
  EXPECT_FALSE(std::filesystem::exists(KeltDir() + "/local.json"));

  // With nothing but engines requested no package is left over, so there is no error.
  auto [text, terr] = InstallRefs({"conan"}, false);
  EXPECT_FALSE(terr) << terr.Message();
  EXPECT_NE(Printed().find("Installed Engines:\nconan v1.0.0\n"), std::string::npos) << Printed();
}

// One restricted package stops the whole request, and only the restricted ones are listed: "free"
// does not appear in the first case. The advice depends on the session and the package: log in
// when signed out, otherwise contact sales, with the address when the package has one.
TEST_F(InstallRoadTest, AdvertisedRestrictedPackagesNeedAccess) {
  Package sec = Pkg("sec", "1.0.0");
  sec.RestrictedType = "advertised-restricted";
  Package contact = Pkg("contact", "2.0.0");
  contact.RestrictedType = "advertised-restricted";
  contact.ContactUrl = server_.Url("/sales");
  Catalogue({sec, contact, Pkg("free", "1.0.0")});
  struct Case {
    bool signedIn;
    std::vector<std::string> refs;
    std::string lines;
  } cases[] = {
      {false, {"sec", "free"}, "  sec/1.0.0    Run 'kelt auth login' for access.\n"},
      {true, {"sec"}, "  sec/1.0.0    Contact sales for access.\n"},
      {true,
       {"contact/2.0.0", "sec"},
       "  contact/2.0.0    Contact sales: " + server_.Url("/sales") +
           "\n  sec/1.0.0    Contact sales for access.\n"},
  };
  for (const auto& c : cases) {
    // Replaces the session check for this turn, so the outcome does not depend on a real login.
    currentSessionIsLoggedInFn = [&c] { return c.signedIn; };
    auto [out, err] = InstallRefs(c.refs);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err.Message(),
              "Cannot install the following restricted package(s):\n" + c.lines + "Abort.");
  }
  EXPECT_EQ(server_.Count(ArchivePath(sec)) + server_.Count(ArchivePath(contact)), 0);
  EXPECT_FALSE(std::filesystem::exists(KeltDir() + "/local.json"));
  EXPECT_TRUE(TempLeft().empty());
}

// The message quotes the whole reference while the reason is about the piece that failed: in
// "tool@/c" that is the empty name between '@' and '/'. Nothing is downloaded or recorded.
TEST_F(InstallRoadTest, ReferencesAreRefusedInTheCommandLinesWords) {
  Catalogue({Pkg("tool", "1.0.0")});
  struct Case {
    const char* ref;
    const char* error;
  };
  const Case cases[] = {
      {"tool#", "invalid package ref \"tool#\": identifier contains invalid character '#'"},
      {"tool@u/c#", "invalid package ref \"tool@u/c#\": identifier contains invalid character '#'"},
      {"tool@/c", "invalid package ref \"tool@/c\": empty identifier"},
  };
  for (const Case& c : cases) {
    auto [out, err] = InstallRefs({c.ref});
    EXPECT_EQ(err.Message(), c.error);
  }
  EXPECT_EQ(server_.Count(ArchivePath(Pkg("tool", "1.0.0"))), 0);
  EXPECT_TRUE(Locals().empty());
}

TEST_F(InstallRoadTest, TemporarySettingsLastOneCall) {
  Package bad = Pkg("bad", "1.0.0");
  bad.Archives[0].Signature = Sha256Hash("other bytes");
  Catalogue({bad, Pkg("tool", "1.0.0")});
  // A copy, so the comparisons below are not made against the live settings themselves.
  const auto before = core_->util->GetSettings();
  const std::string ini = ReadTestFile(KeltDir() + "/kelt.ini");

  // This install is meant to fail on its hash, which shows that the temporary settings are undone
  // on the error path as well. The folder "elsewhere" it leaves behind proves that they were in
  // force during the call.
  auto [out, err] = Install({{"refs", {"bad"}},
                             {"json", true},
                             {"settings", ArgValue::StringMap{{"archiveCacheFolder", "elsewhere/"},
                                                              {"checkCrossBoundary", "false"}}}});
  ASSERT_TRUE(err);
  EXPECT_EQ(core_->util->GetSettings(), before);
  // Nothing may have been written to the configuration: the value is not merely back to its old
  // one, it is not set at all.
  auto [v, has, cerr] = kelt_libs::util::Util().GetConfiguredVal("archiveCacheFolder");
  EXPECT_FALSE(has) << v;
  EXPECT_TRUE(std::filesystem::exists(KeltDir() + "/elsewhere")) << "the setting held meanwhile";

  // The portal's own settings cannot be pointed elsewhere for one call.
  auto [pout, perr] = Install(
      {{"refs", {"tool"}}, {"settings", ArgValue::StringMap{{"sfOauthBaseUrl", "https://x/"}}}});
  // Refused before the install begins: the valid package "tool" is not fetched, and kelt.ini stays
  // the same byte for byte.
  EXPECT_EQ(perr.Message(), "setting \"sfOauthBaseUrl\" cannot be changed for one operation");
  EXPECT_EQ(core_->util->GetSettings(), before);
  EXPECT_EQ(server_.Count(ArchivePath(Pkg("tool", "1.0.0"))), 0);
  EXPECT_EQ(ReadTestFile(KeltDir() + "/kelt.ini"), ini);

  // A later call runs with the configured value again.
  ASSERT_FALSE(InstallRefs({"tool"}).second);
  ASSERT_EQ(Locals().size(), 1u);
  EXPECT_EQ(Locals()[0].Path.find(KeltDir() + "/installs/archive/"), 0u) << Locals()[0].Path;
}

// The recipe needs two engines, the archive one for "tool" and conan for "lib". Cancelling during
// the first engine's download must keep the second from being called at all.
TEST_F(InstallRoadTest, ACancelStopsTheRunBeforeTheNextEngine) {
  auto route = Routing();
  auto conan = route->Add("conan");
  ResolvesItsRequests(*conan);
  Package tool = Pkg("tool", "1.0.0");
  Catalogue({tool, Other("lib", "1.0.0", "conan")});
  const std::string recipe = kelt::testing::MakeTempDir("proj") + "/pkg.kelt";
  kelt::testing::WriteTestFile(recipe, "[dependency]\ntool = \"1.0.0\"\nlib = \"1.0.0\"\n");
  // The cancel arrives while the archive engine downloads.
  server_.Handle(ArchivePath(tool), [this](const httplib::Request&, httplib::Response& res) {
    // Called from the server's handler while the install is waiting for this very answer, so the
    // cancel is certain to fall inside the download. The 503 then ends the request without any
    // package bytes.
    EXPECT_FALSE(core_->Cancel());
    res.status = 503;
  });
  auto [out, err] = Install({{"fileName", recipe}, {"json", true}});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("cancelled"), std::string::npos) << err.Message();
  EXPECT_EQ(conan->installCalls, 0);
  // The install stage had begun, so the result is an empty list; the later cancel, during
  // dependency resolution, gives no result at all.
  EXPECT_EQ(out, "[]");
  EXPECT_FALSE(std::filesystem::exists(KeltDir() + "/local.json"));
  EXPECT_TRUE(TempLeft().empty());

  // A cancel while the engines resolve dependencies stops the run before any install.
  conan->onDeps = [this](const EngineParams&) {
    EXPECT_FALSE(core_->Cancel());
    return std::pair<std::vector<Dependency>, Error>{{}, ErrCancelled()};
  };
  // The first run already asked for this archive, so the count is taken afresh and must not grow
  // during the second run.
  const int archiveGets = server_.Count(ArchivePath(tool));
  auto [dout, derr] = Install({{"fileName", recipe}, {"json", true}});
  EXPECT_EQ(derr.Message(), "could not compute dependencies: cancelled");
  EXPECT_EQ(dout, "");
  EXPECT_EQ(server_.Count(ArchivePath(tool)), archiveGets);
  EXPECT_EQ(conan->installCalls, 0);
  EXPECT_TRUE(TempLeft().empty());
}

// The missing table does not stop the packages: all three are recorded, but the call returns an
// error and writes no lock file. Three engines take part, which is why the message must be checked
// for repetition.
TEST_F(InstallRoadTest, AnUnreadablePackageTypeTableIsOneLineForTheWholeRun) {
  server_.ServeStatus("/packages_types.json", 404, "");
  server_.ServeStatus("/packages_types.json.timestamp", 404, "");
  auto route = TwoEngines();
  auto conan = route->fakes["conan"];
  Catalogue({Pkg("tool", "1.0.0"), Other("lib", "1.0.0", "conan"), Other("plug", "1.0.0", "p2")});
  const std::string proj = kelt::testing::MakeTempDir("proj");
  kelt::testing::WriteTestFile(
      proj + "/pkg.kelt", "[dependency]\ntool = \"1.0.0\"\nlib = \"1.0.0\"\nplug = \"1.0.0\"\n");
  auto [out, err] = Install({{"fileName", proj + "/pkg.kelt"}});
  ASSERT_TRUE(err);
  const std::string msg = err.Message();
  EXPECT_EQ(msg.rfind("failed to get pkg types asset: ", 0), 0u) << msg;
  // The first newline is also the last character, so the message is exactly one line.
  EXPECT_EQ(msg.find('\n'), msg.size() - 1) << "one line: " << msg;
  EXPECT_EQ(Recorded(), "lib/1.0.0 plug/1.0.0 tool/1.0.0");
  EXPECT_FALSE(std::filesystem::exists(proj + "/pkg.lock"));
  // The engines got the run's temporary folder for their fragments; it is gone now.
  ASSERT_EQ(conan->installParams.size(), 1u);
  // The folder handed to the engine lies directly in the run's temporary directory, which must be
  // empty once the call returns.
  EXPECT_EQ(path::Dir(conan->installParams[0].ConfDir), tmp_);
  EXPECT_EQ(path::Base(conan->installParams[0].ConfDir).rfind("keltInstallVnconf", 0), 0u);
  EXPECT_TRUE(TempLeft().empty());
}

// Three packages for three engines make the run pass through every place that is handed the
// catalogue.
TEST_F(InstallRoadTest, OneCatalogueIsSharedByEveryStepOfTheRun) {
  auto route = TwoEngines();
  Catalogue({Pkg("tool", "1.0.0"), Other("lib", "1.0.0", "conan"), Other("plug", "1.0.0", "p2")});
  auto [out, err] = InstallRefs({"tool/1.0.0", "lib/1.0.0", "plug/1.0.0"});
  ASSERT_FALSE(err) << err.Message();
  // The engine lookups, the dependency graph and the engines' installs all see the one
  // catalogue that was read: a copy anywhere would show as another address.
  std::vector<const void*> seen = route->catalogues;
  for (const char* name : {"conan", "p2"}) {
    const auto& e = *route->fakes[name];
    ASSERT_FALSE(e.depParams.empty()) << name;
    ASSERT_FALSE(e.installParams.empty()) << name;
    for (const auto* params : {&e.depParams, &e.installParams})
      for (const auto& p : *params) seen.push_back(&*p.Manifest);
  }
  ASSERT_FALSE(route->catalogues.empty());
  ASSERT_NE(seen.front(), nullptr);
  // The null check above has to come first, since the address is followed here. Finding 3 packages
  // shows that it is the published catalogue and not an empty one.
  EXPECT_EQ(static_cast<const std::vector<Package>*>(seen.front())->size(), 3u);
  for (const void* s : seen) EXPECT_EQ(s, seen.front());
}

// A good install comes first, so that there is a database to protect. The cases fail at different
// depths: an object where a list belongs and JSON without its first 9 characters break the reading
// of an entry, while bytes that are no zip already fail the sync of the source.
TEST_F(InstallRoadTest, MalformedCataloguesFailWithoutTouchingTheDatabase) {
  Catalogue({Pkg("tool", "1.0.0")});
  ASSERT_FALSE(InstallRefs({"tool"}).second);
  const std::string before = LocalDbText();
  struct Case {
    std::string name;
    std::function<void()> publish;
    std::string error;
  } cases[] = {
      {"not a list",
       [&] {
         PublishZip("/ga/", ZipBytes({{"manifest/p.json", "{\"id\":1}"}}));
       },
       "could not read manifest: JSON file "},
      {"cut short",
       [&] {
         PublishZip("/ga/", ZipBytes({{"manifest/p.json", Json({Pkg("t", "1")}).substr(9)}}));
       },
       "could not read manifest: JSON file "},
      {"not a zip", [&] { PublishZip("/ga/", "PK no zip at all"); },
       "could not read manifest: could not sync any manifest source: all 1 source(s) failed"},
  };
  for (const auto& c : cases) {
    // Takes the place of the catalogue from the turn before, so it must run ahead of the install.
    c.publish();
    auto [out, err] = InstallRefs({"tool"});
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Message().rfind(c.error, 0), 0u) << c.name << ": " << err.Message();
    EXPECT_EQ(LocalDbText(), before) << c.name;
  }
}

}  // namespace
}  // namespace kelt::kelt_core::commands::testing
