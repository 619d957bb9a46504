// update --self on a copy of the built program and update --engine on fake external
// engines, both served from an HTTPS catalogue on 127.0.0.1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "engines_manager/fake_engine_fixture.h"
#include "fake_kelt/fake_kelt.h"
#include "kelt_runner.h"
#include "support/fixture_server.h"
#include "support/test_env.h"

namespace kelt::testing {
namespace {

// A folder's entries but the lock file an update takes there (".kelt.lock" beside the program,
// ".update.lock" among the engines), which stays as lock files do.
std::vector<std::string> Unlocked(const std::string& dir) {
  // Whatever else an update leaves behind, such as a half-written program or a set-aside old one,
  // stays in the result. Comparing it with the expected names therefore also checks that the
  // update cleaned up.
  std::vector<std::string> names = DirEntries(dir);
  std::erase_if(names, [](const std::string& n) { return n == ".kelt.lock" || n == ".update.lock"; });
  return names;
}

using kelt_engines::testing::Sha256Hash;
using kelt_engines::testing::ZipBytes;
using kelt_engines::testing::ZipEntry;

// The size test comes first because the subtraction would wrap round for an `s` shorter than
// `end`, and compare would then throw out_of_range. An empty `end` matches every string, so a
// caller that expects no output has to check that separately.
bool EndsWith(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// The shared setup of both groups of tests. A test first serves its archives with Archive, since
// the hash it returns goes into the catalogue entry made by Pkg, then publishes the entries with
// Catalogue, and last calls Run. googletest builds a new object for each test, so the server
// object, the folders and the stamp are not carried over from one test to the next.
class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kelt_dir = TestHome() + "/.varnel/kelt";
    tmp = MakeTempDir("tmpdir");
    WriteIni("archive");
  }

  // Replaces the whole kelt.ini, so a second call changes the engine list and does not add to it.
  // The text ends with a newline while still in [settings], which lets a test append another key
  // of that section to the file.
  void WriteIni(const std::string& engines) {
    // A loopback address for the assets these tests don't serve, so that a fetch of one stays on
    // this machine. Only the manifest points at the fixture server.
    std::string off = "https://127.0.0.1:9/none";
    WriteTestFile(kelt_dir + "/kelt.ini",
                  "[settings]\nengines = " + engines +
                      "\nassetsManifest = " + server.Url("/u/v6/manifest.zip") +
                      "\nassetsGui = " + off + "/gui.zip\nassetsSettings = " + off +
                      "/settings.zip\nassetsPkgTypes = " + off +
                      "/types.json\nsfOauthBaseUrl = " + off + "/\n");
  }
  // The catalogue: one package list.
  void Catalogue(const std::string& pkgs) {
    // `pkgs` is the text of a JSON array, brackets included, and becomes the one member of the
    // manifest archive.
    server.Serve("/u/v6/manifest.zip", ZipBytes({{"manifest/kelt.json", pkgs}}), "application/zip");
    // A newer time stamp for every change, so that the local copy is refreshed.
    server.Serve("/u/v6/manifest.zip.timestamp", std::to_string(++stamp), "text/plain");
  }
  // Serves the archive; gives its hash text.
  std::string Archive(const std::string& path, const std::vector<ZipEntry>& entries) {
    std::string body = ZipBytes(entries);
    server.Serve(path, body, "application/zip");
    // The hash is taken over the finished zip, not over its members. An archive with wrong
    // contents therefore still matches its own hash, which lets a test get past the signature
    // check to the later ones.
    return Sha256Hash(body);
  }
  // Builds the entry by joining text without escaping, so no argument may hold a quote or a
  // backslash. The Windows archive stands first, with an address the tests don't serve: an update
  // that took the first archive instead of the one for linux and amd64 would fail. An empty
  // `signature` gives an entry whose signature is the empty string, not one without the key.
  static std::string Pkg(const std::string& id, const std::string& version, const std::string& url,
                         const std::string& signature) {
    return R"({"id":")" + id + R"(","installerType":"archive","version":")" + version +
           R"(","archives":[{"os":"windows","arch":"amd64","url":"https://127.0.0.1:9/w.zip"},)"
           R"({"os":"linux","arch":"amd64","url":")" +
           url + R"(","signature":")" + signature + R"("}]})";
  }
  // `args` leave out the program itself. TMPDIR points at this test's own folder, so listing `tmp`
  // afterwards shows what a run left there. Without `program` the built program itself runs, not a
  // copy.
  KeltResult Run(const std::vector<std::string>& args, const std::string& program = "") {
    KeltOptions o;
    o.env["TMPDIR"] = tmp;
    return program.empty() ? RunKelt(args, o) : RunKeltAt(program, args, o);
  }

  FixtureServer server;
  std::string kelt_dir, tmp;
  // Raised before use, so the first catalogue is stamped 1 and the next 2. Tests that publish
  // several catalogues in a loop depend on this: without a new stamp a later case could run
  // against the list of an earlier one.
  int stamp = 0;
};

