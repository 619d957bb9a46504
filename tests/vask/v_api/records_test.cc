/*
 * Checks the vask record types on their own, without server or files: labels, platform and tag
 * matching, the order and lookup of packages, and reading from JSON. The expected JSON errors are
 * compared word for word in the style of Go's encoding/json, so a renamed type or key changes
 * them.
 */
#include "vask/v_api/records.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/json.h"

namespace kelt::vask::v_api {

TEST(VaskRecords, LabelTagsAndPlatform) {
  VaskPackage p;
  p.Id = "zesdk";
  p.Version = "1.2.0";
  p.Build = "7";
  p.Name = "ZeSDK";
  EXPECT_EQ(p.Label(), "zesdk 1.2.0+7: ZeSDK");
  EXPECT_TRUE(p.ArchMatches());
  p.Os = "linux";
  EXPECT_EQ(p.Label(), "zesdk 1.2.0+7 (linux/): ZeSDK");
  // An empty Arch beside a matching Os does not restrict the package. The expectation holds on a
  // Linux host.
  EXPECT_TRUE(p.ArchMatches());
  p.Os = "windows";
  p.Arch = "amd64";
  EXPECT_EQ(p.Label(), "zesdk 1.2.0+7 (windows/amd64): ZeSDK");
  EXPECT_FALSE(p.ArchMatches());
  p.Os = "";
  EXPECT_FALSE(p.ArchMatches());  // an architecture alone is not "any platform"

  EXPECT_TRUE(p.TagsMatch({}));
  EXPECT_FALSE(p.TagsMatch({"a"}));  // untagged
  p.Tags = {"a", "b"};
  EXPECT_TRUE(p.TagsMatch({"a"}));
  // Each wanted tag must be present, in any order; extra tags on the package do no harm.
  EXPECT_TRUE(p.TagsMatch({"b", "a"}));
  EXPECT_FALSE(p.TagsMatch({"a", "c"}));
  EXPECT_FALSE(p.TagsMatch({"A"}));
  // A group without tags matches any request, unlike the untagged package above.
  EXPECT_TRUE(VaskGroup().TagsMatch({"x"}));
}

TEST(VaskRecords, SitePackageLookupAndTextOrder) {
  auto pkg = [](std::string os, std::string id, std::string ver, std::string build = "") {
    VaskPackage p;
    p.Os = std::move(os);
    p.Id = std::move(id);
    p.Version = std::move(ver);
    p.Build = std::move(build);
    return p;
  };
  VaskSite s;
  s.Packages = {pkg("windows", "a", "1.0.0"),      pkg("linux", "b", "1.0.0"),
                pkg("linux", "a", "1.9.0"),        pkg("linux", "a", "1.10.0", "2"),
                pkg("linux", "a", "1.10.0", "10"), pkg("", "a", "3.0.0")};
  ASSERT_EQ(s.Len(), 6u);
  // Less takes positions in Packages, not records, so its answers change after the Swap below.
  EXPECT_TRUE(s.Less(5, 0));   // "" before "windows"
  EXPECT_FALSE(s.Less(2, 2));  // equal: not less
  s.Swap(0, 5);
  EXPECT_EQ(s.Packages[0].Os, "");
  // Fields compare as text in the order Os, Id, Version, Build. So "1.10.0" comes before "1.9.0"
  // because '1' is less than '9', and build "10" before "2"; this is no version order.
  std::sort(s.Packages.begin(), s.Packages.end(), PackageLess);
  std::vector<std::string> got;
  for (const auto& p : s.Packages)
    got.push_back(p.Os + "/" + p.Id + "/" + p.Version + "+" + p.Build);
  EXPECT_EQ(got,
            (std::vector<std::string>{"/a/3.0.0+", "linux/a/1.10.0+10", "linux/a/1.10.0+2",
                                      "linux/a/1.9.0+", "linux/b/1.0.0+", "windows/a/1.0.0+"}));
  ASSERT_NE(s.Package("a"), nullptr);
  // Five entries have the id "a"; the one returned is the first in the sorted list. The id's case
  // counts, as the next check shows.
  EXPECT_EQ(s.Package("a")->Version, "3.0.0");
  EXPECT_EQ(s.Package("A"), nullptr);
}

TEST(VaskRecords, ReadsLenientlyAndReportsBadDocuments) {
  VaskSite site;
  // Keys are matched without regard to case ("ID", "TAGS", "groups"), and an unknown key is
  // skipped with everything nested in it.
  Error err =
      json::Unmarshal(R"({"ID":"s","Packages":[null,{"id":"p","TAGS":["x"],"forceClean":true,
      "unknown":{"deep":[1,2]}}],"groups":[{"id":"g","groupPackages":[{"id":"m","independentPackage":true}]}]})",
                      site);
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(site.Id, "s");
  ASSERT_EQ(site.Packages.size(), 1u);  // the null entry is dropped
  EXPECT_EQ(site.Packages[0].Tags, std::vector<std::string>{"x"});
  EXPECT_TRUE(site.Packages[0].ForceClean);
  ASSERT_EQ(site.Groups.size(), 1u);
  EXPECT_TRUE(site.Groups[0].GroupPackages.at(0).IndependentPackage);

  VaskError ve;
  ASSERT_TRUE(json::Unmarshal(R"({"message":"m","DATA":"d","stack":"s"})", ve).ok());
  // Three different letters joined in a fixed order show in one check that no field was swapped or
  // left empty.
  EXPECT_EQ(ve.Message + ve.Data + ve.Stack, "mds");

  struct Case {
    const char* doc;
    const char* want;
  };
  // A nested field is named by the outer type and the path of keys, as in VaskDistro.sites.url,
  // without the list position. A number that does not fit is quoted in the message, while one of
  // the wrong kind is not.
  const Case cases[] = {
      {R"({"id":"d","featureLevel":"3"})",
       "json: cannot unmarshal string into Go struct field VaskDistro.featureLevel of type int64"},
      {R"({"featureLevel":1e400})",
       "json: cannot unmarshal number 1e400 into Go struct field VaskDistro.featureLevel of type "
       "int64"},
      {R"({"sites":{"id":"x"}})",
       "json: cannot unmarshal object into Go struct field VaskDistro.sites of type "
       "[]VaskSiteInfo"},
      {R"({"sites":[{"url":5}]})",
       "json: cannot unmarshal number into Go struct field VaskDistro.sites.url of type string"},
      {R"([1,2])", "json: cannot unmarshal array into Go value of type VaskDistro"},
      {R"({"sites":[)", "unexpected end of JSON input"},
  };
  // The value lies above the int64 maximum of 9223372036854775807. Only the start and the end of
  // the message are checked, which leaves open how the number is spelt between them.
  VaskDistro huge;
  Error e = json::Unmarshal(R"({"featureLevel":99999999999999999999})", huge);
  EXPECT_EQ(e.Message().rfind("json: cannot unmarshal number ", 0), 0u) << e.Message();
  EXPECT_NE(e.Message().find("VaskDistro.featureLevel of type int64"), std::string::npos);
  for (const auto& c : cases) {
    // A fresh record for each row keeps values from a partly read document out of the next one.
    VaskDistro d;
    Error e = json::Unmarshal(c.doc, d);
    EXPECT_EQ(e.Message(), c.want) << c.doc;
  }
}

}  // namespace kelt::vask::v_api
