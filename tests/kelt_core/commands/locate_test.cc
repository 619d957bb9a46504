#include "kelt_core/commands/internal/locate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "kelt_libs/util/system.h"

namespace kelt::kelt_core::commands {
namespace {

using kelt::testing::MakeTempDir;
using kelt::testing::WriteTestFile;
using metadata::LocalPackage;
using metadata::ToolsPackagesMap;

// The system adapter with a working folder of the test's choosing.
class CwdSystem : public kelt_libs::util::System {
 public:
  // Read at each call, so a test can change it after the core has been built.
  std::string cwd;
  std::pair<std::string, Error> OSCwd() override { return {cwd, Error()}; }
};

// Packages a (two versions), b (with a sub-package) and v5 are in the database, a, b and reg in
// the registry. The differences between the two are what several tests rest on.
class LocateTest : public testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    root_ = MakeTempDir("pkgs");
    a1_ = Pkg("a", "1.0.0", "tools");
    a2_ = Pkg("a", "2.0.0", "tools");
    b_ = Pkg("b", "1.0.0", "sdk");
    // The sub-package's folder lies outside b's own path, root/b/1.0.0, so a match on it cannot be
    // taken for a match on b itself.
    b_.Subpackages = {{"bs", "1.0.0", root_ + "/b/sub"}};
    v5_ = Pkg("v5", "1.0.0", "v5-tool");
    ASSERT_FALSE(core_->util->SaveLocals({a1_, a2_, b_, v5_}));
    // The registry knows one package that the database does not.
    original_sync_ = syncToolsFunc;
    registry_ = {{"a", {{"a", "1.0.0", a1_.Path, "tools"}, {"a", "2.0.0", a2_.Path, "tools"}}},
                 {"b", {{"b", "1.0.0", b_.Path, "sdk"}}},
                 {"reg", {{"reg", "3.0.0", root_ + "/reg", "tools"}}}};
    // syncToolsFunc is shared by the whole program and this lambda holds the fixture's pointer, so
    // TearDown must restore it before the fixture goes away. Each call returns a copy of registry_
    // and ignores the packages passed in.
    syncToolsFunc = [this](Core&, const std::vector<LocalPackage>&,
                           const std::vector<LocalPackage>&) {
      return std::make_pair(std::make_shared<const ToolsPackagesMap>(registry_), Error());
    };
    sys_ = std::make_shared<CwdSystem>();
    sys_->cwd = MakeTempDir("cwd");
    // The core is built anew with the test's system adapter. The fixture keeps its own pointer to
    // it, so tests can put files into sys_->cwd.
    Remake([this](CoreParts& p) { p.system = sys_; });
  }
  void TearDown() override {
    syncToolsFunc = original_sync_;
    CoreTest::TearDown();
  }
  // Writes a file so that the package's folder really exists; a record whose folder is gone is
  // dropped from the database, as the last test shows.
  LocalPackage Pkg(const std::string& id, const std::string& v, const std::string& type) {
    LocalPackage p;
    p.Id = id;
    p.Version = v;
    p.InstallerType = "archive";
    p.PackageType = type;
    p.Path = root_ + "/" + id + "/" + v;
    WriteTestFile(p.Path + "/f", "x");
    return p;
  }
  // "id/version" of each located record (JSON form).
  std::vector<std::string> Located(Args args) {
    // args is a copy, so forcing the JSON form does not touch the caller's map.
    args["json"] = true;
    auto [out, err] = core_->Locate(args);
    EXPECT_FALSE(err) << err.Message();
    std::vector<LocalPackage> pkgs;
    EXPECT_FALSE(json::Unmarshal(out, pkgs));
    std::vector<std::string> ids;
    for (const auto& p : pkgs) ids.push_back(p.IdVersion());
    return ids;
  }
  // Empty when the call succeeds.
  std::string Err(const Args& args) { return core_->Locate(args).second.Message(); }