// Runs the update from `exe`, a name for the built program in a folder of its own, because the
// update replaces the very file it was started from. Tests must pass `exe` to Run; leaving it out
// would aim the update at the built program.
class SelfUpdate : public UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    bin = MakeTempDir("bin");
    exe = bin + "/kelt";
    // A second name for the built program: the update writes a new file and renames, so the
    // built one is never touched.
    std::error_code ec;
    // A hard link cannot cross file systems, so the error is taken as a code rather than an
    // exception and a copy is made instead. While the link stands, both names share the same
    // bytes: a test that wrote into `exe` in place would change the built program too.
    std::filesystem::create_hard_link(KELT_BINARY, exe, ec);
    if (ec) std::filesystem::copy_file(KELT_BINARY, exe);
  }
  std::string bin, exe;
};

// A new program that runs and names 9.9.9.
const std::string kNewProgram = FakeKeltBytes("9.9.9");

TEST_F(SelfUpdate, ReplacesTheProgramAndRecordsTheNewVersion) {
  // A relative archive URL lies in the catalogue's folder.
  std::string hash = Archive("/u/v6/archives/kelt.zip", {{"kelt", kNewProgram, 0755}});
  // Three entries test the choice: an older version, then 9.9.9 twice. The counts below show that
  // the first of two equal versions is taken, as second.zip is never requested.
  Catalogue("[" + Pkg("kelt-cli", "0.0.9", "archives/old.zip", "sha256-00") + "," +
            Pkg("kelt-cli", "9.9.9", "archives/kelt.zip", hash) + "," +
            Pkg("kelt-cli", "9.9.9", "archives/second.zip", hash) + "]");

  KeltResult r = Run({"update", "--self"}, exe);
  ASSERT_EQ(r.status, 0) << r.err;
  // The download lines of the package-site library come first.
  EXPECT_TRUE(EndsWith(r.out, "Done!\nKELT core: updated to the version: 9.9.9\n")) << r.out;
  EXPECT_EQ(server.Count("/u/v6/archives/kelt.zip"), 1);
  EXPECT_EQ(server.Count("/u/v6/archives/second.zip"), 0);

  KeltResult now = Run({"--version"}, exe);
  EXPECT_EQ(now.out, "KELT version: 9.9.9\n");
  EXPECT_EQ(Run({"x"}, exe).out, "new kelt x\n");
  EXPECT_EQ(Unlocked(bin), std::vector<std::string>{"kelt"});
  // The download and the unpacked folder are gone from TMPDIR after a success too, not just after
  // a failure.
  EXPECT_EQ(DirEntries(tmp), std::vector<std::string>{});

  json::Value tools;
  // Parse returns an error that is true on failure, hence the ASSERT_FALSE. The record maps a
  // package id to an array, so the new version is looked up in the first element.
  ASSERT_FALSE(json::Parse(ReadTestFile(TestHome() + "/.varnel/tools.json"), tools));
  ASSERT_TRUE(tools.contains("kelt-cli")) << tools.dump();
  EXPECT_EQ(tools["kelt-cli"][0]["version"], "9.9.9") << tools.dump();
  EXPECT_EQ(tools["kelt-cli"][0]["path"], exe) << tools.dump();
}

