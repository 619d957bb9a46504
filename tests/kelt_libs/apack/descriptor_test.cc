/*
 * Checks the steps that turn a JSON descriptor into a command: loading the file, checking its
 * feature requirements, matching platform keys, choosing an executable, and building its path,
 * working folder, arguments and environment. Most tests call one step directly and compare exact
 * values or error texts; the last one loads a descriptor and runs a function from it. Tests that
 * start after loading fill the struct through PlainDescriptor instead of going through loadApack.
 * Environment variables and the working folder belong to the whole process, so the tests that
 * change them put them back before they check results.
 */
#include "kelt_libs/apack/descriptor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "apack_test_support.h"
#include "base/path.h"
#include "support/test_env.h"

namespace kelt::kelt_libs::apack {
namespace {

using kelt::testing::MakeTempDir;
using kelt::testing::WriteTestFile;
using testing::ApackFixture;
using Texts = std::vector<std::string>;

TEST(ApackDescriptor, LoadSetsLoaderMembersAndReadsKeysLeniently) {
  std::string dir = MakeTempDir("pkg");
  std::string file = dir + "/apack.json";
  // "ID" fills Id although its case differs, and the unknown key is no error. The file's own
  // package_id loses to the argument "pkg", and the required level 15 is just met.
  WriteTestFile(file, R"({"ID":"tool","function":{"postinstall":{"cmd":"$(t) go"}},
      "executable":{"t:linux.x86_64":{"exe":"t","lib":["lib"]}},"requiredFeatureLevel":"apack.core:15",
      "ui":{"launchItem":{"id":"x"}},"unknown":1,"package_id":"overwritten"})");
  auto [apack, err] = loadApack(file, "pkg", "1.0.0");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(apack.Id, "tool");
  EXPECT_EQ(apack.ApackDirectory, dir);
  EXPECT_EQ(apack.ApackFileName, file);
  EXPECT_EQ(apack.PackageId, "pkg");
  EXPECT_EQ(apack.PackageVersion, "1.0.0");
  EXPECT_EQ(apack.Function.at("postinstall").Cmd, "$(t) go");
  EXPECT_EQ(json::Marshal(apack.Executable), R"({"t:linux.x86_64":{"exe":"t","lib":["lib"]}})");
  // Empty members are left out; options and contributions write every key.
  ApackStruct small;
  small.Options["o"] = {"o", "", "", ""};
  small.CliContribution["c"] = {"f", ""};
  EXPECT_EQ(json::Marshal(small),
            R"({"option":{"o":{"name":"o","description":"","type":"","default":""}},)"
            R"("cli_contribution":{"c":{"function":"f","description":""}}})");
}

TEST(ApackDescriptor, LoadFailures) {
  std::string dir = MakeTempDir("bad");
  // The file exists, yet it is refused like a missing one: the extension check is case-sensitive.
  WriteTestFile(dir + "/caps.JSON", "{}");
  // The only dot is in the folder name, which must not be mistaken for a file extension.
  WriteTestFile(dir + "/v1.0/apack", "{}");
  WriteTestFile(dir + "/broken.json", "{\"id\":");
  // This is valid JSON but not an object, and it has to end in a parsing error rather than an
  // empty descriptor.
  WriteTestFile(dir + "/null.json", "null");
  WriteTestFile(dir + "/typed.json", R"({"featureLevel":"high"})");
  // Both requirements fail, and the expected text reports both, joined by a space, rather than
  // stopping at the first.
  WriteTestFile(dir + "/two.json", R"({"requiredFeatureLevel":"apack.core:16;other:1"})");
  struct Case {
    std::string file;
    std::string want;
  } cases[] = {
      {dir + "/missing.json",
       "loadApack: " + dir + "/missing.json does not exist or does not have .json extension"},
      {dir + "/caps.JSON",
       "loadApack: " + dir + "/caps.JSON does not exist or does not have .json extension"},
      {dir + "/v1.0/apack",
       "loadApack: " + dir + "/v1.0/apack does not exist or does not have .json extension"},
      {dir + "/broken.json", "apack file " + dir + "/broken.json  parsing error: "},
      {dir + "/null.json", "apack file " + dir + "/null.json  parsing error: "},
      {dir + "/typed.json", "apack file " + dir +
                                "/typed.json  parsing error: json: cannot unmarshal string into "
                                "Go struct field ApackStruct.featureLevel of type int"},
      {dir + "/two.json", "Required feature level check failed for " + dir +
                              "/two.json: apack.core: has 15 requires 16 other: has 0 requires 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto [apack, err] = loadApack(c.file, "", "");
    ASSERT_TRUE(err);
    // Compares only the beginning, because after "parsing error: " the broken and null files get
    // further detail that the table leaves open.
    EXPECT_EQ(err.Message().substr(0, c.want.size()), c.want);
    EXPECT_TRUE(apack.ApackFileName.empty());
  }
}

// Requirements are separated by ";" and each is a feature and a level. Spaces around either part
// and a leading "+" are accepted. A feature that is not known counts as level 0, so "other:0" is
// met and "other:1" is not.
TEST(ApackDescriptor, FeatureRequirements) {
  // Follows the offending piece and a colon. In "apack.core:3;" the piece after the semicolon is
  // empty, so that failure starts with the colon itself, while a wholly empty requirement is met.
  const std::string invalid = "Invalid feature specification. Expecting: <feature>:<level>";
  struct Case {
    const char* req;
    bool met;
    Texts failures;
  } cases[] = {
      {"", true, {}},
      {" apack.core : 15 ", true, {}},
      {"other:0", true, {}},
      {"apack.core:+3", true, {}},
      {"apack.core:16", false, {"apack.core: has 15 requires 16"}},
      {"other:1", false, {"other: has 0 requires 1"}},
      {"apack.core", false, {"apack.core:" + invalid}},
      {"a:b:c", false, {"a:b:c:" + invalid}},
      {"apack.core:x", false, {"apack.core:x:" + invalid}},
      {"apack.core:3;", false, {":" + invalid}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.req);
    auto [met, failures] = satisfiesFeatureRequirement(c.req);
    EXPECT_EQ(met, c.met);
    EXPECT_EQ(failures, c.failures);
  }
}

TEST(ApackDescriptor, PlatformMatching) {
  struct Case {
    const char* platform;
    const char* os;
    const char* arch;
    bool want;
  } cases[] = {
      {"", "linux", "amd64", true},
      {"linux", "linux", "amd64", true},
      {"linux.x86_64", "linux", "amd64", true},
      {"linux.aarch64", "linux", "amd64", true},
      {"linux.x86", "linux", "amd64", true},
      {"linux.arm", "linux", "amd64", true},
      {"linux.arm32", "linux", "amd64", false},
      {"win32.x86_64", "linux", "amd64", false},
      {"macosx", "darwin", "arm64", true},
      {"linux", "darwin", "arm64", false},
      {"win32.x86_64", "windows", "386", true},
      {"anything", "plan9", "amd64", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platformMatches(c.platform, c.os, c.arch), c.want)
        << c.platform << " on " << c.os << "/" << c.arch;
  }
}

// A descriptor in a fresh folder with a plain executable file under tools/.
ApackStruct PlainDescriptor(const std::string& dir) {
  // Empty content is enough, since the tests that use this helper look the file up but do not run
  // it.
  WriteTestFile(dir + "/tools/run.sh", "");
  ApackStruct a;
  a.ApackDirectory = dir;
  // No bin folder is created, so the lookup has to pass over a missing folder before it reaches
  // tools.
  a.Paths = {"bin", "tools"};
  return a;
}

TEST(ApackDescriptor, FindsExecutableByNameAndPlatform) {
  std::string dir = MakeTempDir("find");
  for (const char* key : {"tool", "tool:linux", "tool:linux.x86_64"}) {
    ApackStruct a = PlainDescriptor(dir);
    a.Executable[key] = {"run.sh", false, "", {}, {}};
    // This key only begins with the wanted name, and its file does not exist, so it must not
    // disturb the search.
    a.Executable["toolbox:linux"] = {"missing", false, "", {}, {}};
    auto [data, err] = findAndPrepareExecutable("tool", {}, {}, a);
    EXPECT_FALSE(err) << key;
    EXPECT_EQ(data.Path, dir + "/tools/run.sh") << key;
  }
  // Another system, another architecture and a longer name are no candidates at all. The file
  // behind each key does exist, so a match made by mistake would succeed and be noticed.
  for (const char* key : {"tool:win32.x86_64", "tool:linux.x86_32", "toolbox:linux"}) {
    ApackStruct a = PlainDescriptor(dir);
    a.Executable[key] = {"run.sh", false, "", {}, {}};
    auto [data, err] = findAndPrepareExecutable("tool", {}, {}, a);
    EXPECT_EQ(err.Message(), "executable for tool not found") << key;
  }
  ApackStruct a = PlainDescriptor(dir);
  // Here the key matches but its file is absent, which gives a different error from having no
  // matching key.
  a.Executable["tool:linux"] = {"absent", false, "", {}, {}};
  EXPECT_EQ(findAndPrepareExecutable("tool", {}, {}, a).second.Message(),
            "found executables, but none was able to be prepared");
}

TEST(ApackDescriptor, PrepareExeTakesOnlyKeysWithPlatform) {
  std::string dir = MakeTempDir("exe");
  ApackStruct a = PlainDescriptor(dir);
  // findAndPrepareExecutable accepts a key without a platform, but prepareExe passes over it, both
  // when asked for any executable and when asked by name.
  a.Executable["tool"] = {"run.sh", false, "", {}, {}};
  EXPECT_EQ(prepareExe("", a).second.Message(), "executable for  not found");
  EXPECT_EQ(prepareExe("tool", a).second.Message(), "executable for tool not found");
  a.Executable["other:linux.x86_64"] = {"run.sh", false, "", {}, {}};
  // An empty name takes an entry whatever it is called, provided its key carries a matching
  // platform.
  auto [data, err] = prepareExe("", a);
  ASSERT_FALSE(err);
  EXPECT_EQ(data.Path, dir + "/tools/run.sh");
}

// For an engine, Path is the bare engine name and Cwd the descriptor's folder; app.jar and the
// scripts are never created, so their absence is no error. A plain executable is resolved to a
// full path and runs in its own folder. Java gets -jar even without a file, so the caller's "a"
// takes the jar's place, whereas go gets "run" only with one. Fixed arguments precede the
// caller's.
TEST(ApackDescriptor, PreparesEnginesAndPlainExecutables) {
  std::string dir = MakeTempDir("prep");
  ApackStruct a = PlainDescriptor(dir);
  struct Case {
    ApackExecutable ex;
    std::string path, cwd;
    Texts args;
  } cases[] = {
      {{"", false, "java", {}, {}}, "java", dir, {"-jar", "a", "b"}},
      {{"app.jar", false, "java", {}, {}}, "java", dir, {"-jar", "app.jar", "a", "b"}},
      {{"main.go", false, "go", {}, {}}, "go", dir, {"run", "main.go", "a", "b"}},
      {{"", false, "go", {}, {}}, "go", dir, {"a", "b"}},
      {{"x.py", false, "python", {}, {}}, "python", dir, {"x.py", "a", "b"}},
      {{"x.js", false, "node", {}, {}}, "node", dir, {"x.js", "a", "b"}},
      {{"run.sh", false, "", {}, {"--fixed"}},
       dir + "/tools/run.sh",
       dir + "/tools",
       {"--fixed", "a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto [data, err] = prepareExecutable(c.ex, {"a", "b"}, {"EXTRA=1"}, a);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(data.Path, c.path);
    EXPECT_EQ(data.Cwd, c.cwd);
    EXPECT_EQ(data.Args, c.args);
    // The caller's entries come after the inherited ones; the library folder test below relies on
    // the last entry winning.
    EXPECT_EQ(data.Env.back(), "EXTRA=1");
  }
  for (const char* exe : {"", "x"}) {
    EXPECT_EQ(prepareExecutable({exe, false, "ruby", {}, {}}, {}, {}, a).second.Message(),
              "Engine ruby not supported without specifying an executable file");
  }
  EXPECT_EQ(prepareExecutable({"nowhere", false, "", {}, {}}, {}, {}, a).second.Message(),
            "Could not find executable file: nowhere");
}

TEST(ApackDescriptor, LibraryFoldersReachTheChildEnvironment) {
  std::string dir = MakeTempDir("lib");
  ApackStruct a = PlainDescriptor(dir);
  // Library folders are relative to the executable's folder, not the descriptor's: from tools,
  // "lib" becomes tools/lib and "../l2" becomes l2 beside tools. Neither has to exist.
  ApackExecutable ex{"run.sh", false, "", {"lib", "../l2"}, {}};
  auto lib_path = [](const Texts& env) {
    std::string found;
    int count = 0;
    for (const auto& e : env) {
      if (e.rfind("LD_LIBRARY_PATH=", 0) == 0) found = e, ++count;
    }
    // Anything but exactly one entry yields a count instead, so a duplicate fails the comparison
    // and shows how many there were.
    return count == 1 ? found : "count " + std::to_string(count);
  };
  const char* saved = std::getenv("LD_LIBRARY_PATH");
  // Copies the text, because setenv may invalidate the pointer that getenv returned.
  std::string keep = saved ? saved : "";
  ::setenv("LD_LIBRARY_PATH", "/usr/lib", 1);
  auto [with, err1] = prepareExecutable(ex, {}, {}, a);
  ::unsetenv("LD_LIBRARY_PATH");
  auto [without, err2] = prepareExecutable(ex, {}, {}, a);
  if (saved) ::setenv("LD_LIBRARY_PATH", keep.c_str(), 1);
  ASSERT_FALSE(err1);
  ASSERT_FALSE(err2);
  EXPECT_EQ(lib_path(with.Env), "LD_LIBRARY_PATH=/usr/lib:" + dir + "/tools/lib:" + dir + "/l2");
  // With nothing inherited there must be no leading colon, since the dynamic loader reads an empty
  // element as the current folder.
  EXPECT_EQ(lib_path(without.Env), "LD_LIBRARY_PATH=" + dir + "/tools/lib:" + dir + "/l2");

  // A caller's own entry, which the child receives over the inherited one, gets them too.
  ::setenv("LD_LIBRARY_PATH", "/usr/lib", 1);
  auto [caller, err3] = prepareExecutable(ex, {}, {"LD_LIBRARY_PATH=/opt/x"}, a);
  if (saved) {
    ::setenv("LD_LIBRARY_PATH", keep.c_str(), 1);
  } else {
    ::unsetenv("LD_LIBRARY_PATH");
  }
  ASSERT_FALSE(err3);
  // Keeps the last entry instead of calling lib_path, which would reject a list holding both the
  // inherited entry and the caller's.
  std::string last;
  for (const auto& e : caller.Env)
    if (e.rfind("LD_LIBRARY_PATH=", 0) == 0) last = e;
  EXPECT_EQ(last, "LD_LIBRARY_PATH=/opt/x:" + dir + "/tools/lib:" + dir + "/l2");
}

// A descriptor loaded by a relative name runs its own file, not a program of that name on
// the search path.
TEST_F(ApackFixture, RelativeDescriptorRunsItsOwnFile) {
  std::string dir = MakeTempDir("reldesc");
  // The j delimiter is needed because $(tool) followed by a quote would end a plain raw string.
  WriteTestFile(dir + "/apack.json", R"j({"path":["."],"executable":{"tool":{"exe":"tool"}},)j"
                                     R"j("function":{"f":{"cmd":"$(tool)"}}})j");
  WriteTestFile(dir + "/tool", "#!/bin/sh\necho own\n");
  // A decoy of the same name, put first on PATH below, so a search there would print "elsewhere".
  WriteTestFile(dir + "/elsewhere/tool", "#!/bin/sh\necho elsewhere\n");
  ::chmod((dir + "/tool").c_str(), 0755);
  ::chmod((dir + "/elsewhere/tool").c_str(), 0755);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  const char* p = std::getenv("PATH");
  const std::string saved_path = p ? p : "";
  ::setenv("PATH", (dir + "/elsewhere:" + saved_path).c_str(), 1);
  // Makes the bare name "apack.json" resolve. The run must also happen before PATH and the folder
  // are restored, or it would prove nothing.
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  auto [apack, err] = loadApack("apack.json", "", "");
  Apack runner;
  auto [res, run_err] = runner.RunApackFunc(apack, "f", nullptr);
  ::setenv("PATH", saved_path.c_str(), 1);
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_FALSE(run_err) << run_err.Message();
  EXPECT_EQ(res.Stdout, "own\n");
}

}  // namespace
}  // namespace kelt::kelt_libs::apack
