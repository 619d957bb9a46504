/*
 * Calls InstallEngine directly, without a manager, and checks what it leaves on disk. Params
 * builds the request, EnginePkg serves an archive whose VERSION file names its origin, and reading
 * that file from the engine folder tells which archive was unpacked. The cases follow the search
 * for an archive from the given manifest, through the assets mirror, to the package sites. Others
 * check that refused, failed or cancelled installs leave the engine folder as it was. TMPDIR
 * points to a folder of the test's own, so leftovers can be seen.
 */
#include "kelt_engines/kelt_engine/engine_installer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "kelt_engine_fixture.h"

namespace kelt::kelt_engines::kelt_engine::testing {
namespace {

using kelt::testing::MakeTempDir;
using kelt::testing::ReadTestFile;
using kelt::testing::WriteTestFile;
namespace stdfs = std::filesystem;

// An assets mirror that answers with a prepared folder.
class FolderAssets : public kelt_libs::assets::AssetsAPI {
 public:
  explicit FolderAssets(std::string folder) : folder_(std::move(folder)) {}
  std::pair<std::string, Error> SyncAssetByType(const std::string& key) override {
    // Recorded so that a test can check which asset was asked for, and how often.
    keys.push_back(key);
    return {folder_, Error()};
  }
  std::pair<std::string, Error> SyncAssetByURL(const std::string&, const std::string&,
                                               const std::string&) override {
    // An installer that took this way would get an error, and the test using the mirror would
    // fail.
    return {"", Error::New("unused")};
  }
  std::vector<std::string> keys;

 private:
  std::string folder_;
};

class EngineInstall : public KeltEngineFixture {
 protected:
  void SetUp() override {
    KeltEngineFixture::SetUp();
    tmp_ = MakeTempDir("tmpdir");
    const char* old = std::getenv("TMPDIR");
    // Copied into a string because setenv may make the pointer from getenv invalid. nullopt keeps
    // "was not set" apart from "was set to an empty value".
    saved_tmp_ = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_tmp_) {
      // The environment belongs to the whole process, so the old state must return before other
      // tests run, including the case where the variable did not exist.
      setenv("TMPDIR", saved_tmp_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    KeltEngineFixture::TearDown();
  }
  // An engine archive holding one file that tells its version.
  Package EnginePkg(const std::string& name, const std::string& version) {
    // Two files are enough: VERSION identifies the archive, and bin/run with mode 0755 shows
    // whether modes survive the unpacking.
    auto [u, h] = ServeArchive("/engines/" + name + "-" + version + ".zip",
                               {{"VERSION", version}, {"bin/run", "#!/bin/sh\n", 0755}});
    return Pkg(name, version, u, h);
  }
  // Assets stays unset here. A test that passes nullopt as manifest and wants it read from the
  // mirror has to set Assets itself.
  InstallEngineParams Params(const std::string& name, const std::string& version,
                             std::optional<std::vector<Package>> manifest) {
    InstallEngineParams p;
    p.EngineName = name;
    p.EngineVersion = version;
    p.Vask = vask_;
    p.System = system_;
    p.Util = util_;
    p.Manifest = std::move(manifest);
    return p;
  }
  std::string EngineDir(const std::string& name) { return KeltDir() + "/engines/" + name; }
  std::string tmp_;
  std::optional<std::string> saved_tmp_;
};

TEST_F(EngineInstall, NewestManifestEntryIsUnpackedIntoTheEngineFolder) {
  std::vector<Package> manifest = {EnginePkg("conan", "1.0.0"), EnginePkg("conan", "1.2.0")};
  // A file the new archive does not contain. It must be gone afterwards, which shows that the
  // folder is replaced and not unpacked over.
  WriteTestFile(EngineDir("conan") + "/stale.txt", "old engine");
  // An empty version asks for the newest entry: 1.2.0 is chosen over 1.0.0.
  auto [rec, err] = InstallEngine(Params("conan", "", manifest));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(rec->Id, "conan");
  EXPECT_EQ(rec->InstallerType, "archive");
  EXPECT_EQ(rec->Version, "1.2.0");
  EXPECT_EQ(rec->Path, EngineDir("conan"));
  EXPECT_TRUE(rec->Hidden);
  EXPECT_EQ(ReadTestFile(EngineDir("conan") + "/VERSION"), "1.2.0");
  EXPECT_FALSE(stdfs::exists(EngineDir("conan") + "/stale.txt"));
  // Masks out the other permission bits, as only the owner's execute bit matters to the check.
  EXPECT_EQ(stdfs::status(EngineDir("conan") + "/bin/run").permissions() & stdfs::perms::owner_exec,
            stdfs::perms::owner_exec);
  // Nothing is left in TMPDIR or beside the engine folder.
  EXPECT_TRUE(stdfs::is_empty(tmp_));
  size_t entries = 0;
  // Each entry adds one, so a total of 1 means that only the conan folder is there.
  for (const auto& e : stdfs::directory_iterator(KeltDir() + "/engines"))
    entries += !e.path().empty();
  EXPECT_EQ(entries, 1u);
}

TEST_F(EngineInstall, ManifestFromTheAssetsWithRelativeUrlAndSitesAsFallback) {
  // The manifest folder of the assets mirror, with the engine's archive given relative to
  // the configured manifest archive.
  auto [u, h] = ServeArchive("/m/archives/p2.zip", {{"VERSION", "3.0"}});
  const std::string folder = MakeTempDir("manifest");
  // The relative URL is resolved against the folder of the configured archive: /m/manifest.zip and
  // archives/p2.zip give /m/archives/p2.zip, the path served above.
  WriteTestFile(folder + "/engines.json",
                R"([{"id":"p2","installerType":"archive","version":"3.0","archives":[)"
                R"({"os":"linux","arch":"amd64","url":"archives/p2.zip","signature":")" +
                    h + R"("}]}])");
  // The installer must pass over files in the folder that are no manifest instead of failing on
  // them.
  WriteTestFile(folder + "/notes.txt", "not a manifest");
  Settings({{"assetsManifest", server_.Url("/m/manifest.zip")}});
  auto assets = std::make_shared<FolderAssets>(folder);
  auto params = Params("p2", "3.0", std::nullopt);
  params.Assets = assets;
  auto [rec, err] = InstallEngine(params);
  ASSERT_FALSE(err) << err.Message();
  // The mirror is asked exactly once, by the name of the setting and not by its URL.
  EXPECT_EQ(assets->keys, std::vector<std::string>{"assetsManifest"});
  EXPECT_EQ(ReadTestFile(EngineDir("p2") + "/VERSION"), "3.0");

  // An entry only for another system sends the installer to the package sites.
  Package windows = EnginePkg("gitengine", "1.0");
  // Name and version still match, but the system does not, so the entry cannot be used. The site's
  // archive has "site" in VERSION where this one has "1.0", which tells the two sources apart.
  windows.Archives[0].OS = "windows";
  auto [su, sh] = ServeArchive("/site/git.zip", {{"VERSION", "site"}});
  Distro({R"({"id":"s","featureLevel":1,"packages":[{"id":"gitengine","version":"1.0",)"
          R"("os":"linux","arch":"amd64","url":")" +
          su + R"(","hash":")" + sh + R"("}]})"});
  auto [srec, serr] = InstallEngine(Params("gitengine", "1.0", std::vector<Package>{windows}));
  ASSERT_FALSE(serr) << serr.Message();
  EXPECT_EQ(ReadTestFile(EngineDir("gitengine") + "/VERSION"), "site");
}

