/*
 * Runs the engine manager against engine archives from a test server and checks three results
 * against each other: the returned list, the engine folder and local.json. A test builds manifest
 * entries with EngineZip, gives the manager a tool version, calls GetEngines and reads the state
 * back through Locals, Calls and Logged. The tool version is set before a lookup that may install,
 * as it decides which engine version is wanted. Engines are real child processes driven by
 * scripts, so a version or a failing initialize comes from the files in the folder.
 */
#include "kelt_engines/engines_manager/engines_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "fake_engine_fixture.h"

namespace kelt::kelt_engines::engines_manager::testing {
namespace {

using kelt::testing::ReadTestFile;
namespace stdfs = std::filesystem;
using kelt_core::metadata::LocalPackage;
using kelt_core::metadata::Package;

class EngineManagerTest : public FakeEngineTest {
 protected:
  void SetUp() override {
    FakeEngineTest::SetUp();
    // A lookup with an empty filter takes its engines from this setting, so GetEngines("") gives
    // archive and conan.
    Settings({{"engines", "archive conan"}});
  }
  void TearDown() override {
    FakeEngineTest::TearDown();
  }
  std::shared_ptr<EngineManager> Manager() {
    auto m = NewEngineManager(util_, vask_);
    // The original function is copied first and captured by value; calling m->installEngineFn
    // inside the wrapper would call the wrapper again without end. The count goes up before the
    // install runs, so failed installs count too. The wrapper holds `this`, so a manager must not
    // install after the fixture is gone.
    auto install = m->installEngineFn;
    m->installEngineFn = [this, install](const InstallEngineParams& p) {
      ++installs_;
      return install(p);
    };
    return m;
  }
  // A manifest entry for an engine archive whose version function prints `version`.
  Package EngineZip(const std::string& name, const std::string& version, bool goodHash = true,
                    std::map<std::string, std::string> scripts = {}) {
    // emplace keeps an existing key, so a caller that passes its own "version" script wins over
    // this one.
    scripts.emplace("version", "out " + version);
    // The path holds name and version, so conan 1.0 and 2.0 can be served side by side and Gets
    // can count the downloads of one of them.
    auto [u, h] =
        ServeArchive("/engines/" + name + "-" + version + ".zip", EngineFiles(name, scripts));
    Package p;
    p.Id = name;
    p.InstallerType = "archive";
    p.Version = version;
    kelt_core::metadata::Archive a;
    a.OS = "linux";
    a.Arch = "amd64";
    a.URL = u;
    // The bad case is the hash of other bytes, not an empty one: the archive is still served, and
    // it is the comparison with the hash that fails.
    a.Signature = goodHash ? h : kelt_engines::testing::Sha256Hash("other");
    p.Archives.push_back(a);
    return p;
  }
  // Reads the database through util_ instead of asking a manager, so a test sees what was really
  // saved. EXPECT is used because ASSERT cannot return from a function that gives a value.
  std::vector<LocalPackage> Locals() {
    auto [locals, err] = util_->ReadLocals();
    EXPECT_FALSE(err) << err.Message();
    return locals;
  }
  // conan 1.0 installed and recorded, as an earlier process left it.
  void InstallConan1() {
    // Folder and record must agree: the script makes the engine itself answer 1.0, and the record
    // below claims the same version for that folder.
    WriteEngine("conan", {{"version", "out 1.0"}});
    LocalPackage rec;
    rec.Id = "conan";
    rec.InstallerType = "archive";
    rec.Version = "1.0";
    rec.Path = EngineDir("conan");
    rec.Hidden = true;
    ASSERT_FALSE(util_->SaveLocals({rec}));
  }
  // Counts over all managers of one test. It is atomic because the parallel test raises it from
  // two threads.
  std::atomic<int> installs_{0};
};

TEST_F(EngineManagerTest, ArchiveFilterGivesOnlyTheBuiltInEngine) {
  // The built-in engine needs no manifest, hence nullopt; the missing local.json below shows that
  // such a lookup saves nothing.
  auto [engines, err] = Manager()->GetEngines("archive", std::nullopt);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(engines.size(), 1u);
  EXPECT_EQ(engines[0].Name, "archive");
  EXPECT_TRUE(engines[0].BuiltIn);
  EXPECT_EQ(installs_, 0);
  EXPECT_FALSE(stdfs::exists(KeltDir() + "/local.json"));
}

TEST_F(EngineManagerTest, MissingEngineIsInstalledAtTheToolVersionInitializedAndRecorded) {
  auto m = Manager();
  m->SetKeltVersion("2.0");
  // With tool version 2.0 the second entry must be chosen.
  std::vector<Package> manifest = {EngineZip("conan", "1.0"), EngineZip("conan", "2.0")};
  auto [engines, err] = m->GetEngines("", engines_api::Catalogue(manifest));
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(engines.size(), 2u);
  EXPECT_EQ(engines[0].Name, "archive");
  EXPECT_EQ(engines[1].Name, "conan");
  EXPECT_EQ(engines[1].Version, "2.0");
  auto locals = Locals();
  ASSERT_EQ(locals.size(), 1u);
  EXPECT_EQ(locals[0].Id, "conan");
  EXPECT_EQ(locals[0].Version, "2.0");
  EXPECT_TRUE(locals[0].Hidden);
  // calls.log lies in the engine folder and is written by the engine program, so this proves that
  // the installed engine was started, with initialize as its last call.
  auto calls = Calls("conan");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().fn, "initialize");
  EXPECT_EQ(Arg(calls.back(), "--silent"), "true");

