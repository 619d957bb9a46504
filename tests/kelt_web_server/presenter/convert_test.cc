// The conversions between the Core's records and answers and the web records: every field the
// two sides share crosses, what one side does not have is left at its default, and the fields
// the web records add follow their rules.
#include "kelt_web_server/presenter/convert.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "kelt_core/auth/records.h"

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

  // The SDKs of the page carry their extensions' installed flags.
  md::ZeSDK bare{"s", "S", "", {FullSDKPackage("x"), md::SDKPackage{}}};
  const auto sdks = FromZeSDKs({bare});
  ASSERT_EQ(sdks.size(), 1u);
  EXPECT_TRUE(sdks[0].Extensions[0].Installed);
  EXPECT_FALSE(sdks[0].Extensions[1].Installed);
}

TEST(Convert, InstalledFlags) {
  auto pkg = [](bool virt, std::string path, std::vector<Pkg> deps) {
    Pkg p;
    p.Virtual = virt;
    p.Path = std::move(path);
    p.Dependencies = std::move(deps);
    return p;
  };
  struct Case {
    const char* what;
    Pkg p;
    bool want;
  } cases[] = {
      {"plain with path", pkg(false, "/x", {}), true},
      {"plain without path", pkg(false, "", {}), false},
      {"virtual without dependencies or path", pkg(true, "", {}), false},
      {"virtual whose one dependency has a path", pkg(true, "", {pkg(false, "/d", {})}), true},
      {"virtual with one missing dependency",
       pkg(true, "/own", {pkg(false, "/d", {}), pkg(false, "", {})}), false},
  };
  for (auto& c : cases) {
    std::vector<Pkg> list{c.p};
    SetInstalled(list);
    EXPECT_EQ(list[0].Installed, c.want) << c.what;
  }
  Pkg with_installations;
  with_installations.Installations = {"/a"};
  std::vector<Pkg> l{with_installations};
  SetInstalled(l);
  EXPECT_TRUE(l[0].Installed);
}