TEST_F(SelfUpdate, FromThePackageSitesWhenADistroIsConfigured) {
  // The same hash text serves as `signature` in the catalogue and as `hash` in a package site.
  // Here the program is reached in three steps: the distro file names the site, the site names the
  // archive, and the archive holds the program.
  std::string hash = Archive("/site/kelt-9.zip", {{"kelt", kNewProgram, 0755}});
  server.Serve("/site.json",
               R"({"id":"s","featureLevel":1,"packages":[{"id":"kelt-cli","name":"KELT",)"
               R"("os":"linux","arch":"amd64","version":"9.9.9","url":")" +
                   server.Url("/site/kelt-9.zip") + R"(","hash":")" + hash + R"("}]})");
  const std::string distro = MakeTempDir("distro") + "/distro.json";
  WriteTestFile(distro,
                R"({"id":"d","sites":[{"id":"s","url":")" + server.Url("/site.json") + R"("}]})");
  // WriteTestFile gets the old text along with the new key, so the settings from WriteIni stay in
  // force.
  WriteTestFile(kelt_dir + "/kelt.ini",
                ReadTestFile(kelt_dir + "/kelt.ini") + "distroUri = file://" + distro + "\n");
  // The catalogue holds an older entry only.
  Catalogue("[" + Pkg("kelt-cli", "0.0.9", "archives/old.zip", "sha256-00") + "]");

  KeltResult r = Run({"--json", "update", "--self"}, exe);
  ASSERT_EQ(r.status, 0) << r.err;
  // With --json the whole of standard output is compared, so a download line printed there would
  // fail the test. The text mode above can compare only the end.
  EXPECT_EQ(r.out, "{\"KELTCoreVersion\": \"9.9.9\"}\n");
  EXPECT_EQ(Run({"x"}, exe).out, "new kelt x\n");
}

