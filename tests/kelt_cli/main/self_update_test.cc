// update --self on a copy of the built program and update --engine on fake external
// engines, both served from an HTTPS catalogue on 127.0.0.1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "engines_manager/fake_engine_fixture.h"
#include "kelt_runner.h"
#include "support/fixture_server.h"
#include "support/test_env.h"

namespace kelt::testing {
namespace {

using kelt_engines::testing::Sha256Hash;
using kelt_engines::testing::ZipBytes;
using kelt_engines::testing::ZipEntry;

bool EndsWith(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kelt_dir = TestHome() + "/.varnel/kelt";
    tmp = MakeTempDir("tmpdir");
    WriteIni("archive");
  }

  void WriteIni(const std::string& engines) {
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
    server.Serve("/u/v6/manifest.zip", ZipBytes({{"manifest/kelt.json", pkgs}}), "application/zip");
    // A newer time stamp for every change, so that the local copy is refreshed.
    server.Serve("/u/v6/manifest.zip.timestamp", std::to_string(++stamp), "text/plain");
  }
  // Serves the archive; gives its hash text.
  std::string Archive(const std::string& path, const std::vector<ZipEntry>& entries) {
    std::string body = ZipBytes(entries);
    server.Serve(path, body, "application/zip");
    return Sha256Hash(body);
  }
  static std::string Pkg(const std::string& id, const std::string& version, const std::string& url,
                         const std::string& signature) {
    return R"({"id":")" + id + R"(","installerType":"archive","version":")" + version +
           R"(","archives":[{"os":"windows","arch":"amd64","url":"https://127.0.0.1:9/w.zip"},)"
           R"({"os":"linux","arch":"amd64","url":")" +
           url + R"(","signature":")" + signature + R"("}]})";
  }
  KeltResult Run(const std::vector<std::string>& args, const std::string& program = "") {
    KeltOptions o;
    o.env["TMPDIR"] = tmp;
    return program.empty() ? RunKelt(args, o) : RunKeltAt(program, args, o);
  }
  std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  FixtureServer server;
  std::string kelt_dir, tmp;
  int stamp = 0;
};

class SelfUpdate : public UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    bin = MakeTempDir("bin");
    exe = bin + "/kelt";
    // A second name for the built program: the update writes a new file and renames, so the
    // built one is never touched.
    std::error_code ec;
    std::filesystem::create_hard_link(KELT_BINARY, exe, ec);
    if (ec) std::filesystem::copy_file(KELT_BINARY, exe);
  }
  std::string bin, exe;
};

const char* kNewProgram = "#!/bin/sh\necho \"new kelt $*\"\n";

TEST_F(SelfUpdate, ReplacesTheProgramAndRecordsTheNewVersion) {
  // A relative archive URL lies in the catalogue's folder.
  std::string hash = Archive("/u/v6/archives/kelt.zip", {{"kelt", kNewProgram, 0755}});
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
  EXPECT_EQ(now.out, "new kelt --version\n");
  EXPECT_EQ(Entries(bin), std::vector<std::string>{"kelt"});
  EXPECT_EQ(Entries(tmp), std::vector<std::string>{});

  json::Value tools;
  ASSERT_FALSE(json::Parse(ReadTestFile(TestHome() + "/.varnel/tools.json"), tools));
  ASSERT_TRUE(tools.contains("kelt-cli")) << tools.dump();
  EXPECT_EQ(tools["kelt-cli"][0]["version"], "9.9.9") << tools.dump();
  EXPECT_EQ(tools["kelt-cli"][0]["path"], exe) << tools.dump();
}

TEST_F(SelfUpdate, AFailedUpdateLeavesTheOldProgramWorking) {
  struct Case {
    std::string name;
    std::vector<ZipEntry> archive;
    bool goodSignature;
    std::string error;  // the start of the JSON error text
  };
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
    Catalogue("[" +
              Pkg("kelt-cli", "9.9.9", "archives/kelt.zip",
                  c.goodSignature ? hash : Sha256Hash("other bytes")) +
              "]");
    KeltResult r = Run({"--json", "update", "--self"}, exe);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("{\"error\": \"" + c.error, 0), 0u) << r.err;

    KeltResult old = Run({"--version"}, exe);
    EXPECT_EQ(old.out, "KELT version: 0.1.0\n");
    EXPECT_EQ(Entries(bin), std::vector<std::string>{"kelt"});
    EXPECT_EQ(Entries(tmp), std::vector<std::string>{});
  }
}

TEST_F(SelfUpdate, VersionChoiceAndRefusals) {
  std::string hash = Archive("/a/kelt.zip", {{"kelt", kNewProgram, 0755}});
  const std::string url = server.Url("/a/kelt.zip");
  struct Case {
    std::string name, catalogue;
    std::vector<std::string> args;
    int status;
    std::string out, err;  // err: a part of standard error
  };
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
    if (c.out.empty()) {
      EXPECT_EQ(r.out, "");
    }
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(Run({"--version"}, exe).out, "KELT version: 0.1.0\n");
  }
  // Nothing was downloaded for any of them.
  EXPECT_EQ(server.Count("/a/kelt.zip"), 0);

  // A forced version is installed even when it is older, and JSON mode says which.
  Catalogue("[" + Pkg("kelt-cli", "0.0.9", url, hash) + "]");
  KeltResult r = Run({"--json", "update", "--self", "--force-update", "0.0.9"}, exe);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"KELTCoreVersion\": \"0.0.9\"}\n");
  EXPECT_EQ(Run({"x"}, exe).out, "new kelt x\n");
}

}  // namespace
}  // namespace kelt::testing