// The package answers of the Core as each query and operation reads them.
TEST(Convert, CoreAnswers) {
  const std::string answer =
      R"([{"id":"a","version":"1","path":"/p"},{"id":"b","packageType":"sdk","unknown":1},)"
      R"({"id":"v","virtual":true,"dependencies":[{"id":"d","installations":["/i"]}]}])";
  struct Case {
    const char* text;
    size_t count;  // packages read
    bool fails;
  } cases[] = {
      {"", 0, false},   {" \r\n\t", 0, false},      {"null", 0, false},
      {"[]", 0, false}, {answer.c_str(), 3, false}, {"{", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<Pkg> list = {Pkg{}}, located = {Pkg{}};
    EXPECT_EQ(static_cast<bool>(FromCoreList(c.text, list)), c.fails);
    EXPECT_EQ(static_cast<bool>(FromCorePackages(c.text, located)), c.fails);
    const std::vector<Pkg> uninstalled = FromCoreUninstalled(c.text);
    if (c.fails) {
      EXPECT_TRUE(uninstalled.empty());  // an unreadable answer removed nothing to show
      continue;
    }
    ASSERT_EQ(list.size(), c.count);
    ASSERT_EQ(located.size(), c.count);
    ASSERT_EQ(uninstalled.size(), c.count);
    for (size_t i = 0; i < c.count; ++i) {
      EXPECT_FALSE(uninstalled[i].Installed);
      EXPECT_EQ(list[i].Installed, located[i].Installed);
      // Only the catalogue list gives a package without a type the type "Other".
      EXPECT_EQ(list[i].PackageType, located[i].PackageType.empty() ? "Other" : "sdk");
    }
  }
  std::vector<Pkg> list;
  ASSERT_FALSE(FromCoreList(answer, list));
  EXPECT_TRUE(list[0].Installed);
  EXPECT_FALSE(list[1].Installed);
  EXPECT_TRUE(list[2].Installed);  // its one dependency is installed
  EXPECT_TRUE(list[2].Dependencies[0].Installed);
  EXPECT_EQ(list[2].Dependencies[0].PackageType, "");  // the rule is the list's own entries'
}

TEST(Convert, CountsRecipesAndRequests) {
  Pkg shown, hidden, sub, system;
  hidden.Hidden = true;
  sub.SubPackage = true;
  system.PackageType = "system";
  EXPECT_EQ(CountShown({shown, hidden, sub, system, shown}), 2);
  EXPECT_EQ(CountShown({}), 0);

  md::Recipe recipe;
  recipe.Packages.resize(2);
  recipe.Packages[0].Id = "a";
  recipe.Packages[0].Version = "~1.0";
  recipe.Packages[0].Force = true;
  recipe.Packages[0].InstallerType = "archive";
  recipe.Packages[1].Id = "b";
  const auto wanted = RecipeWanted(recipe);
  ASSERT_EQ(wanted.size(), 2u);
  md::RecipePackage a;
  a.Id = "a";
  a.Version = "~1.0";
  EXPECT_EQ(json::Marshal(wanted[0]), json::Marshal(a));  // only id and version
  EXPECT_EQ(wanted[1].Id, "b");
  EXPECT_EQ(RecipeRefs(recipe), (std::vector<std::string>{"a/~1.0", "b"}));
  EXPECT_TRUE(RecipeWanted(md::Recipe{}).empty());

  std::vector<entities::Pkg> reqs(2);
  reqs[0].Id = "a";
  reqs[0].Version = "1.0";
  reqs[1].Id = "b";
  EXPECT_EQ(entities::IdsOf(reqs), (std::vector<std::string>{"a", "b"}));
}

TEST(Convert, ProgressRecordsAndTheSignedInUser) {
  Progress p = StartedRecord("op-1", 1234);
  EXPECT_EQ(json::Marshal(p),
            R"({"operationId":"op-1","status":"inProgress","progress":0,"result":null,"error":"",)"
            R"("label":"","subLabel":"","timeStarted":1234,"timeEnded":0})");
  p.Label = "Installing";
  ApplyReport(p, {40, "Downloading"});
  EXPECT_EQ(p.Percent, 40);
  EXPECT_EQ(p.SubLabel, "Downloading");
  EXPECT_EQ(p.Label, "Installing");  // a report leaves the operation's own label

  kelt::kelt_core::auth::UserInfo u;
  u.UserID = "u-1";
  u.Email = "a@example.test";
  u.FirstName = "Ada";
  u.LastName = "Byron";
  EXPECT_EQ(FromSignInUser(u), (UserInfo{"u-1", "a@example.test", "Ada", "Byron"}));
}

// A listed record with every field set.
md::ListedPackage FullListed() {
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
  return full;
}

// A listed package becomes the web package the page always got from the Core's JSON text of
// it: the same fields cross, the others keep their defaults.
TEST(Convert, ListedPackageAsItsTextReadsBack) {
  const md::ListedPackage full = FullListed();
  md::ListedPackage bare;
  bare.Id = "bare";
  for (const md::ListedPackage& listed : {full, bare}) {
    Pkg read;
    ASSERT_FALSE(json::Unmarshal(json::MarshalIndent(listed, "", " "), read));
    md::ListedPackage copy = listed;
    EXPECT_EQ(FromListedPackage(std::move(copy)), read) << listed.Id;
  }
}

// The list reply of the Core's records is the reply of the packages they make, byte for byte,
// whatever records come before one in its part (each part makes its packages in one place).
TEST(Convert, ListReplyOfRecordsIsThatOfTheirPackages) {
  const md::ListedPackage full = FullListed();
  md::ListedPackage installed = full;
  installed.Id = "whole";
  installed.ListDependencies = {{"dep", "2.0", {"/opt/dep"}}};
  md::ListedPackage bare;  // no type: "Other"
  bare.Id = "bare";
  std::vector<md::ListedPackage> many;
  for (int i = 0; i < 3 * static_cast<int>(kListParts) + 5; ++i)
    many.push_back(i % 3 == 0 ? full : i % 3 == 1 ? bare : installed);
  for (const auto& records :
       {std::vector<md::ListedPackage>{}, std::vector<md::ListedPackage>{full},
        std::vector<md::ListedPackage>{full, bare, installed, bare, full},
        std::vector<md::ListedPackage>(many.begin(), many.begin() + kListParts - 1), many}) {
    std::vector<Pkg> pkgs;
    for (md::ListedPackage r : records) pkgs.push_back(FromListedPackage(std::move(r)));
    CompleteListed(pkgs);
    std::vector<md::ListedPackage> taken = records;
    EXPECT_EQ(ListSuccessJson(taken), ListSuccessJson(pkgs)) << records.size();
  }
}

}  // namespace
}  // namespace kelt::kelt_web_server::presenter