// The cases fail at different stages: the hash check, the search for the program, and the
// unpacking. All use one `exe`, so a case that damaged it would show in the cases after it as
// well.
TEST_F(SelfUpdate, AFailedUpdateLeavesTheOldProgramWorking) {
  struct Case {
    std::string name;
    std::vector<ZipEntry> archive;
    bool goodSignature;
    std::string error;  // the start of the JSON error text
  };
  // The expected texts are only beginnings. "/kelt-cli" after the temporary folder, for instance,
  // may be followed by more characters of the folder's name, which are not checked.
  const std::vector<Case> cases = {
      {"bad signature",
       {{"kelt", kNewProgram, 0755}},
       false,
       "KELT self-update, error downloading pkg: " + server.Url("/u/v6/archives/kelt.zip") + " : "},
      {"no program in the archive",
       {{"other", kNewProgram, 0755}},
       true,
       "cannot find update file: " + tmp + "/kelt-cli"},
      {"entry escaping the folder",
       {{"../kelt", kNewProgram, 0755}},
       true,
       "KELT self-update, error unpacking pkg: " + tmp + "/kelt-cli"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string hash = Archive("/u/v6/archives/kelt.zip", c.archive);
    // The wrong signature is a well-formed hash of other bytes, so the refusal comes from
    // comparing the hashes and not from a malformed text.
    Catalogue("[" +
              Pkg("kelt-cli", "9.9.9", "archives/kelt.zip",
                  c.goodSignature ? hash : Sha256Hash("other bytes")) +
              "]");
    KeltResult r = Run({"--json", "update", "--self"}, exe);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // rfind with position 0 can match only at the very start, which makes this a starts-with test.
    EXPECT_EQ(r.err.rfind("{\"error\": \"" + c.error, 0), 0u) << r.err;

    KeltResult old = Run({"--version"}, exe);
    EXPECT_EQ(old.out, "KELT version: 0.1.0\n");
    EXPECT_EQ(Unlocked(bin), std::vector<std::string>{"kelt"});
    EXPECT_EQ(DirEntries(tmp), std::vector<std::string>{});
  }
}

// A broken upload passes the catalogue's hash, which was made from it: what would replace
// the program is tried first, and the old program stays, byte for byte.
TEST_F(SelfUpdate, ANewProgramThatDoesNotRunIsRefused) {
  const std::string good = FakeKeltBytes("9.9.9");
  std::string otherMachine = good;
  otherMachine[18] = static_cast<char>(183);  // e_machine: AArch64
  // The machine field takes two bytes, low byte first in this little-endian file. Clearing the
  // high one makes the value exactly 183.
  otherMachine[19] = 0;
  struct Case {
    std::string name;
    ZipEntry program;
    std::string why;  // after "does not run: "
  };
  // Each program is packed and hashed as it is, so the signature matches and the trial run has to
  // find the fault. The truncated one has an empty `why`: it must be refused with the common
  // beginning of the message, but any reason may follow.
  const std::vector<Case> cases = {
      {"empty", {"kelt", "", 0755}, "it is empty"},
      {"script",
       {"kelt", "#!/bin/sh\necho KELT version: 9.9.9\n", 0755},
       "it is not an ELF executable"},
      {"another machine", {"kelt", otherMachine, 0755}, "it is an ELF file for another machine"},
      // The headers whole, the code it loads cut off.
      {"truncated", {"kelt", good.substr(0, 4096), 0755}, ""},
      {"another version",
       {"kelt", FakeKeltBytes("9.9.8"), 0755},
       // The JSON error line drops double quotes.
       "it printed KELT version: 9.9.8 for --version instead of version 9.9.9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string hash = Archive("/u/v6/archives/kelt.zip", {c.program});
    Catalogue("[" + Pkg("kelt-cli", "9.9.9", "archives/kelt.zip", hash) + "]");
    KeltResult r = Run({"--json", "update", "--self"}, exe);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::string start = "{\"error\": \"the new program kelt-cli/9.9.9 does not run: " + c.why;
    EXPECT_EQ(r.err.rfind(start, 0), 0u) << r.err;
    EXPECT_EQ(Run({"--version"}, exe).out, "KELT version: 0.1.0\n");
    EXPECT_EQ(Unlocked(bin), std::vector<std::string>{"kelt"});
    EXPECT_EQ(DirEntries(tmp), std::vector<std::string>{});
  }
  // The text mode says the same, and a good program then goes in.
  std::string hash = Archive("/u/v6/archives/kelt.zip", {{"kelt", "", 0755}});
  Catalogue("[" + Pkg("kelt-cli", "9.9.9", "archives/kelt.zip", hash) + "]");
  KeltResult r = Run({"update", "--self"}, exe);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("the new program kelt-cli/9.9.9 does not run: it is empty"),
            std::string::npos)
      << r.err;
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both whole programs on a mismatch.
  EXPECT_TRUE(ReadTestFile(exe) == ReadTestFile(KELT_BINARY));

  // The good program comes under the same version and the same URL as the refused ones, which
  // shows that a refusal is not remembered against 9.9.9.
  hash = Archive("/u/v6/archives/kelt.zip", {{"kelt", good, 0755}});
  Catalogue("[" + Pkg("kelt-cli", "9.9.9", "archives/kelt.zip", hash) + "]");
  r = Run({"update", "--self"}, exe);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Run({"--version"}, exe).out, "KELT version: 9.9.9\n");
  EXPECT_EQ(Unlocked(bin), std::vector<std::string>{"kelt"});
  EXPECT_EQ(DirEntries(tmp), std::vector<std::string>{});
}

