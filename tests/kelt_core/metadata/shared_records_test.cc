/*
 * Fixes the JSON form of the shared records and the text that lists running packages. Writing is
 * checked against whole strings, which pins key names, key order and the treatment of empty fields
 * at once. Reading is checked for leniency about keys, strictness about value types, and for
 * keeping absent values apart from empty ones.
 */
#include "kelt_core/metadata/shared_records.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json.h"

namespace kelt::kelt_core::metadata {
namespace {

// Which keys each record writes when empty, and when filled.
TEST(SharedRecordsJson, KeysWrittenForEmptyAndFilledRecords) {
  SDKPackage sdk_pkg;
  sdk_pkg.Id = "zesdk";
  sdk_pkg.Version = "1.0";
  sdk_pkg.Installations = {"/opt/a"};
  SDKPackage dep;
  dep.Id = "dep";
  dep.Version = "2";
  sdk_pkg.Dependencies = {dep};
  // The keys are given out of order on purpose: the output must have "a" before "z", and "<2>"
  // must come out escaped.
  sdk_pkg.KeltPropertyMap = {{"z", "1"}, {"a", "<2>"}};
  sdk_pkg.UserAdded = true;
  // This field, the contact URL and the restricted action are filled only to prove that none of
  // them reaches the JSON.
  sdk_pkg.RestrictedType = "hidden-restricted";
  sdk_pkg.ContactUrl = "https://contact";
  sdk_pkg.RestrictedAction = "request";

  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  DistroSite site;
  site.Id = "s";
  site.URL = "site.json";
  // This record keeps its keys even when empty, and its unset lists and map are written as null,
  // not as [] or {}.
  const std::string empty_sdk_pkg =
      R"({"id":"","version":"","label":"","description":"","icon":"","packageType":"",)"
      R"("keltPropertyMap":null,"installerType":"","installations":null,"dependencies":null,)"
      R"("path":"","subPackage":false,"hidden":false,"userAdded":false})";
  // Whether an empty field is written differs by record: ToolsPackage shrinks to {}, while
  // ProcessInfo keeps both keys. The filled records are built by position, so reordering the
  // fields of a struct would change what these rows mean.
  const Case cases[] = {
      {"empty ToolsPackage", json::Marshal(ToolsPackage{}), "{}"},
      {"ToolsPackage", json::Marshal(ToolsPackage{"kelt-cli", "1.0", "/opt/k", "tool"}),
       R"({"id":"kelt-cli","version":"1.0","path":"/opt/k","type":"tool"})"},
      {"empty ZeSDK", json::Marshal(ZeSDK{}),
       R"({"id":"","label":"","description":"","extensions":null})"},
      {"empty SDKPackage", json::Marshal(SDKPackage{}), empty_sdk_pkg},
      {"SDKPackage without its restriction fields", json::Marshal(sdk_pkg),
       R"({"id":"zesdk","version":"1.0","label":"","description":"","icon":"","packageType":"",)"
       R"("keltPropertyMap":{"a":"\u003c2\u003e","z":"1"},"installerType":"",)"
       R"("installations":["/opt/a"],"dependencies":[{"id":"dep","version":"2","label":"",)"
       R"("description":"","icon":"","packageType":"","keltPropertyMap":null,"installerType":"",)"
       R"("installations":null,"dependencies":null,"path":"","subPackage":false,"hidden":false,)"
       R"("userAdded":false}],"path":"","subPackage":false,"hidden":false,"userAdded":true})"},
      {"empty ProcessInfo", json::Marshal(ProcessInfo{}), R"({"pid":0,"name":""})"},
      {"empty UpdatePkg", json::Marshal(UpdatePkg{}), "{}"},
      {"empty ManifestRemote", json::Marshal(ManifestRemote{}), R"({"name":"","url":""})"},
      {"empty PkgTypes", json::Marshal(PkgTypes{}), "{}"},
      {"PkgTypes", json::Marshal(PkgTypes{"sdk", "SDK", "i.svg"}),
       R"({"id":"sdk","packageType":"SDK","icon":"i.svg"})"},
      {"empty Distro", json::Marshal(Distro{}), R"({"id":""})"},
      {"Distro", json::Marshal(Distro{"d", "desc", 2, {site}}),
       R"({"id":"d","description":"desc","featureLevel":2,"sites":[{"id":"s","url":"site.json"}]})"},
      {"empty Remote", json::Marshal(Remote{}), "{}"},
      {"Remote", json::Marshal(Remote{"r", "https://r", true, true}),
       R"({"name":"r","url":"https://r","verify_ssl":true,"enabled":true})"},
      {"empty SFResponse", json::Marshal(SFResponse<ArchiveURLData>{}),
       R"({"success":false,"message":"","errorCode":null,"data":{"url":""}})"},
      {"empty RecipeFileDeprecated", json::Marshal(RecipeFileDeprecated{}), "{}"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(SharedRecordsJson, RunningPackageWritesPackageKeysFirstAtTopLevel) {
  RunningPackage rp;
  rp.Id = "trovia";
  rp.InstallerType = "archive";
  rp.Version = "6.0";
  rp.Path = "/opt/trovia";
  // The second process has no name, yet its "name" key must still be written.
  rp.Processes = {{42, "trovia"}, {7, ""}};
  const std::string text = json::Marshal(rp);
  EXPECT_EQ(text,
            R"({"id":"trovia","installerType":"archive","version":"6.0","path":"/opt/trovia",)"
            R"("processes":[{"pid":42,"name":"trovia"},{"pid":7,"name":""}]})");

  RunningPackage back;
  ASSERT_TRUE(json::Unmarshal(text, back).ok());
  EXPECT_EQ(back, rp);

  // With no processes the key disappears altogether; it is not written as an empty list.
  rp.Processes.clear();
  EXPECT_EQ(json::Marshal(rp).find("processes"), std::string::npos);
}

TEST(SharedRecordsJson, UpdatePkgKeepsAnAbsentOriginalAbsent) {
  UpdatePkg u;
  // The record holds pointers, so the package must be created before its fields can be set.
  // OriginalPkg is left null for the check below.
  u.UpdatedPkg = std::make_shared<LocalPackage>();
  u.UpdatedPkg->Id = "p";
  u.UpdatedPkg->Version = "2";
  const std::string text = json::Marshal(u);
  EXPECT_EQ(text, R"({"updated":{"id":"p","installerType":"","version":"2"}})");

  UpdatePkg back;
  ASSERT_TRUE(json::Unmarshal(text, back).ok());
  // Null must survive the round trip, so that a reader can tell no original from an original with
  // empty fields.
  EXPECT_EQ(back.OriginalPkg, nullptr);
  ASSERT_NE(back.UpdatedPkg, nullptr);
  EXPECT_EQ(back.UpdatedPkg->Version, "2");
}

// Readers ignore unknown keys and match keys without regard to case.
TEST(SharedRecordsJson, ReadsLenientlyAndReportsWrongTypes) {
  Distro d;
  ASSERT_TRUE(
      json::Unmarshal(R"({"ID":"d","Sites":[{"Url":"a","featureLEVEL":3,"x":1}],"y":2})", d).ok());
  EXPECT_EQ(d.Id, "d");
  // Stops the test if the list is empty, since the next lines index its first element.
  ASSERT_EQ(d.Sites.size(), 1u);
  EXPECT_EQ(d.Sites[0].URL, "a");
  EXPECT_EQ(d.Sites[0].FeatureLevel, 3);

  std::vector<Remote> remotes;
  ASSERT_TRUE(
      json::Unmarshal(R"([{"name":"r","url":"u","VERIFY_SSL":true,"enabled":true}])", remotes)
          .ok());
  EXPECT_EQ(remotes, (std::vector<Remote>{{"r", "u", true, true}}));

  ProcessInfo p;
  // A number in quotes is not converted, it is an error.
  EXPECT_FALSE(json::Unmarshal(R"({"pid":"42"})", p).ok());
  // 4294967296 is 2^32, one more than the largest unsigned 32-bit value, so it must be refused and
  // not wrapped to 0.
  EXPECT_FALSE(json::Unmarshal(R"({"pid":4294967296})", p).ok());  // beyond 32 bits
}

TEST(SharedRecordsSFResponse, ErrAndBothDataTypes) {
  // The same envelope is read with two kinds of data, a list here and a single object below.
  SFResponse<std::vector<ManifestRemote>> list;
  ASSERT_TRUE(json::Unmarshal(R"({"success":false,"message":"no access","errorCode":null,)"
                              R"("data":[{"name":"n","url":"u"}]})",
                              list)
                  .ok());
  EXPECT_FALSE(list.ErrorCode.has_value());
  EXPECT_EQ(list.Data, (std::vector<ManifestRemote>{{"n", "u"}}));
  // A null error code still leaves its place in the message, with nothing after the colon.
  EXPECT_EQ(list.Err().Message(), "no access (errorCode: )");

  SFResponse<ArchiveURLData> url;
  ASSERT_TRUE(json::Unmarshal(R"({"success":false,"message":"denied","errorCode":"E42",)"
                              R"("data":{"url":"https://a"}})",
                              url)
                  .ok());
  EXPECT_EQ(url.Data.URL, "https://a");
  EXPECT_EQ(url.Err().Message(), "denied (errorCode: E42)");
  EXPECT_EQ(json::Marshal(url),
            R"({"success":false,"message":"denied","errorCode":"E42","data":{"url":"https://a"}})");

  // Message and code are still set from before, so this shows that the success flag alone decides
  // whether Err reports an error.
  url.Success = true;
  EXPECT_TRUE(url.Err().ok());
}

TEST(SharedRecordsDisplay, FormatRunningPackages) {
  auto pkg = [](std::string id, std::string version, std::vector<ProcessInfo> procs) {
    RunningPackage p;
    p.Id = std::move(id);
    p.Version = std::move(version);
    p.Processes = std::move(procs);
    return p;
  };
  struct Case {
    std::vector<RunningPackage> pkgs;
    std::string want;
  };
  // Lines are joined without a final newline, and no packages give an empty text. A missing
  // version drops the slash, a process without a name is shown as "Process", and a negative PID is
  // printed as it stands.
  const Case cases[] = {
      {{}, ""},
      {{pkg("tool", "", {{42, ""}})}, "  tool\n    Process (PID 42)"},
      {{pkg("a", "1.0", {}), pkg("b", "2.0", {{1, "x"}, {-3, "y"}})},
       "  a/1.0\n  b/2.0\n    x (PID 1)\n    y (PID -3)"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatRunningPackagesForDisplay(c.pkgs), c.want);
}

}  // namespace
}  // namespace kelt::kelt_core::metadata