  // Later lookups of the process find it; nothing is installed again.
  auto [again, aerr] = m->GetEngines("archive conan", engines_api::Catalogue(manifest));
  ASSERT_FALSE(aerr) << aerr.Message();
  EXPECT_EQ(again.size(), 2u);
  // A new manager must report the same two engines; installs_ belongs to the fixture and would
  // show an install by either manager.
  auto [installed, ierr] = Manager()->GetInstalledEngines();
  ASSERT_EQ(installed.size(), 2u);
  EXPECT_EQ(installs_, 1);
}

TEST_F(EngineManagerTest, VersionZeroZeroOneInstallsTheNewestAndNeverUpdates) {
  auto m = Manager();
  // 0.0.1 is in neither manifest entry and is not looked for: the newest, 1.5, is taken. On the
  // second lookup 1.5 still differs from 0.0.1, yet installs_ stays at 1.
  m->SetKeltVersion("0.0.1");
  std::vector<Package> manifest = {EngineZip("conan", "1.0"), EngineZip("conan", "1.5")};
  auto [engines, err] = m->GetEngines("conan", engines_api::Catalogue(manifest));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(engines.at(0).Version, "1.5");
  m->GetEngines("conan", engines_api::Catalogue(manifest));
  EXPECT_EQ(installs_, 1);
}

TEST_F(EngineManagerTest, DifferingVersionIsUpdatedAndAFailedUpdateKeepsTheOldEngine) {
  InstallConan1();

  auto m = Manager();
  m->SetKeltVersion("2.0");
  auto [engines, err] = m->GetEngines("conan", std::vector<Package>{EngineZip("conan", "2.0")});
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(engines.size(), 1u);
  EXPECT_EQ(engines[0].Version, "2.0");
  auto locals = Locals();
  ASSERT_EQ(locals.size(), 1u);
  EXPECT_EQ(locals[0].Version, "2.0");
  // Version runs the program in the folder, so this checks the unpacked files and not just the
  // record. The "\n" is added by the script's out command.
  EXPECT_EQ(engines[0].API->Version().first, "2.0\n");

  // The whole text is kept, since a failed update must leave every byte of the database as it was.
  const std::string before = ReadTestFile(KeltDir() + "/local.json");
  m->SetKeltVersion("3.0");
  auto [kept, kerr] =
      m->GetEngines("conan", std::vector<Package>{EngineZip("conan", "3.0", false)});
  // A failed update of an installed engine is not an error of the lookup: it is logged, and the
  // old engine is returned. The log line names the installed version, 2.0, not the wanted 3.0.
  ASSERT_FALSE(kerr) << kerr.Message();
  EXPECT_EQ(kept.at(0).Version, "2.0");
  EXPECT_EQ(kept[0].API->Version().first, "2.0\n");
  EXPECT_EQ(ReadTestFile(KeltDir() + "/local.json"), before);
  EXPECT_NE(Logged().find("error installing engine conan/2.0: "), std::string::npos);
}

TEST_F(EngineManagerTest, UpdateWhoseInitializeFailsGoesBackToTheOldEngine) {
  InstallConan1();
  const std::string before = ReadTestFile(KeltDir() + "/local.json");

  auto m = Manager();
  m->SetKeltVersion("2.0");
  // The archive is sound and unpacks; only initialize fails, with status 3. The way back therefore
  // starts after the old folder has already been replaced.
  std::vector<Package> manifest = {EngineZip("conan", "2.0", true, {{"initialize", "exit 3"}})};
  // Since the record stays at 1.0, the second lookup sees the same difference and tries the update
  // again: installs_ is 1 after the first round and 2 after the second.
  for (int lookup = 1; lookup <= 2; ++lookup) {
    auto [engines, err] = m->GetEngines("conan", engines_api::Catalogue(manifest));
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(engines.size(), 1u);
    EXPECT_EQ(engines[0].Version, "1.0");
    // The old engine was initialized again after the new one failed.
    auto calls = Calls("conan");
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().fn, "initialize");
    // Must come after the check of the last call, because Version itself adds a "CALL version" to
    // the log. In round two that entry also proves that initialize ran once more.
    EXPECT_EQ(engines[0].API->Version().first, "1.0\n") << "lookup " << lookup;
    EXPECT_EQ(ReadTestFile(KeltDir() + "/local.json"), before);
    EXPECT_EQ(installs_, lookup);
  }
  // Nothing of the failed update is left over.
  std::vector<std::string> left;
  // A backup or half-unpacked folder beside conan would show up in this list.
  for (const auto& e : stdfs::directory_iterator(KeltDir() + "/engines"))
    left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"conan"});
  EXPECT_NE(Logged().find("engine conan 2.0 failed to initialize, going back to 1.0: "),
            std::string::npos);
}