TEST_F(SelfUpdate, VersionChoiceAndRefusals) {
  // One archive backs both the refusals and the forced install at the end. Its program names
  // 0.0.9, the version which that last step asks for.
  std::string hash = Archive("/a/kelt.zip", {{"kelt", FakeKeltBytes("0.0.9"), 0755}});
  const std::string url = server.Url("/a/kelt.zip");
  struct Case {
    std::string name, catalogue;
    std::vector<std::string> args;
    int status;
    std::string out, err;  // err: a part of standard error
  };
  // The running program is 0.1.0. In the first case 0.1.0 is equal and 0.1.0-rc.1 is older, since
  // a pre-release comes before its release, so neither is an update. Finding no update ends with
  // status 0, also when a forced version is absent; a faulty entry ends with status 1. In the last
  // case the URL path ends in "..", which cannot serve as the name of a file.
  const std::vector<Case> cases = {
      {"nothing newer",
       "[" + Pkg("kelt-cli", "0.1.0", url, hash) + "," + Pkg("kelt-cli", "0.1.0-rc.1", url, hash) +
           "]",
       {"update", "--self"},
       0,
       "KELT Core current version 0.1.0: no updates available\n\n",
       ""},
      {"forced version absent",
       "[" + Pkg("kelt-cli", "0.0.9", url, hash) + "]",
       {"update", "--self", "--force-update", "0.0.8"},
       0,
       "KELT Core current version 0.1.0: no updates to version 0.0.8 available\n\n",
       ""},
      {"wrong installer type",
       R"([{"id":"kelt-cli","installerType":"conan","version":"2.0.0"}])",
       {"--json", "update", "--self"},
       1,
       "",
       R"({"error": "package kelt-cli: conan is wrong type for KELT engine, must be: archive"})"},
      {"no archives",
       R"([{"id":"kelt-cli","installerType":"archive","version":"2.0.0"}])",
       {"--json", "update", "--self"},
       1,
       "",
       R"({"error": "package kelt-cli: no Archive info"})"},
      // The catalogue keeps a Linux archive without an architecture; the update needs amd64.
      {"no linux amd64 archive",
       R"([{"id":"kelt-cli","installerType":"archive","version":"2.0.0","archives":[)"
       R"({"os":"linux","url":"x.zip","signature":"sha256-00"}]}])",
       {"--json", "update", "--self"},
       1,
       "",
       R"({"error": "package kelt-cli: no archive URL for linux; amd64"})"},
      {"no signature",
       "[" + Pkg("kelt-cli", "2.0.0", url, "") + "]",
       {"--json", "update", "--self"},
       1,
       "",
       "package kelt-cli/2.0.0: archive " + url + " has no signature; the update is refused"},
      {"catalogue version not semantic",
       "[" + Pkg("kelt-cli", "2.x", url, hash) + "]",
       {"--json", "update", "--self"},
       1,
       "",
       R"({"error": "Invalid Semantic Version"})"},
      {"URL without a file name",
       "[" + Pkg("kelt-cli", "2.0.0", server.Url("/a/.."), hash) + "]",
       {"--json", "update", "--self"},
       1,
       "",
       "names no file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Catalogue(c.catalogue);
    KeltResult r = Run(c.args, exe);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(EndsWith(r.out, c.out)) << r.out;
    // EndsWith accepts any output when `out` is empty, so those cases need this exact check.
    if (c.out.empty()) {
      EXPECT_EQ(r.out, "");
    }
    // An empty `err` is found in any text, so the cases with status 0 say nothing about standard
    // error.
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // Nothing was downloaded for any of them, and the program is the old one.
  EXPECT_EQ(server.Count("/a/kelt.zip"), 0);
  EXPECT_EQ(Run({"--version"}, exe).out, "KELT version: 0.1.0\n");

  // A forced version is installed even when it is older, and JSON mode says which.
  Catalogue("[" + Pkg("kelt-cli", "0.0.9", url, hash) + "]");
  KeltResult r = Run({"--json", "update", "--self", "--force-update", "0.0.9"}, exe);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"KELTCoreVersion\": \"0.0.9\"}\n");
  EXPECT_EQ(Run({"x"}, exe).out, "new kelt x\n");
}

}  // namespace
}  // namespace kelt::testing

