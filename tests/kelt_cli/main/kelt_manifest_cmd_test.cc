// The hidden manifest command through the built program: the built-in engine reads a
// package site named by a file:// distro, a fake external engine lists its own packages,
// and the package-type table comes from an HTTPS server on 127.0.0.1.
#include <gtest/gtest.h>
#include <zip.h>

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

using kelt_engines::engines_manager::testing::EngineFiles;
using kelt_engines::engines_manager::testing::WriteEngineFolder;

class ManifestCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    kelt_dir = TestHome() + "/.varnel/kelt";
    out_dir = MakeTempDir("out");
    manifest_dir = out_dir + "/manifest";
    std::string off = "https://127.0.0.1:9/none";
    WriteTestFile(
        kelt_dir + "/kelt.ini",
        "[settings]\nengines = archive conan\nassetsPkgTypes = " + server.Url("/types.json") +
            "\nassetsManifest = " + off + "/manifest.zip\nassetsGui = " + off +
            "/gui.zip\nassetsSettings = " + off + "/settings.zip\nsfOauthBaseUrl = " + off + "/\n");
    server.Serve("/types.json", R"([{"id":"tool","packageType":"tools","icon":"tool.png"}])");
    server.Serve("/types.json.timestamp", "1", "text/plain");
    // The site of the built-in engine, named by a distro file.
    server.Serve("/site.json",
                 R"({"id":"s","featureLevel":1,"packages":[{"id":"tool","name":"Tool",)"
                 R"("os":"linux","arch":"amd64","version":"1.0.0","url":"tool.zip",)"
                 R"("hash":"sha256-00"}]})");
    distro = out_dir + "/distro.json";
    WriteTestFile(distro,
                  R"({"id":"d","sites":[{"id":"s","url":")" + server.Url("/site.json") + R"("}]})");
    // The external engine at the tool's own version, so that it is used as it is.
    Conan("[]");
    WriteTestFile(kelt_dir + "/local.json",
                  R"([{"id":"conan","installerType":"archive","version":"0.1.0","hidden":true,)"
                  R"("path":")" +
                      EngineDir() + R"("}])");
  }
  std::string EngineDir() { return kelt_dir + "/engines/conan"; }
  // The external engine, listing `pkgs`.
  void Conan(const std::string& pkgs) {
    WriteEngineFolder(EngineDir(), EngineFiles("conan", {{"list", "out " + pkgs}}));
  }
  KeltResult Manifest(std::vector<std::string> args) {
    args.insert(args.begin(), "manifest");
    return RunKelt(args, {.cwd = out_dir, .env = {}, .stdin_text = "", .keep_stdin_open = false});
  }
  // Standard output from the first path on (the package-site library's download lines of
  // the package-type table come first).
  std::string Lines(const std::string& out) {
    size_t at = out.find(out_dir);
    return at == std::string::npos ? out : out.substr(out.rfind('\n', at) + 1);
  }

  FixtureServer server;
  std::string kelt_dir, out_dir, manifest_dir, distro;
};

// What the fake engine lists: a record without installer and package type, listed twice; one
// whose property map sets the sub-package flag; one the package-type table knows.
constexpr const char* kConanList =
    R"([{"id":"lib","version":"1.0"},{"id":"lib","version":"1.0"},)"
    R"({"id":"sub","version":"2.0","keltPropertyMap":{"subPackage":"True","packageType":"sdk"}},)"
    R"({"id":"tool","version":"1.0.0"}])";

TEST_F(ManifestCmd, OneFilePerEngineWithCompletedRecordsAndFindings) {
  Conan(kConanList);
  KeltResult r = Manifest({"--distro", "file://" + distro});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Lines(r.out),
            manifest_dir + "/archive-manifest.json\n" + manifest_dir +
                "/conan-manifest.json\n"
                "Manifest is generated with the following findings:\n"
                "Archive pkg: tool, Windows AMD64 archive is missed\n"
                "Archive pkg: tool, Darwin AMD64 archive is missed\n"
                "pkg tool: duplicates: engine1: archive; engine2: conan; version: 1.0.0\n"
                "\n");
  EXPECT_EQ(ReadTestFile(manifest_dir + "/conan-manifest.json"),
            "[\n"
            " {\n"
            "  \"id\": \"lib\",\n"
            "  \"installerType\": \"conan\",\n"
            "  \"version\": \"1.0\",\n"
            "  \"packageType\": \"software\"\n"
            " },\n"
            " {\n"
            "  \"id\": \"sub\",\n"
            "  \"installerType\": \"conan\",\n"
            "  \"version\": \"2.0\",\n"
            "  \"packageType\": \"sdk\",\n"
            "  \"subPackage\": true,\n"
            "  \"keltPropertyMap\": {\n"
            "   \"packageType\": \"sdk\",\n"
            "   \"subPackage\": \"True\"\n"
            "  }\n"
            " },\n"
            " {\n"
            "  \"id\": \"tool\",\n"
            "  \"installerType\": \"conan\",\n"
            "  \"version\": \"1.0.0\",\n"
            "  \"packageType\": \"tools\",\n"
            "  \"keltPropertyMap\": {\n"
            "   \"icon\": \"tool.png\"\n"
            "  }\n"
            " }\n"
            "]");
}