// The database may change between the lookup's background read and its save (another
// process installing a package): the save adds the engine to what is there now.
TEST_F(EngineManagerTest, SaveKeepsPackagesRecordedMeanwhile) {
  auto m = NewEngineManager(util_, vask_);
  auto install = m->installEngineFn;
  const std::string other = kelt::testing::MakeTempDir("other");
  // Replaces the install function directly, so installs_ is not counted here. The hook saves zlib
  // in the middle of the lookup, before the manager records conan; a manager that wrote back its
  // earlier read would lose zlib.
  m->installEngineFn = [&](const InstallEngineParams& p) {
    LocalPackage meanwhile;
    meanwhile.Id = "zlib";
    meanwhile.Version = "1.3";
    meanwhile.Path = other;
    EXPECT_FALSE(util_->SaveLocals({meanwhile}));
    return install(p);
  };
  m->SetKeltVersion("2.0");
  auto [engines, err] = m->GetEngines("conan", std::vector<Package>{EngineZip("conan", "2.0")});
  ASSERT_FALSE(err) << err.Message();
  auto locals = Locals();
  ASSERT_EQ(locals.size(), 2u);
  EXPECT_EQ(locals[0].Id, "conan");
  EXPECT_EQ(locals[1].Id, "zlib");
}

TEST_F(EngineManagerTest, EngineInstalledBeforeALaterFailureIsSaved) {
  auto m = Manager();
  m->SetKeltVersion("2.0");
  // conan is installed first, then p2 is found neither in the manifest nor on a site. The call
  // returns no engines, but conan is already on disk and so must be recorded despite the error.
  auto [engines, err] = m->GetEngines("conan p2", std::vector<Package>{EngineZip("conan", "2.0")});
  EXPECT_TRUE(engines.empty());
  EXPECT_EQ(err.Message(), "distroURI is not set, cannot find p2 engine version 2.0 on remotes");
  auto locals = Locals();
  ASSERT_EQ(locals.size(), 1u);
  EXPECT_EQ(locals[0].Id, "conan");
  // An empty name (two blanks) is no engine and is refused by the installer.
  auto [none, nerr] = m->GetEngines("conan  archive", std::nullopt);
  EXPECT_EQ(nerr.Message(), "cannot install engine \"\": not a known engine");
}

// Two managers (two operations) install a missing engine once between them, and each gets an
// engine object of its own: a cancel or progress consumer given to one never reaches the other.
TEST_F(EngineManagerTest, ParallelLookupsInstallOnceAndEachManagerHasItsOwnEngine) {
  std::vector<Package> manifest = {EngineZip("conan", "2.0")};
  // Sized before the threads start, so each thread writes its own element and the vector never
  // moves; no lock is needed.
  std::vector<std::pair<std::vector<EngineInfo>, Error>> results(2);
  std::vector<std::thread> lookups;
  for (int i = 0; i < 2; ++i) {
    // `i` is captured by value because the loop changes it while the threads run; the rest is
    // shared by reference and stays alive until the joins.
    lookups.emplace_back([&, i] {
      auto m = Manager();
      m->SetKeltVersion("2.0");
      results[i] = m->GetEngines("conan", engines_api::Catalogue(manifest));
    });
  }
  for (auto& t : lookups) t.join();
  for (const auto& [engines, err] : results) {
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(engines.size(), 1u);
    EXPECT_EQ(engines[0].Version, "2.0");
  }
  // Compares the pointers: equal versions are expected, but a shared object is not. One install
  // and one download mean that the later lookup used the result of the earlier one.
  EXPECT_NE(results[0].first[0].API, results[1].first[0].API);
  EXPECT_EQ(installs_, 1);
  EXPECT_EQ(Gets("/engines/conan-2.0.zip"), 1);
}

}  // namespace
}  // namespace kelt::kelt_engines::engines_manager::testing