namespace kelt::testing {
namespace {

using kelt_engines::engines_manager::testing::EngineFiles;
using kelt_engines::engines_manager::testing::WriteEngineFolder;

// Starts from two installed engines at 1.0.0, each with a folder on disk and an entry in
// local.json. Run is called without a program here, so the built program itself does the work: a
// newer kelt-cli entry in one of these catalogues would make `update --self` replace it for the
// other tests.
class EngineUpdate : public UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    WriteIni("archive conan p2");
    std::string locals;
    // The folder and the record have to name the same version, because the tests later compare the
    // two separately to see that an update changes both or neither.
    for (const std::string name : {"conan", "p2"}) {
      WriteEngineFolder(EngineDir(name), Files(name, "1.0.0", "out ready"));
      locals += std::string(locals.empty() ? "" : ",") + R"({"id":")" + name +
                R"(","installerType":"archive","version":"1.0.0","hidden":true,"path":")" +
                EngineDir(name) + R"("})";
    }
    WriteTestFile(kelt_dir + "/local.json", "[" + locals + "]");
  }
  // An engine folder: the fake engine, its initialize and version scripts and a version
  // marker. `says` is what its version function prints (by default its version).
  static std::vector<ZipEntry> Files(const std::string& name, const std::string& version,
                                     const std::string& initialize, std::string says = "") {
    // In these scripts "out X" prints X and "exit N" ends with status N. With version 2.0.0 and no
    // `says`, the version function thus prints 2.0.0.
    if (says.empty()) says = "out " + version;
    auto files = EngineFiles(name, {{"initialize", initialize}, {"version", says}});
    // The marker is read by the tests, apart from what the version script answers. A package can
    // so carry the files of 2.0.0 while its engine claims 1.9.0.
    files.push_back({"VERSION", version});
    return files;
  }
  std::string EngineDir(const std::string& name) { return kelt_dir + "/engines/" + name; }
  // Tells which engine's files lie in the folder now, whatever the record says; Recorded gives the
  // other half.
  std::string Version(const std::string& name) {
    return ReadTestFile(EngineDir(name) + "/VERSION");
  }
  std::string Recorded(const std::string& name) {
    json::Value locals;
    EXPECT_FALSE(json::Parse(ReadTestFile(kelt_dir + "/local.json"), locals));
    for (const auto& p : locals)
      if (p["id"] == name) return p["version"].get<std::string>();
    // A missing entry becomes a text that equals no version, so the caller's comparison fails and
    // shows it.
    return "<none>";
  }
  // Serves version 2.0.0 of the engine; gives its catalogue entry.
  std::string NewEngine(const std::string& name, const std::string& initialize,
                        bool goodSignature = true, const std::string& says = "") {
    std::string hash =
        Archive("/u/v6/archives/" + name + "-2.zip", Files(name, "2.0.0", initialize, says));
    // The URL is relative and resolves against the catalogue's folder, where the archive was just
    // served. Without a good signature the entry gets a valid hash of other bytes.
    return Pkg(name, "2.0.0", "archives/" + name + "-2.zip",
               goodSignature ? hash : Sha256Hash("other"));
  }
};