  std::string root_;
  LocalPackage a1_, a2_, b_, v5_;
  ToolsPackagesMap registry_;
  std::shared_ptr<CwdSystem> sys_;
  decltype(syncToolsFunc) original_sync_;
};

TEST_F(LocateTest, OutputForms) {
  auto [js, err] = core_->Locate(
      {{"ids", ArgValue::StringList{"a/1.0.0"}}, {"json", true}, {"machineReadable", true}});
  // With both options the JSON is a bare list of paths, not of records.
  EXPECT_EQ(js, "[\n \"" + a1_.Path + "\"\n]");

  auto [text, terr] =
      core_->Locate({{"ids", ArgValue::StringList{"a"}}, {"machineReadable", true}});
  // Without JSON the paths are printed and the returned text stays empty.
  EXPECT_EQ(text, "");
  EXPECT_EQ(Printed(), a1_.Path + "\n" + a2_.Path + "\n");

  auto [none, nerr] = core_->Locate({{"ids", ArgValue::StringList{"b"}}});
  // Printed() keeps the output of the earlier call, so the expected text repeats its two lines.
  EXPECT_EQ(Printed(), a1_.Path + "\n" + a2_.Path + "\nLocated IDs:\n" + b_.String(0) + "\n");

  // Records of the database in full; a registry-only package as its registry view.
  auto [full, ferr] = core_->Locate({{"ids", ArgValue::StringList{"b", "reg"}}, {"json", true}});
  std::vector<LocalPackage> got;
  ASSERT_FALSE(json::Unmarshal(full, got));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], b_);
  LocalPackage view;
  // The registry knows only these four fields; the installer type stays empty.
  view.Id = "reg", view.Version = "3.0.0", view.PackageType = "tools", view.Path = root_ + "/reg";
  EXPECT_EQ(got[1], view);

  auto [unc, uerr] =
      core_->Locate({{"ids", ArgValue::StringList{"b"}}, {"json", true}, {"uncOutput", true}});
  EXPECT_NE(unc.find("\"path\": \"\\\\\\\\?\\\\" + b_.Path + "\""), std::string::npos) << unc;
  EXPECT_NE(unc.find("\"path\": \"\\\\\\\\?\\\\" + root_ + "/b/sub\""), std::string::npos) << unc;

  // Each id is answered in turn and repeats are kept: a gives both versions, then a/1.0.0 gives
  // the first again.
  EXPECT_EQ(Located({{"ids", ArgValue::StringList{"a", "a/1.0.0"}}}),
            (std::vector<std::string>{"a/1.0.0", "a/2.0.0", "a/1.0.0"}));
  EXPECT_EQ(Located({{"ids", ArgValue::StringList{"a"}}, {"limitLatestVersion", true}}),
            std::vector<std::string>{"a/2.0.0"});
  // Without ids everything is listed, reg from the registry included, but v5 is left out by the
  // skipV5Tool setting.
  EXPECT_EQ(Located({}), (std::vector<std::string>{"a/1.0.0", "a/2.0.0", "b/1.0.0", "reg/3.0.0"}));
}

