/*
 * Checks how descriptors are gathered from package folders into apack_registry.json, and how that
 * file is loaded, pruned, rebuilt after a removal and searched for hooks. A runner keeps the
 * registry it built or loaded in memory, so the tests use a fresh Apack wherever the file itself
 * must be read. CreateApackRegistry scans the folders, LoadApackRegistry reads the file back and
 * drops entries whose descriptor is gone, and DropFromApackRegistry scans again when the file
 * proves stale. The registry file and its lock live under KeltDir().
 */
#include <filesystem>
#include <functional>

#include "apack_test_support.h"

namespace kelt::kelt_libs::apack {
namespace {

using kelt::testing::MakeTempDir;
using kelt::testing::ReadTestFile;
using kelt::testing::WriteTestFile;
using testing::ApackFixture;
using Ids = std::vector<std::string>;

class ApackRegistryTest : public ApackFixture {
 protected:
  std::string RegistryFile() { return KeltDir() + "/apack_registry.json"; }

  // Keeps the order of the entries, so comparing ids also checks the order in which a scan found
  // them.
  static Ids IdsOf(const std::vector<ApackStruct>& apacks) {
    Ids ids;
    for (const auto& a : apacks) ids.push_back(a.Id);
    return ids;
  }
};

TEST_F(ApackRegistryTest, CreateWritesTheRegistryFile) {
  std::string p1 = MakeTempDir("p1"), p2 = MakeTempDir("p2"), other = MakeTempDir("other");
  WriteTestFile(p1 + "/apack.json", R"j({"id":"a","function":{"postinstall":{"cmd":"$(x)"}}})j");
  WriteTestFile(p2 + "/apack.json", R"({"id":"same-version"})");
  WriteTestFile(other + "/apack.json", R"({"id":"ignored"})");
  WriteTestFile(KeltDir() + "/engines/conan/conan_engine.json", R"({"id":"conan-engine"})");
  // The fields are id, version, folder and type. Of the three pkg entries just the first reaches
  // the registry: the second repeats version 1.0, and the 2.0 entry of type "tool" is left out.
  // kelt-cli adds nothing, conan is taken from the engines folder rather than from its listed
  // path, and a package without a descriptor gets no key at all.
  ToolsPackagesMap tools = {
      {"pkg",
       {{"pkg", "1.0", p1, "apack"}, {"pkg", "1.0", p2, "tools"}, {"pkg", "2.0", other, "tool"}}},
      {"kelt-cli", {{"kelt-cli", "1", other, "tools"}}},
      {"conan", {{"conan", "1", other, "tools"}}},
      {"empty", {{"empty", "1", MakeTempDir("nothing"), "tools"}}},
  };
  Apack runner;
  auto [registry, err] = runner.CreateApackRegistry(tools);
  ASSERT_FALSE(err) << err.Message();
  std::string conan = KeltDir() + "/engines/conan";
  // The exact bytes matter: keys in sorted order, one space per level, no final line break. Empty
  // fields are omitted, so the Conan entry has neither a function map nor a package_version.
  EXPECT_EQ(ReadTestFile(RegistryFile()),
            "{\n"
            " \"conan\": [\n"
            "  {\n"
            "   \"id\": \"conan-engine\",\n"
            "   \"apack_directory\": \"" +
                conan +
                "\",\n"
                "   \"apack_file_name\": \"" +
                conan +
                "/conan_engine.json\",\n"
                "   \"package_id\": \"conan\"\n"
                "  }\n"
                " ],\n"
                " \"pkg\": [\n"
                "  {\n"
                "   \"id\": \"a\",\n"
                "   \"function\": {\n"
                "    \"postinstall\": {\n"
                "     \"cmd\": \"$(x)\"\n"
                "    }\n"
                "   },\n"
                "   \"apack_directory\": \"" +
                p1 +
                "\",\n"
                "   \"apack_file_name\": \"" +
                p1 +
                "/apack.json\",\n"
                "   \"package_id\": \"pkg\",\n"
                "   \"package_version\": \"1.0\"\n"
                "  }\n"
                " ]\n"
                "}");
  // The new content goes to the .copy file first, which must not remain after success. The lock
  // file does stay behind, and its presence does not mean that the lock is held.
  EXPECT_FALSE(std::filesystem::exists(RegistryFile() + ".copy"));
  EXPECT_TRUE(std::filesystem::exists(KeltDir() + "/apack_registry.lock"));
  // The runner answers what it built without reading the file again.
  std::filesystem::remove(RegistryFile());
  EXPECT_EQ(runner.LoadApackRegistry().first, registry);
}

TEST_F(ApackRegistryTest, ScansLinkFilesAndFolders) {
  // Only the folder's own apack.json: a link file without listed files asks for no search.
  std::string plain = MakeTempDir("plain");
  WriteTestFile(plain + "/apack-link.json", R"({"version":"2","link":[{"type":"search"}]})");
  WriteTestFile(plain + "/sub/apack.json", R"({"id":"sub"})");
  WriteTestFile(plain + "/apack.json", R"({"id":"own"})");
  // A listed file, the search, then a second file name that is ignored; links not followed.
  std::string linked = MakeTempDir("linked");
  // The number 7 is neither a file name nor a search object and is skipped without an error. The
  // ids come out in this order: the listed file, the searched subfolders by name, then the
  // folder's own descriptor.
  WriteTestFile(linked + "/apack-link.json",
                R"({"link":["first.json",7,{"type":"search","depth":3},"second.json"]})");
  WriteTestFile(linked + "/first.json", R"({"id":"first"})");
  WriteTestFile(linked + "/second.json", R"({"id":"second"})");
  WriteTestFile(linked + "/b/apack.json", R"({"id":"b"})");
  WriteTestFile(linked + "/a/apack.json", R"({"id":"a"})");
  WriteTestFile(linked + "/a/broken.json", "not json");
  WriteTestFile(linked + "/apack.json", R"({"id":"own"})");
  // If the search followed links, the descriptor in a would turn up a second time through c.
  std::filesystem::create_directory_symlink(linked + "/a", linked + "/c");
  // An unreadable link file is passed over.
  std::string bad_link = MakeTempDir("badlink");
  WriteTestFile(bad_link + "/apack-link.json", "{");
  WriteTestFile(bad_link + "/apack.json", R"({"id":"own"})");

  struct Case {
    std::string path;
    Ids want;
  } cases[] = {
      {plain, {"own"}},
      {linked, {"first", "a", "b", "own"}},
      {bad_link, {"own"}},
      {linked + "/first.json", {"first"}},
  };
  Apack runner;
  for (const auto& c : cases) {
    // The path may be a folder or a descriptor file; given first.json itself, the scan returns
    // that one entry and does not consult the link file beside it.
    auto [found, err] = runner.scanForApacks("pkg", "1", c.path);
    EXPECT_FALSE(err) << c.path;
    EXPECT_EQ(IdsOf(found), c.want) << c.path;
  }
  auto [found, err] = runner.scanForApacks("pkg", "1", linked + "/none");
  // Finding position 0 with rfind is a prefix test; what follows is the system's own wording,
  // which is left open.
  EXPECT_EQ(err.Message().rfind(
                "error getting file info while scanning for apack in " + linked + "/none: ", 0),
            0u);
  // The broken link file of the earlier case shows up in the log alone, since the scan went on to
  // the folder's own descriptor without an error.
  EXPECT_NE(Logged().find("scanApackLink Unmarshal error"), std::string::npos);
}

TEST_F(ApackRegistryTest, LoadPrunesVanishedDescriptorsAndRewrites) {
  // A missing registry file is an error and not an empty registry, so a caller can tell "never
  // created" from "nothing found".
  Apack none;
  EXPECT_EQ(none.LoadApackRegistry().second.Message(),
            "LoadApackRegistry - File does not exist: " + RegistryFile());

  std::string keep = MakeTempDir("keep"), gone = MakeTempDir("gone");
  WriteTestFile(keep + "/apack.json", R"({"id":"keep"})");
  WriteTestFile(gone + "/apack.json", R"({"id":"gone"})");
  Apack builder;
  ASSERT_FALSE(builder
                   .CreateApackRegistry({{"keep", {{"keep", "1", keep, "tools"}}},
                                         {"gone", {{"gone", "1", gone, "tools"}}}})
                   .second);
  std::filesystem::remove(gone + "/apack.json");

  // Must be a new runner: the builder would answer from memory and never notice the deleted
  // descriptor.
  Apack loader;
  auto [registry, err] = loader.LoadApackRegistry();
  ASSERT_FALSE(err) << err.Message();
  // When its last entry is pruned the package key goes as well, so no empty list is left behind.
  EXPECT_EQ(registry.count("gone"), 0u);
  EXPECT_EQ(IdsOf(registry.at("keep")), Ids{"keep"});
  std::string text = ReadTestFile(RegistryFile());
  EXPECT_EQ(text.find("gone"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(Logged().find("LoadApackRegistry - Removing non-existent apack file: " + gone +
                          "/apack.json"),
            std::string::npos);

  // A runner keeps what it loaded.
  WriteTestFile(RegistryFile(), "{}");
  EXPECT_EQ(loader.LoadApackRegistry().first, registry);
  // The Conan descriptor joins on load, and the file is rewritten with it.
  WriteTestFile(KeltDir() + "/engines/conan/conan_engine.json", R"({"id":"conan-engine"})");
  // The file now holds "{}", so the Conan entry can come only from the descriptor just written,
  // not from an earlier load.
  Apack again;
  auto [with_conan, err2] = again.LoadApackRegistry();
  ASSERT_FALSE(err2) << err2.Message();
  EXPECT_EQ(IdsOf(with_conan.at("conan")), Ids{"conan-engine"});
  EXPECT_NE(ReadTestFile(RegistryFile()).find("conan-engine"), std::string::npos);

  // Well-formed JSON with a value of the wrong type. One such field makes the whole load fail; the
  // entry is not skipped.
  WriteTestFile(RegistryFile(), R"({"x":[{"featureLevel":"high"}]})");
  Apack corrupt;
  EXPECT_EQ(corrupt.LoadApackRegistry().second.Message().rfind(
                "LoadApackRegistry - JSON unmarshaling error: json: cannot unmarshal", 0),
            0u);
}

// A removal drops the removed package's entries without scanning the others; a registry
// file that the tools registry or the disk no longer bears out is created anew.
TEST_F(ApackRegistryTest, DropAfterRemovalScansOnlyAStaleRegistry) {
  struct Case {
    const char* name;
    // Runs after the registry was created and before the drop, and receives the folder of the
    // package that stays installed.
    std::function<void(const std::string& keep)> spoil;  // what happened since the creation
    bool rescanned;
  };
  const Case cases[] = {
      {"unchanged", [](const std::string&) {}, false},
      {"descriptor gone",
       [](const std::string& keep) { std::filesystem::remove(keep + "/apack.json"); }, true},
      {"file corrupt", [this](const std::string&) { WriteTestFile(RegistryFile(), "{\"x\":["); },
       true},
      {"file missing", [this](const std::string&) { std::filesystem::remove(RegistryFile()); },
       true},
      {"unknown id",
       [this](const std::string& keep) {
         // The entry points at a descriptor that exists, so the disk raises no objection. What
         // makes the file stale is that "stray" is missing from the tools map.
         WriteTestFile(RegistryFile(), R"({"stray":[{"id":"s","apack_file_name":")" + keep +
                                           R"(/apack.json","package_id":"stray"}]})");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string keep = MakeTempDir("keep"), gone = MakeTempDir("gone"), late = MakeTempDir("late");
    WriteTestFile(keep + "/apack.json", R"({"id":"keep"})");
    WriteTestFile(gone + "/apack.json", R"({"id":"gone"})");
    // All three packages are known at creation, but the folder of "late" is still empty, so the
    // first registry has no entry for it.
    ToolsPackagesMap tools = {{"keep", {{"keep", "1", keep, "tools"}}},
                              {"gone", {{"gone", "1", gone, "tools"}}},
                              {"late", {{"late", "1", late, "tools"}}}};
    Apack builder;
    ASSERT_FALSE(builder.CreateApackRegistry(tools).second);
    // Only a scan finds the descriptor that came after the creation.
    WriteTestFile(late + "/apack.json", R"({"id":"late"})");
    c.spoil(keep);
    // The tools map passed to the drop must already be without the removed package; otherwise a
    // new scan would find its descriptor, which is still on disk, and list it again.
    tools.erase("gone");

    Apack runner;
    auto [registry, err] = runner.DropFromApackRegistry({{"gone", "1"}}, tools);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(registry.count("gone"), 0u);
    EXPECT_EQ(registry.count("stray"), 0u);
    // This is the probe for a scan: the descriptor of "late" was written after the creation, so it
    // appears exactly when the folders were read again.
    EXPECT_EQ(registry.count("late"), c.rescanned ? 1u : 0u);
    // In the "descriptor gone" case the package is still installed but has nothing to register, so
    // neither way of updating may bring it back.
    const bool kept = std::filesystem::exists(keep + "/apack.json");
    EXPECT_EQ(registry.count("keep"), kept ? 1u : 0u);
    Apack loader;
    // A fresh runner reads the file, which shows that the result was written to disk and not just
    // returned.
    EXPECT_EQ(loader.LoadApackRegistry().first, registry);
    std::filesystem::remove(late + "/apack.json");
  }
}

TEST_F(ApackRegistryTest, FailedWriteKeepsThePreviousFile) {
  std::string dir = MakeTempDir("p");
  WriteTestFile(dir + "/apack.json", R"({"id":"a"})");
  Apack runner;
  // An empty tools map still produces a file, "{}", which serves as the earlier content that has
  // to survive.
  ASSERT_FALSE(runner.CreateApackRegistry({}).second);
  EXPECT_EQ(ReadTestFile(RegistryFile()), "{}");
  // A directory in the place of the .copy file makes creating that file fail, even for a user whom
  // file permissions would not stop.
  std::filesystem::create_directory(RegistryFile() + ".copy");
  auto [registry, err] = runner.CreateApackRegistry({{"p", {{"p", "1", dir, "apack"}}}});
  EXPECT_EQ(err.Message().rfind(
                "CreateApackRegistry - File create error " + RegistryFile() + ".copy: ", 0),
            0u);
  EXPECT_EQ(ReadTestFile(RegistryFile()), "{}");
  // The failed write is reported, yet the runner holds the newly built registry in memory. For
  // this runner, memory and file differ from here on.
  EXPECT_EQ(IdsOf(runner.LoadApackRegistry().first.at("p")), Ids{"a"});

  auto busy = std::make_shared<testing::FakeUtil>();
  // Simulates a lock that cannot be taken. Loading then stops with an error that names the lock
  // file, although a readable registry is present.
  busy->fileMutexLock = [](const std::string& p) {
    return std::pair<util::UnlockFunc, Error>{nullptr, Error::New("busy " + p)};
  };
  Apack locked;
  locked.util = busy;
  std::string lock = KeltDir() + "/apack_registry.lock";
  EXPECT_EQ(locked.LoadApackRegistry().second.Message(),
            "error creating file mutex for " + lock + ": busy " + lock);
}

TEST_F(ApackRegistryTest, FindsHooksOfInstalledArchivePackages) {
  std::string dir = MakeTempDir("hooks");
  // The hook is an empty object: being present in the function map is enough to be found, with no
  // command needed.
  WriteTestFile(dir + "/apack.json", R"({"id":"h","function":{"postinstall":{}}})");
  Apack builder;
  ASSERT_FALSE(builder.CreateApackRegistry({{"pkg", {{"pkg", "1.0", dir, "apack"}}}}).second);

  int locks = 0;
  auto counting = std::make_shared<testing::FakeUtil>();
  // Counts the calls and then takes the real lock. The qualified call goes straight to the base
  // class, so it does not come back into this lambda. Capturing by reference also keeps the fake
  // from owning itself through its own shared_ptr.
  counting->fileMutexLock = [&](const std::string& p) {
    ++locks;
    return counting->Util::FileMutexLock(p);
  };
  Apack runner;
  runner.util = counting;
  LocalPackage pkg;
  pkg.Id = "pkg";
  pkg.Version = "1.0";
  pkg.InstallerType = "conan";
  // Has to come before the archive lookup, because once the registry is loaded the lock count
  // would no longer show whether this call reads it.
  EXPECT_FALSE(runner.FindApackWithFunction(pkg, "postinstall").second);
  EXPECT_EQ(locks, 0);  // other installers have no hooks: the registry is not read
  pkg.InstallerType = "archive";
  auto [apack, found] = runner.FindApackWithFunction(pkg, "postinstall");
  EXPECT_TRUE(found);
  EXPECT_EQ(apack.Id, "h");
  EXPECT_FALSE(runner.FindApackWithFunction(pkg, "preuninstall").second);
  // The registry holds version 1.0, and the hook of another version of the same package must not
  // be used.
  pkg.Version = "2.0";
  EXPECT_FALSE(runner.FindApackWithFunction(pkg, "postinstall").second);
}

}  // namespace
}  // namespace kelt::kelt_libs::apack