TEST_F(EngineInstall, RefusesUnknownNamesArchivesWithoutHashAndMissingEngines) {
  std::vector<Package> manifest = {EnginePkg("conan", "1.0")};
  // The URL still works; the missing hash alone must stop the install.
  manifest[0].Archives[0].Signature.clear();
  struct Case {
    std::string name, version, want;
  };
  // The first name is refused as unknown before it can become part of a path. In the last case the
  // version is empty, which leaves two blanks in the message.
  const std::vector<Case> cases = {
      {"../../evil", "", "cannot install engine \"../../evil\": not a known engine"},
      {"conan", "1.0",
       "engine conan/1.0 archive " + manifest[0].Archives[0].URL +
           " has no hash or signature; not installed"},
      {"p2", "", "distroURI is not set, cannot find p2 engine version  on remotes"},
  };
  for (const auto& c : cases) {
    auto [rec, err] = InstallEngine(Params(c.name, c.version, manifest));
    // An error comes with a null record, so callers must check the error before using the record.
    EXPECT_EQ(rec, nullptr);
    EXPECT_EQ(err.Message(), c.want);
  }
  EXPECT_FALSE(stdfs::exists(KeltDir() + "/engines/conan"));
  EXPECT_FALSE(stdfs::exists(KeltDir() + "/evil"));
}

TEST_F(EngineInstall, AFailedOrCancelledUpdateLeavesTheOldEngineInPlace) {
  // Puts 1.0 in place as the engine that both attempts below must leave untouched.
  ASSERT_FALSE(
      InstallEngine(Params("conan", "1.0", std::vector<Package>{EnginePkg("conan", "1.0")}))
          .second);
  // A download that does not match its hash.
  Package broken = EnginePkg("conan", "2.0");
  // The download itself succeeds; the install fails when the bytes are compared with this hash.
  broken.Archives[0].Signature = Sha256Hash("other bytes");
  auto [rec, err] = InstallEngine(Params("conan", "2.0", std::vector<Package>{broken}));
  EXPECT_TRUE(err);
  EXPECT_EQ(ReadTestFile(EngineDir("conan") + "/VERSION"), "1.0");
  // A cancelled one.
  auto cancelledVask = std::make_shared<kelt_libs::util::VaskGo>();
  // Cancelled before the call, so the installer has to notice it on its own; the archive and its
  // hash are good and give no other reason to stop.
  cancelledVask->SetCancel(true);
  auto cancelled = Params("conan", "2.0", std::vector<Package>{EnginePkg("conan", "2.0")});
  cancelled.Vask = cancelledVask;
  auto [crec, cerr] = InstallEngine(cancelled);
  // A cancel must be recognisable as such and not look like an ordinary install error.
  EXPECT_TRUE(IsCancelled(cerr)) << cerr.Message();
  EXPECT_EQ(crec, nullptr);
  EXPECT_EQ(ReadTestFile(EngineDir("conan") + "/VERSION"), "1.0");
  // Checked once at the end, so it covers the leftovers of both the failed and the cancelled
  // attempt.
  EXPECT_TRUE(stdfs::is_empty(tmp_));
}

}  // namespace
}  // namespace kelt::kelt_engines::kelt_engine::testing
