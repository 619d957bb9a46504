// The conversions between the Core's records and the web records: every field the two sides
// share crosses, and what one side does not have is left at its default.
#include "kelt_web_server/presenter/convert.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace kelt::kelt_web_server::presenter {
namespace {

namespace md = kelt::kelt_core::metadata;

md::SDKPackage FullSDKPackage(const std::string& id) {
  md::SDKPackage s;
  s.Id = id;
  s.Version = "1.2.3";
  s.Label = "Label";
  s.Description = "Description";
  s.Icon = "icon.svg";
  s.PackageType = "sdk";
  s.KeltPropertyMap = {{"icon", "icon.svg"}, {"lts", "true"}};
  s.InstallerType = "archive";
  s.Installations = {"/opt/a", "/opt/b"};
  s.Path = "/opt/a";
  s.SubPackage = true;
  s.Hidden = true;
  s.UserAdded = true;
  s.RestrictedType = "restricted";
  s.ContactUrl = "https://contact.example";
  s.RestrictedAction = "contact";
  return s;
}

TEST(Convert, SDKPackageFieldsRoundTrip) {
  md::SDKPackage s = FullSDKPackage("root");
  s.Dependencies = {FullSDKPackage("dep")};
  s.Dependencies[0].Dependencies = {FullSDKPackage("deeper")};

  const Pkg p = FromSDKPackage(s);
  EXPECT_EQ(p.Id, "root");
  EXPECT_EQ(p.RestrictedAction, "contact");
  EXPECT_FALSE(p.IsRunning || p.Virtual || p.Installed);
  // Dependencies come along to any depth.
  ASSERT_EQ(p.Dependencies.size(), 1u);
  ASSERT_EQ(p.Dependencies[0].Dependencies.size(), 1u);
  EXPECT_EQ(p.Dependencies[0].Dependencies[0].Id, "deeper");

  // Back again every field but the dependencies is the original's; the web-only flags stay
  // behind.
  md::SDKPackage want = s;
  want.Dependencies.clear();
  EXPECT_EQ(ToSDKPackage(p), want);
  Pkg flagged = p;
  flagged.IsRunning = flagged.Virtual = flagged.Installed = true;
  EXPECT_EQ(ToSDKPackage(flagged), want);
  md::SDKPackage dep = s.Dependencies[0];
  dep.Dependencies.clear();
  EXPECT_EQ(ToSDKPackage(p.Dependencies[0]), dep);
}

TEST(Convert, ZeSDKUpdatedPackageAndRefs) {
  md::ZeSDK z{"sdk", "SDK", "An SDK", {FullSDKPackage("sdk"), FullSDKPackage("ext")}};
  const ZeSDK w = FromZeSDK(z);
  EXPECT_EQ(w.Id, "sdk");
  EXPECT_EQ(w.Label, "SDK");
  EXPECT_EQ(w.Description, "An SDK");
  ASSERT_EQ(w.Extensions.size(), 2u);
  EXPECT_EQ(w.Extensions[1], FromSDKPackage(z.Extensions[1]));

  md::LocalPackage updated;
  updated.Id = "a";
  updated.Version = "2.0";
  updated.Label = "A";
  updated.Path = "/opt/a";
  Pkg want;
  want.Id = "a";
  want.Version = "2.0";
  want.Label = "A";
  want.Installed = true;
  EXPECT_EQ(FromUpdatedPackage(updated), want);

  std::vector<entities::Pkg> reqs(2);
  reqs[0].Id = "a";
  reqs[0].Version = "1.0";
  reqs[1].Id = "b";
  EXPECT_EQ(entities::RefsOf(reqs), (std::vector<std::string>{"a/1.0", "b"}));
}

// A listed package becomes the web package the page always got from the Core's JSON text of
// it: the same fields cross, the others keep their defaults.
TEST(Convert, ListedPackageAsItsTextReadsBack) {
  md::ListedPackage full;
  full.Id = "tool";
  full.InstallerType = "archive";
  full.Label = "Tool <&>";
  full.Description = "A tool\n\u2028 caf\xc3\xa9";
  full.Version = "1.2.3";
  full.TargetLayout = "layout";
  full.GitRepo = "https://git.example/tool";
  full.Archives = {{"linux", "amd64", "https://a.example/t.zip", "c", "b", "r", true, "d", "s"}};
  full.Hidden = true;
  full.PackageType = "sdk";
  full.Tags = {"lts", "category:debug"};
  full.CompatibleVersion = "~1";
  full.SubPackage = true;
  full.KeltPropertyMap = {{"icon", "i.png"}, {"sdkLtsTag", "2.0.0"}};
  full.SourceUrl = "https://site.example/manifest.zip";
  full.SaveContent = true;
  full.RestrictedType = "advertised-restricted";
  full.ContactUrl = "https://contact.example";
  full.Installations = {"/opt/tool/1.2.3", "/other/tool"};
  full.ListDependencies = {{"dep", "2.0", {"/opt/dep"}}, {"any", "", {}}};
  full.Virtual = true;
  full.RestrictedAction = "login";
  md::ListedPackage bare;
  bare.Id = "bare";
  for (const md::ListedPackage& listed : {full, bare}) {
    Pkg read;
    ASSERT_FALSE(json::Unmarshal(json::MarshalIndent(listed, "", " "), read));
    md::ListedPackage copy = listed;
    EXPECT_EQ(FromListedPackage(std::move(copy)), read) << listed.Id;
  }
}

}  // namespace
}  // namespace kelt::kelt_web_server::presenter