TEST_F(ManifestCmd, VerifyEndsWithTheFindingsBeforeSingleFileAndArchive) {
  Conan(kConanList);
  KeltResult r = Manifest({"-d", "file://" + distro, "--verify", "--archive"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: Archive pkg: tool, Windows AMD64 archive is missed\n"
            "Archive pkg: tool, Darwin AMD64 archive is missed\n"
            "pkg tool: duplicates: engine1: archive; engine2: conan; version: 1.0.0\n\n");
  EXPECT_EQ(DirEntries(manifest_dir),
            (std::vector<std::string>{"archive-manifest.json", "conan-manifest.json"}));
  EXPECT_FALSE(std::filesystem::exists(out_dir + "/manifest.zip"));

  // Clean packages pass the check.
  Conan(R"([{"id":"lib","version":"1.0"}])");
  r = Manifest({"--engines", "conan", "--verify"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Lines(r.out), manifest_dir + "/conan-manifest.json\n");
}

TEST_F(ManifestCmd, SingleFileArchiveAndAFolderEmptiedWithoutFollowingLinks) {
  // What is in the folder goes; what a link in it points to stays.
  const std::string outside = MakeTempDir("outside");
  WriteTestFile(outside + "/keep", "keep");
  WriteTestFile(manifest_dir + "/old-manifest.json", "[]");
  std::filesystem::create_directory_symlink(outside, manifest_dir + "/link");

  KeltResult r = Manifest({"-e", "conan", "--single", "--archive"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Lines(r.out), manifest_dir + "/manifest.json\n" + out_dir + "/manifest.zip\n");
  EXPECT_EQ(ReadTestFile(outside + "/keep"), "keep");
  EXPECT_EQ(DirEntries(manifest_dir), std::vector<std::string>{"manifest.json"});
  // An engine without packages gives an empty array.
  EXPECT_EQ(ReadTestFile(manifest_dir + "/manifest.json"), "[]");

  int zerr = 0;
  zip_t* za = zip_open((out_dir + "/manifest.zip").c_str(), ZIP_RDONLY, &zerr);
  ASSERT_NE(za, nullptr);
  ASSERT_EQ(zip_get_num_entries(za, 0), 1);
  EXPECT_STREQ(zip_get_name(za, 0, 0), "manifest.json");
  zip_stat_t st;
  ASSERT_EQ(zip_stat_index(za, 0, 0, &st), 0);
  EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
  zip_close(za);

  // A link in the folder's place is refused, and its target left alone.
  std::filesystem::remove_all(manifest_dir);
  std::filesystem::create_directory_symlink(outside, manifest_dir);
  r = Manifest({"-e", "conan"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: manifest folder " + manifest_dir + " is a symbolic link; not emptied\n");
  EXPECT_EQ(DirEntries(outside), std::vector<std::string>{"keep"});
}

TEST_F(ManifestCmd, RecipeRestrictsTheSingleFile) {
  Conan(
      R"([{"id":"app","version":"1.0","dependencies":[{"id":"lib"}]},)"
      R"({"id":"lib","version":"1.0"},{"id":"lib","version":"2.0"},{"id":"other","version":"1"}])");
  const std::string recipe = out_dir + "/kelt.toml";
  WriteTestFile(recipe,
                "version = \"2\"\n[dependency]\napp = \"1.0\"\n"
                "[dependency.missing]\noptional = true\n");
  KeltResult r = Manifest({"-e", "conan", "--recipe", recipe});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Lines(r.out), manifest_dir + "/manifest.json\n");
  EXPECT_NE(r.out.find("Warning: package missing/~ not found in the manifest\n"), std::string::npos)
      << r.out;
  std::vector<kelt_core::metadata::Package> pkgs;
  ASSERT_FALSE(json::Unmarshal(ReadTestFile(manifest_dir + "/manifest.json"), pkgs));
  std::vector<std::string> ids;
  for (const auto& p : pkgs) ids.push_back(p.Id + "/" + p.Version);
  // The dependency without a version is the newest.
  EXPECT_EQ(ids, (std::vector<std::string>{"app/1.0", "lib/2.0"}));

  // A required package that is missing fails the run; the folder stays emptied.
  WriteTestFile(recipe, "version = \"2\"\n[dependency]\nnone = \"3.0\"\n");
  r = Manifest({"-e", "conan", "--recipe", recipe});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: error preparing pkgs for recipe: " + recipe +
                            ": error searching manifest for package none/3.0: ",
                        0),
            0u)
      << r.err;
  EXPECT_EQ(DirEntries(manifest_dir), std::vector<std::string>{});
}

TEST_F(ManifestCmd, BadFlagValues) {
  struct Case {
    std::vector<std::string> args;
    std::string err;  // the start of standard error
  };
  const std::vector<Case> cases = {
      {{"--distro", "http://[::1"}, "Error: parse \"http://[::1\": missing ']' in host\n"},
      {{"--settings", out_dir + "/none.ini"},
       "Error: error loading setting for manifest generation: " + out_dir + "/none.ini, "},
      {{"--recipe", out_dir + "/none.toml", "-e", "conan"},
       "Error: error reading recipe: " + out_dir + "/none.toml: "},
      {{"-e", "nosuch"}, "Error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    KeltResult r = Manifest(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
  }
  // A distro without a scheme is ignored: no site, so the built-in engine lists nothing.
  KeltResult r = Manifest({"-e", "archive", "--distro", distro});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadTestFile(manifest_dir + "/archive-manifest.json"), "[]");
}

}  // namespace
}  // namespace kelt::testing