TEST_F(LocateTest, Errors) {
  // The case with b before a/~1.0 shows that one unsupported reference fails the whole call, even
  // after an id that can be found.
  struct Case {
    Args args;
    std::string want;
  } cases[] = {
      {{{"machineReadable", true}},
       "this command usage is designed for one package id at a time. Got []"},
      {{{"machineReadable", true}, {"ids", ArgValue::StringList{"a", "b"}}},
       "this command usage is designed for one package id at a time. Got [a b]"},
      {{{"ids", ArgValue::StringList{"b", "a/~1.0"}}},
       "\"a/~1.0\" locate command does not support ~"},
      {{{"ids", ArgValue::StringList{"zzz"}}}, "no results found"},
      {{{"ids", ArgValue::StringList{"v5"}}}, "no results found"},  // skipV5Tool
      {{{"json", "yes"}}, "json parameter of wrong type: yes (expected bool)"},
      {{{"vnconfFile", root_ + "/none.vnconf"}},
       "issues reading .vnconf file " + root_ +
           "/none.vnconf. Either fix issues or re-run with `--ignore-vnconf`: .vnconf file " +
           root_ + "/none.vnconf does not exist"},
  };
  for (const Case& c : cases) EXPECT_EQ(Err(c.args), c.want);
  // With the setting off, the same id that gave "no results found" above is located.
  ASSERT_FALSE(core_->util->UpdateSettings({{"skipV5Tool", "false"}}));
  EXPECT_EQ(Located({{"ids", ArgValue::StringList{"v5"}}}), std::vector<std::string>{"v5/1.0.0"});
}

TEST_F(LocateTest, ProjectContext) {
  std::string proj = MakeTempDir("proj");
  std::string ctx = proj + "/ctx.vnconf";
  // The trailing slash must not keep the path from matching a's folder, and the included name is
  // resolved against the folder of ctx.vnconf, not the working folder.
  WriteTestFile(ctx, "include = [\"more.vnconf\"]\n[core]\ntool-path = [\"" + a1_.Path + "/\"]\n");
  WriteTestFile(proj + "/more.vnconf", "[mivra]\nsdk-package-path = [\"" + root_ + "/b/sub\"]\n");

  // The package named by the context, and one kept through its sub-package's folder.
  EXPECT_EQ(Located({{"vnconfFile", ctx}}), (std::vector<std::string>{"a/1.0.0", "b/1.0.0"}));
  // Nothing of the context fits: the ids' packages all the same.
  EXPECT_EQ(Located({{"vnconfFile", ctx}, {"ids", ArgValue::StringList{"reg"}}}),
            std::vector<std::string>{"reg/3.0.0"});
  // In the text form the returned text names the file in use, while the located packages are
  // printed.
  auto [pre, perr] = core_->Locate({{"vnconfFile", ctx}, {"ids", ArgValue::StringList{"a"}}});
  EXPECT_EQ(pre, "Using .vnconf file: " + ctx + "\n");

  // The working folder's one .vnconf file; no preamble for it.
  WriteTestFile(sys_->cwd + "/here.vnconf", "x = [\"" + a2_.Path + "\"]\n");
  // The key x has no meaning of its own: a string anywhere in the file can name a package.
  EXPECT_EQ(Located({{"useVnconf", true}}), std::vector<std::string>{"a/2.0.0"});
  EXPECT_EQ(core_->Locate({{"useVnconf", true}, {"ids", ArgValue::StringList{"a"}}}).first, "");
  // Without the option the folder is not searched.
  EXPECT_EQ(Located({{"ids", ArgValue::StringList{"a"}}}).size(), 2u);

  // A second file, even an empty one, makes the choice ambiguous, and the search fails instead of
  // picking one.
  WriteTestFile(sys_->cwd + "/.vnconf", "");
  EXPECT_EQ(Err({{"useVnconf", true}}),
            "issues searching current directory for .vnconf. Re-run with `--ignore-vnconf`: "
            "multiple .vnconf files found: [.vnconf here.vnconf]");
  // A named file is used as it is, the folder not searched.
  EXPECT_EQ(Located({{"useVnconf", true}, {"vnconfFile", ctx}}).size(), 2u);

  // A context without any string keeps nothing.
  std::string empty = proj + "/empty.vnconf";
  WriteTestFile(empty, "n = 1\n");
  EXPECT_EQ(Err({{"vnconfFile", empty}}), "no results found");

  WriteTestFile(empty, "include = \"x\"\n");
  EXPECT_EQ(Err({{"vnconfFile", empty}}),
            "issues resolving inclusions in .vnconf file " + empty + ": .vnconf at " + proj +
                " has include entry that isn't even an array (got x of type string)");
}

