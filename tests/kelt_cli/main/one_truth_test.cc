// One install, one truth, through the built program: the tool's record and the archive cache's
// record name the same copies after versions share a folder, and after packages nest inside
// one another; a removal never deletes another version's copy.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "kelt_runner.h"
#include "support/package_site.h"
#include "support/test_env.h"

namespace kelt::testing {
namespace {

namespace fsys = std::filesystem;

class KeltOneTruth : public ::testing::Test {
 protected:
  void SetUp() override { site_.Configure(TestHome()); }

  const KeltOptions ci_{
      .cwd = "", .env = {{"KELT_CI", "true"}}, .stdin_text = "", .keep_stdin_open = false};
  KeltResult Run(const std::vector<std::string>& args) { return RunKelt(args, ci_); }

  static std::string Cache() { return TestHome() + "/.varnel/kelt/installs/archive"; }

  // "<id> <version> <path>" for each record of `id` in a record file (`db`: the tool's,
  // else the archive cache's), sorted.
  static std::vector<std::string> Records(const std::string& id, bool db) {
    std::vector<std::string> out;
    const std::string file = db ? TestHome() + "/.varnel/kelt/local.json" : Cache() + "/local.json";
    if (!fsys::exists(file)) return out;
    json::Value doc = json::Value::parse(ReadTestFile(file));
    const json::Value& list = db ? doc : doc["packages"];
    for (const auto& p : list) {
      if (p["id"] != id) continue;
      out.push_back(p["version"].get<std::string>() + " " +
                    p[db ? "path" : "installPath"].get<std::string>());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Both records of `id` agree and are `want`.
  static void ExpectRecords(const std::string& id, const std::vector<std::string>& want) {
    EXPECT_EQ(Records(id, false), want) << "the archive cache's record of " << id;
    EXPECT_EQ(Records(id, true), want) << "the tool's record of " << id;
  }

  // A version of `id` whose archive entry carries `extra` members (each followed by a comma).
  std::string Version(const std::string& id, const std::string& version,
                      const std::vector<ZipEntry>& files, const std::string& extra) {
    std::string archive = site_.Archive(id + "-" + version + ".zip", files);
    archive.insert(1, extra);
    return ArchiveEntry(id, version, archive);
  }

  PackageSite site_;
};

// Two versions side by side at one shared folder: the second takes the folder from the first
// in both records, and removing the first (now only a name) keeps the second's files.
TEST_F(KeltOneTruth, VersionsSharingAFolderAreOneCopyInBothRecords) {
  std::vector<ZipEntry> one = {{"shared/v.txt", "1.0.0"}}, two = {{"shared/v.txt", "2.0.0"}};
  for (int i = 0; i < 50; ++i) two.push_back({"shared/f" + std::to_string(i), "x"});
  site_.Publish({Version("sh", "1.0.0", one, R"("dir":"shared",)"),
                 Version("sh", "2.0.0", two, R"("dir":"shared",)")});
  const std::string folder = Cache() + "/shared";
  for (const char* ref : {"sh/1.0.0", "sh/2.0.0"}) {
    KeltResult r = Run({"install", ref});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  ExpectRecords("sh", {"2.0.0 " + folder});

  KeltResult r = Run({"uninstall", "--force", "sh/1.0.0"});
  EXPECT_EQ(r.out.find("Uninstalled sh/1.0.0"), std::string::npos) << r.out;
  EXPECT_EQ(ReadTestFile(folder + "/v.txt"), "2.0.0");
  EXPECT_TRUE(fsys::exists(folder + "/f49"));
  ExpectRecords("sh", {"2.0.0 " + folder});

  // A record of 1.0.0 at the folder, as an earlier kelt left it: only that record goes.
  const std::string db = TestHome() + "/.varnel/kelt/local.json";
  json::Value doc = json::Value::parse(ReadTestFile(db));
  json::Value stale;
  for (const auto& p : doc)
    if (p["id"] == "sh") stale = p;
  ASSERT_FALSE(stale.is_null());
  stale["version"] = "1.0.0";
  doc.push_back(stale);
  WriteTestFile(db, doc.dump());
  r = Run({"uninstall", "--force", "sh/1.0.0"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Uninstalled sh/1.0.0"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(ReadTestFile(folder + "/v.txt"), "2.0.0");
  EXPECT_TRUE(fsys::exists(folder + "/f49"));
  ExpectRecords("sh", {"2.0.0 " + folder});

  r = Run({"uninstall", "--force", "sh/2.0.0"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(fsys::exists(folder));
  ExpectRecords("sh", {});
}

}  // namespace
}  // namespace kelt::testing

namespace kelt::testing {
namespace {

// A plug-in unpacked inside another package's folder: removing the outer package keeps the
// plug-in's folder, drops the outer package from both records and says so; the outer package
// installs again around the plug-in.
TEST_F(KeltOneTruth, AnUninstallAroundAKeptFolderLeavesNoRecordBehind) {
  site_.Publish(
      {Version("ov", "1.0.0", {{"ov/bin/ov.sh", "#!/bin/sh\n", 0755}, {"ov/v", "1"}},
               R"("forceClean":true,)"),
       Version("inner", "1.0.0", {{"ov/plug/inner/v", "inner"}}, R"("dir":"ov/plug/inner",)")});
  for (const char* id : {"ov", "inner"}) {
    KeltResult r = Run({"install", id});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  const std::string ov = Cache() + "/ov", inner = ov + "/plug/inner";
  ExpectRecords("inner", {"1.0.0 " + inner});

  KeltResult r = Run({"uninstall", "--force", "ov"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Uninstalled ov/1.0.0"), std::string::npos) << r.out;
  EXPECT_FALSE(fsys::exists(ov + "/v"));
  EXPECT_EQ(ReadTestFile(inner + "/v"), "inner");
  ExpectRecords("ov", {});
  ExpectRecords("inner", {"1.0.0 " + inner});
  EXPECT_NE(Run({"locate", "ov"}).status, 0);
  EXPECT_EQ(Run({"locate", "inner"}).status, 0);

  r = Run({"install", "ov"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(ReadTestFile(ov + "/v"), "1");
  EXPECT_EQ(ReadTestFile(inner + "/v"), "inner");
  ExpectRecords("ov", {"1.0.0 " + ov});
  ExpectRecords("inner", {"1.0.0 " + inner});
}


// An update of the outer package around a plug-in is whole: the new copy takes the plug-in's
// folder and nothing of the old version stays under the new record.
TEST_F(KeltOneTruth, AnUpdateAroundAKeptFolderKeepsNothingOfTheOldVersion) {
  std::vector<ZipEntry> one = {{"ov/v", "1"}}, three = {{"ov/v", "3"}, {"ov/plug/readme", "3"}};
  for (int i = 0; i < 30; ++i) one.push_back({"ov/old/f" + std::to_string(i), "x"});
  const std::string inner = Version("inner", "1.0.0", {{"ov/plug/inner/v", "inner"}},
                                    R"("dir":"ov/plug/inner",)");
  site_.Publish({Version("ov", "1.0.0", one, R"("forceClean":true,)"), inner});
  for (const char* id : {"ov", "inner"}) {
    KeltResult r = Run({"install", id});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  site_.Publish({Version("ov", "1.0.0", one, R"("forceClean":true,)"),
                 Version("ov", "3.0.0", three, R"("forceClean":true,)"), inner});
  KeltResult r = Run({"update", "ov"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string ov = Cache() + "/ov";
  EXPECT_EQ(ReadTestFile(ov + "/v"), "3");
  EXPECT_EQ(ReadTestFile(ov + "/plug/readme"), "3");
  EXPECT_FALSE(fsys::exists(ov + "/old")) << "the old version's files stayed";
  EXPECT_EQ(ReadTestFile(ov + "/plug/inner/v"), "inner");
  ExpectRecords("ov", {"3.0.0 " + ov});
  ExpectRecords("inner", {"1.0.0 " + ov + "/plug/inner"});
  std::vector<std::string> left;
  for (const auto& e : fsys::directory_iterator(Cache()))
    if (e.path().filename().string().rfind(".kelt-", 0) == 0 ||
        e.path().filename().string().rfind("local.json.intent", 0) == 0)
      left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{});
}

}  // namespace
}  // namespace kelt::testing