TEST_F(EngineUpdate, SelfUpdatesEveryEngineFirst) {
  Catalogue("[" + NewEngine("conan", "out ready") + "," + NewEngine("p2", "out ready") + "]");
  // The catalogue has no kelt-cli entry, so after both engines the run ends with the line that the
  // program itself has no update.
  KeltResult r = Run({"update", "--self"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(EndsWith(r.out,
                       "Done!\nconan updated to the version: 2.0.0\n"
                       "p2 updated to the version: 2.0.0\n"
                       "KELT Core current version 0.1.0: no updates available\n\n"))
      << r.out;
  for (const std::string name : {"conan", "p2"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Version(name), "2.0.0");
    EXPECT_EQ(Recorded(name), "2.0.0");
    // The new engine was initialised where it now lies.
    EXPECT_NE(ReadTestFile(EngineDir(name) + "/calls.log").find("CALL initialize\n"),
              std::string::npos);
  }
  EXPECT_EQ(Unlocked(kelt_dir + "/engines"), (std::vector<std::string>{"conan", "p2"}));
}

TEST_F(EngineUpdate, AFailureKeepsThePreviousEngineAndEarlierLines) {
  // The second engine's archive fails its check: the first stays updated.
  Catalogue("[" + NewEngine("conan", "out ready") + "," + NewEngine("p2", "out ready", false) +
            "]");
  KeltResult r = Run({"update", "--self"});
  EXPECT_EQ(r.status, 1);
  // The output ends with conan's line: the failure of p2 stops the run before the program's own
  // update is looked at, and what was already done is not rolled back.
  EXPECT_TRUE(EndsWith(r.out, "Done!\nconan updated to the version: 2.0.0\n")) << r.out;
  EXPECT_NE(r.err.find("hash mismatch"), std::string::npos) << r.err;
  EXPECT_EQ(Version("conan"), "2.0.0");
  EXPECT_EQ(Version("p2"), "1.0.0");
  EXPECT_EQ(Recorded("p2"), "1.0.0");
  EXPECT_EQ(Unlocked(kelt_dir + "/engines"), (std::vector<std::string>{"conan", "p2"}));

  // A new engine that fails to initialise is taken out again.
  Catalogue("[" + NewEngine("p2", "exit 3") + "]");
  // The archive matches its hash this time, so the failure comes from the initialize script, which
  // ends with status 3. The checks below then show that both the folder and the record are at
  // 1.0.0 again.
  r = Run({"--json", "update", "--engine", "p2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("{\"error\": \"Failed to initialize engine. Reason: ", 0), 0u) << r.err;
  EXPECT_EQ(Version("p2"), "1.0.0");
  EXPECT_EQ(Recorded("p2"), "1.0.0");
  EXPECT_EQ(Unlocked(kelt_dir + "/engines"), (std::vector<std::string>{"conan", "p2"}));

  // A new engine that does not answer its version, or names another, is taken out again.
  struct Case {
    std::string says, why;
  };
  // Initialization succeeds in both cases, so it is the version check that refuses the engine:
  // once because the script fails, once because its answer differs from the catalogue's 2.0.0.
  for (const Case& c : std::vector<Case>{
           {"exit 4", "exit status 4"},
           {"out 1.9.0", "it printed 1.9.0 for its version instead of 2.0.0"},
       }) {
    SCOPED_TRACE(c.says);
    Catalogue("[" + NewEngine("p2", "out ready", true, c.says) + "]");
    r = Run({"--json", "update", "--engine", "p2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "{\"error\": \"the new engine p2/2.0.0 does not run: " + c.why + "\"}\n");
    EXPECT_EQ(Version("p2"), "1.0.0");
    EXPECT_EQ(Recorded("p2"), "1.0.0");
    EXPECT_EQ(Unlocked(kelt_dir + "/engines"), (std::vector<std::string>{"conan", "p2"}));
  }
}

TEST_F(EngineUpdate, NamesAndNothingNewer) {
  // The entry repeats the installed version and its archive is not served, so the count at the end
  // shows that an equal version is not even requested.
  Catalogue("[" + Pkg("conan", "1.0.0", "archives/none.zip", "sha256-00") + "]");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  // The built-in engine gets a hint and status 0, an engine that is not installed is an error with
  // status 1, and an installed one without a newer version gets status 0. That last message stays
  // plain text even with --json.
  const std::vector<Case> cases = {
      {{"update", "--engine", "archive"},
       0,
       "Archive engine is built-in to kelt_cli, use 'kelt update' command to update it\n",
       ""},
      {{"--json", "update", "--engine", "gitengine"},
       1,
       "",
       "{\"error\": \"engine gitengine is not installed\"}\n"},
      {{"--json", "update", "--engine", "conan"},
       0,
       "conan engine, current version 1.0.0: no updates found\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    KeltResult r = Run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(server.Count("/u/v6/archives/none.zip"), 0);
}

}  // namespace
}  // namespace kelt::testing