TEST_F(LocateTest, LocateApacks) {
  auto desc = [](const std::string& id, const std::string& v) {
    ApackStruct a;
    a.Id = id + "-apack";
    a.PackageId = id;
    a.PackageVersion = v;
    return a;
  };
  // b has a single descriptor of a version that is not installed, and neither descriptor of reg
  // fits its version 3.0.0.
  ApackRegistry reg{{"a", {desc("a", "1.0.0"), desc("a", "2.0.0")}},
                    {"b", {desc("b", "9.9.9")}},
                    {"reg", {desc("reg", "1.0.0"), desc("reg", "2.0.0")}}};
  auto versions = [](const std::vector<ApackStruct>& l) {
    std::vector<std::string> out;
    for (const auto& a : l) out.push_back(a.PackageId + "/" + a.PackageVersion);
    return out;
  };
  auto [latest, file, err] = core_->LocateApacks(reg, {{"id", "a"}});
  ASSERT_FALSE(err) << err.Message();
  // Both versions of a have a fitting descriptor; without locateAll only the newest is returned.
  EXPECT_EQ(versions(latest), std::vector<std::string>{"a/2.0.0"});
  EXPECT_EQ(file, "");
  // A single descriptor is taken whatever its version; none of several fitting: nothing.
  auto [all, f2, e2] = core_->LocateApacks(reg, {{"locateAll", true}});
  EXPECT_EQ(versions(all), (std::vector<std::string>{"a/1.0.0", "a/2.0.0", "b/9.9.9"}));

  std::string ctx = MakeTempDir("proj") + "/p.vnconf";
  WriteTestFile(ctx, "p = \"" + a1_.Path + "\"\n");
  // A file named by vnconfFile counts even with skipVnconf set, and its path comes back as the
  // second value.
  auto [ctxd, f3, e3] =
      core_->LocateApacks(reg, {{"vnconfFile", ctx}, {"skipVnconf", true}, {"locateAll", true}});
  EXPECT_EQ(versions(ctxd), std::vector<std::string>{"a/1.0.0"});
  EXPECT_EQ(f3, ctx);
  auto [x, f4, e4] = core_->LocateApacks(reg, {{"id", "a/~1"}});
  EXPECT_EQ(e4.Message(), "error locating packages: \"a/~1\" locate command does not support ~");
}

TEST_F(LocateTest, RegistryRefreshedFromTheDatabase) {
  // From here on the real function runs and registry_ is out of use, so reg is no longer found.
  syncToolsFunc = original_sync_;
  // The registry also holds a folder that is gone and that the database never had.
  WriteTestFile(VarnelDir() + "/tools.json",
                R"({"gone":[{"version":"1.0.0","path":")" + root_ + R"(/gone","type":"tools"}]})");
  EXPECT_EQ(Located({{"ids", ArgValue::StringList{"a/2.0.0"}}}),
            std::vector<std::string>{"a/2.0.0"});
  EXPECT_EQ(Located({}), (std::vector<std::string>{"a/1.0.0", "a/2.0.0", "b/1.0.0"}));
  // A folder that vanishes leaves the database and the registry alike.
  std::filesystem::remove_all(a1_.Path);
  // The folder was removed between two calls, so the check for missing folders has to happen on
  // each call and not once at the start.
  EXPECT_EQ(Located({}), (std::vector<std::string>{"a/2.0.0", "b/1.0.0"}));
  // The file itself is read, since the output alone would not show whether the dropped entries
  // were also removed from the stored registry.
  const std::string tools = kelt::testing::ReadTestFile(VarnelDir() + "/tools.json");
  EXPECT_EQ(tools.find("gone"), std::string::npos) << tools;
  EXPECT_EQ(tools.find("a/1.0.0"), std::string::npos) << tools;
}

}  // namespace
}  // namespace kelt::kelt_core::commands
