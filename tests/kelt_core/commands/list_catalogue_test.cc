// List against a catalogue served by the HTTPS fixture site and a local.json of installed
// packages: the user-selectable ids, content with installations, versions and the
// dependency graphs through the real archive engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/record_memo.h"
#include "core_fixture.h"
#include "installed_fixture.h"
#include "kelt_core/commands/internal/catalogue.h"
#include "kelt_core/commands/internal/install.h"
#include "support/package_site.h"

namespace kelt::kelt_core::commands {
namespace {

using kelt::testing::ArchiveEntry;
using kelt::testing::WriteTestFile;

// Fixture that publishes one small catalogue and records four installed packages before each test,
// so the expected lists in the tests follow from the entries in SetUp. Text and Json both run
// List, and each also checks that the other way of answering stayed empty: a text listing is
// printed and returns nothing, while a JSON listing is returned and prints nothing. Changing an
// entry, its order or an installed record changes the answers several tests spell out in full.
class ListCatalogueTest : public testing::CoreTest {
 protected:
  // The base SetUp has to run first, since the steps below use what it prepares, such as `core_`
  // and the home folder. The site is configured before it publishes.
  void SetUp() override {
    CoreTest::SetUp();
    site_.Configure(kelt::testing::TestHome());
    // Entries built with `zip` all share this one archive, because the tests tell packages apart
    // by id and version and not by content.
    const std::string zip = site_.Archive("p.zip", {{"p/bin/tool", "#!/bin/sh\n", 0755}});
    // An entry whose only archive is this one is not offered where the tests run. That hides alpha
    // 1.5.0 and gamma 0.9.0, while the other versions of both ids stay visible.
    const std::string win = R"({"os":"windows","arch":"amd64","url":"x"})";
    // File order differs from the sorted order on purpose.
    site_.Publish({
        R"({"id":"suite","installerType":"archive","version":"1.0.0",)"
        R"("dependencies":[{"id":"alpha","version":"2.0.0"},{"id":"beta"}],)"
        R"("archives":[{"os":"*","arch":"*","url":"*"}]})",
        ArchiveEntry("beta", "1.2.0", zip),
        ArchiveEntry("alpha", "2.0.0", zip, R"("dependencies":[{"id":"beta"}],)"),
        ArchiveEntry("beta", "1.0.0", zip),
        ArchiveEntry("alpha", "1.5.0", win),
        ArchiveEntry("alpha", "1.0.0", zip, R"("label":"Alpha",)"),
        ArchiveEntry("gamma", "0.9.0", win),
        ArchiveEntry("locked", "1.0.0", zip,
                     R"("restrictedType":"advertised-restricted","contactUrl":"https://sales",)"),
        ArchiveEntry("gamma", "1.0.0", zip),
        ArchiveEntry("helper", "1.0.0", zip, R"("subPackage":true,)"),
        ArchiveEntry("os-image", "1.0.0", zip, R"("packageType":"system",)"),
    });
    // alpha 1.0.0 is installed twice, under two roots, to show that one version can have several
    // folders. beta is installed in two versions, to show which one a dependency without a version
    // picks.
    const std::string root = KeltDir() + "/installs";
    a1_ = testing::Installed(root, "alpha", "1.0.0", "archive");
    a1b_ = testing::Installed(root + "/second", "alpha", "1.0.0", "archive");
    b10_ = testing::Installed(root, "beta", "1.0.0", "archive");
    b12_ = testing::Installed(root, "beta", "1.2.0", "archive");
    // beta 1.2.0 is saved ahead of beta 1.0.0, so the newest version cannot be found by simply
    // taking the last record. A failure here is fatal in SetUp, so the test body does not run on a
    // half-prepared home.
    ASSERT_FALSE(core_->util->SaveLocals({a1_, b12_, a1b_, b10_}));
  }

  // The text printed by one call, which must succeed and return no text.
  std::string Text(Args args) {
    // The printed output grows over the whole test, so the length is noted before the call and
    // only what lies beyond it is returned. This lets one test call the helper repeatedly.
    size_t before = Printed().size();
    auto [text, err] = core_->List(args);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(text, "");
    return Printed().substr(before);
  }
  // Runs List in JSON mode and returns the parsed answer. `args` is taken by value, so adding the
  // flag leaves the caller's arguments alone. The checks are EXPECT and not ASSERT because a gtest
  // ASSERT cannot be used in a function that returns a value; after a failed parse the test goes
  // on with whatever `v` holds.
  json::Value Json(Args args) {
    args["json"] = true;
    size_t before = Printed().size();
    auto [text, err] = core_->List(args);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(Printed().substr(before), "") << "JSON answers print nothing";
    json::Value v;
    EXPECT_FALSE(json::Parse(text, v)) << text;
    return v;
  }
  // Member names in the order the object yields them. The tests compare that order, so it is part
  // of the answer they fix and not a detail of the helper.
  static std::vector<std::string> Keys(const json::Value& obj) {
    std::vector<std::string> out;
    for (const auto& [k, v] : obj.items()) out.push_back(k);
    return out;
  }

  kelt::testing::PackageSite site_;
  // Kept as members because the folder paths depend on the test's home, so expected answers are
  // built from their Path.
  metadata::LocalPackage a1_, a1b_, b10_, b12_;
};

// The real Util behind the interface only (so the Core cannot take a snapshot of its
// configuration), refusing every settings update after the first, as a configuration that
// can no longer be loaded refuses them.
class OneUpdateUtil : public kelt_libs::util::UtilAPI {
 public:
  // Public so that a test can look at the configuration underneath without going through the
  // counting override.
  kelt_libs::util::Util real;
  // Counts refused updates as well as the one that went through.
  int updates = 0;

  Error UpdateSettings(const kelt_libs::util::Settings& s) override {
    // The counter rises before the comparison: the first call makes it 1 and passes, the second
    // makes it 2 and is refused. A refused update never reaches `real`, so the settings of the
    // first one remain in force there.
    if (++updates > 1) return Error::New("configuration not loaded");
    return real.UpdateSettings(s);
  }
  // This and the overrides below hand their arguments straight to `real`, so a settings update is
  // the one operation that behaves differently from the ordinary Util.
  Error CleanupDir(const std::string& d) override { return real.CleanupDir(d); }
  std::string ConvertToFromUnc(bool prefix, const std::string& p) override {
    return real.ConvertToFromUnc(prefix, p);
  }
  Error DeleteConfig() override { return real.DeleteConfig(); }
  std::pair<kelt_libs::util::UnlockFunc, Error> FileMutexLock(const std::string& p) override {
    return real.FileMutexLock(p);
  }
  void FileMutexUnlock(const kelt_libs::util::UnlockFunc& u, const std::string& p) override {
    real.FileMutexUnlock(u, p);
  }
  std::pair<std::string, Error> GetConfigVal(const std::string& k) override {
    return real.GetConfigVal(k);
  }
  std::pair<std::optional<metadata::Distro>, Error> GetDistro() override {
    return real.GetDistro();
  }
  kelt_libs::util::Settings GetSettings() override { return real.GetSettings(); }
  std::pair<kelt_libs::util::Settings, Error> LoadSettings(const std::string& p) override {
    return real.LoadSettings(p);
  }
  std::pair<std::vector<LocalPackage>, Error> ReadLocals() override { return real.ReadLocals(); }
  void ResetConfig() override { real.ResetConfig(); }
  Error SaveLocals(const std::vector<LocalPackage>& l) override { return real.SaveLocals(l); }
  Error UpdateLocals(const kelt_libs::util::UpdateLocalsFunc& f) override {
    return real.UpdateLocals(f);
  }
  std::string KeltDir() override { return real.KeltDir(); }
  void UpdateDependenciesWithLocalPkgs(std::vector<Dependency>& d,
                                       const std::vector<LocalPackage>& l) override {
    real.UpdateDependenciesWithLocalPkgs(d, l);
  }
  Error ValidateRefs(const std::vector<std::string>& r) override { return real.ValidateRefs(r); }
  Error ValidateVersionAgainstKeltSpec(const std::string& v) override {
    return real.ValidateVersionAgainstKeltSpec(v);
  }
  std::pair<std::string, Error> ZipDir(const std::string& d, const std::string& z) override {
    return real.ZipDir(d, z);
  }
};

// Settings that cannot be put back stay in force for the rest of the process (a daemon
// serves every later request with them): a listing that succeeded says so.
TEST_F(ListCatalogueTest, SettingsThatCannotBePutBackFailTheCall) {
  auto util = std::make_shared<OneUpdateUtil>();
  // The Core is rebuilt around the replacement, while the test keeps its own shared pointer to
  // read the counter and the configuration afterwards.
  Remake([&](CoreParts& p) { p.util = util; });
  // The starting value must differ from the \"false\" passed below, or the last check could not
  // tell a setting left behind from one that was never applied.
  ASSERT_EQ(util->real.GetConfigVal("checkCrossBoundary").first, "true");
  auto [text, err] = core_->List(
      {{"json", true}, {"settings", ArgValue::StringMap{{"checkCrossBoundary", "false"}}}});
  // The complete listing comes back together with the error, so a caller can have both a usable
  // answer and a failure to report.
  EXPECT_EQ(text, "[\n \"suite\",\n \"beta\",\n \"alpha\",\n \"locked\",\n \"gamma\"\n]");
  EXPECT_EQ(util->updates, 2) << "the settings were applied and put back";
  EXPECT_EQ(err.Message(),
            "the settings of the call could not be put back: configuration not loaded");
  // The value of the call is still in force, which is exactly what the error message warns about.
  EXPECT_EQ(util->real.GetConfigVal("checkCrossBoundary").first, "false");
}

// The text form sorts the ids and the JSON form does not, so both are compared whole. helper (a
// sub-package) and os-image (a system package) must appear in neither.
TEST_F(ListCatalogueTest, UserSelectableIds) {
  const std::string sorted =
      "User selectable IDs:\n   alpha\n   beta\n   gamma\n   locked\n   suite\n";
  EXPECT_EQ(Text({}), sorted);
  // Ids beside packageIds are ignored.
  EXPECT_EQ(Text({{"packageIds", true}, {"ids", ArgValue::StringList{"beta"}}}), sorted);
  // JSON keeps the catalogue's order; gamma comes from its later, installable entry.
  auto [text, err] = core_->List({{"json", true}});
  ASSERT_FALSE(err) << err.Message();
  // Each id stands where its first installable entry is. Reading the published list from the top
  // gives suite, beta (1.2.0) and alpha (2.0.0); gamma 0.9.0 is Windows-only and is passed over,
  // so locked comes next and gamma follows with 1.0.0. The later beta and alpha entries add
  // nothing.
  EXPECT_EQ(text, "[\n \"suite\",\n \"beta\",\n \"alpha\",\n \"locked\",\n \"gamma\"\n]");
}

TEST_F(ListCatalogueTest, ContentWithInstallationsInTextAndJson) {
  // A bare id: every offered version (not the Windows-only one), sorted by version.
  json::Value doc = Json({{"ids", ArgValue::StringList{"alpha"}}});
  // Three alpha entries are published, but 1.5.0 has no archive for this platform, which leaves
  // 1.0.0 and 2.0.0.
  ASSERT_EQ(doc.size(), 2u) << doc.dump();
  EXPECT_EQ(doc[0]["version"], "1.0.0");
  // Both folders holding alpha 1.0.0 are named, not just the first one found.
  EXPECT_EQ(doc[0]["installations"], json::Value({a1_.Path, a1b_.Path}));
  EXPECT_FALSE(doc[0].contains("dependencies"));
  EXPECT_EQ(doc[1]["version"], "2.0.0");
  // A version that is not installed lacks the member altogether; it does not carry an empty list.
  EXPECT_FALSE(doc[1].contains("installations"));
  // A dependency without a version names the newest installed folder only.
  EXPECT_EQ(doc[1]["dependencies"],
            json::Value::parse(R"([{"id":"beta","installations":[")" + b12_.Path + "\"]}]"));
  // The order of the members is checked too, with the source address and the dependencies at the
  // end.
  EXPECT_EQ(Keys(doc[1]), (std::vector<std::string>{"id", "installerType", "version", "archives",
                                                    "packageType", "sourceUrl", "dependencies"}));
  EXPECT_EQ(doc[1]["sourceUrl"], site_.Url("/manifest.zip"));

  // Two ids interleave by version; a reference with a version takes the closest one below.
  doc = Json({{"ids", ArgValue::StringList{"beta", "alpha/1.9", "suite"}}});
  std::vector<std::string> got;
  for (const auto& r : doc)
    got.push_back(r["id"].get<std::string>() + "/" + r["version"].get<std::string>());
  // alpha/1.9 resolves to 1.0.0, because 2.0.0 lies above it and 1.5.0 is not offered here. The
  // three records at 1.0.0 keep the order in which the call named them, which is not the
  // catalogue's, where suite comes first. beta 1.2.0 sorts behind them, apart from the other beta.
  EXPECT_EQ(got,
            (std::vector<std::string>{"beta/1.0.0", "alpha/1.0.0", "suite/1.0.0", "beta/1.2.0"}));
  // suite's single archive has \"*\" for system, architecture and address, and the answer marks
  // such a package as virtual.
  EXPECT_EQ(doc[2]["virtual"], true);
  // alpha 2.0.0 is not installed and so gets no installations, although alpha 1.0.0 is: a
  // dependency with a version does not settle for another one. beta names no version and gets the
  // folder of 1.2.0.
  EXPECT_EQ(
      doc[2]["dependencies"],
      json::Value::parse(R"([{"id":"alpha","version":"2.0.0"},{"id":"beta","installations":[")" +
                         b12_.Path + "\"]}]"));

  EXPECT_EQ(Text({{"ids", ArgValue::StringList{"alpha/1.0.0"}}}),
            "Packages content:\n"
            "  Id: alpha\n  Version: 1.0.0\n  Label: Alpha\n  Installer type: archive\n"
            "  Package type: tools\n  Installation:\n    " +
                a1_.Path + "\n    " + a1b_.Path + "\n\n");
}

// A package that is only advertised stays visible, and the answer says how to get access to it.
// The advice depends on the session: log in first, and contact sales once logged in.
TEST_F(ListCatalogueTest, AdvertisedRestrictedEntrySignedOutAndIn) {
  json::Value doc = Json({{"ids", ArgValue::StringList{"locked", "beta/1.0.0"}}});
  ASSERT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc[0]["id"], "locked");
  EXPECT_EQ(doc[0]["restrictedAction"], "login");
  // The action is added behind the members of the record itself.
  EXPECT_EQ(Keys(doc[0]).back(), "restrictedAction");
  EXPECT_FALSE(doc[1].contains("restrictedAction"));
  std::string text = Text({{"ids", ArgValue::StringList{"locked"}}});
  EXPECT_NE(text.find("  Id: locked\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n\n  Restricted package. Run 'kelt auth login' for access.\n"),
            std::string::npos)
      << text;

  // Signed in: both answers tell the user to contact sales.
  auto saved = currentSessionIsLoggedInFn;
  // The session check is a replaceable function outside the fixture, so the replacement lasts
  // until it is put back.
  currentSessionIsLoggedInFn = [] { return true; };
  doc = Json({{"ids", ArgValue::StringList{"locked"}}});
  text = Text({{"ids", ArgValue::StringList{"locked"}}});
  // Put back before the checks below, so the original is in place again whatever they find.
  currentSessionIsLoggedInFn = saved;
  EXPECT_EQ(doc[0]["restrictedAction"], "contact-sales");
  EXPECT_NE(text.find("  Restricted package. Contact sales: https://sales\n"), std::string::npos)
      << text;
}

// Covers the versions-only listing for one id and for several, and then a version filter that
// leaves nothing, which is an error and not an empty listing.
TEST_F(ListCatalogueTest, Versions) {
  auto [text, err] =
      core_->List({{"ids", ArgValue::StringList{"beta"}}, {"listVersions", true}, {"json", true}});
  ASSERT_FALSE(err) << err.Message();
  json::Value v;
  ASSERT_FALSE(json::Parse(text, v)) << text;
  std::vector<std::string> versions = v.get<std::vector<std::string>>();
  std::sort(versions.begin(), versions.end());  // the catalogue's order is not fixed
  EXPECT_EQ(versions, (std::vector<std::string>{"1.0.0", "1.2.0"}));
  // Two ids: one heading, named after the first entry's id, all versions below it.
  std::string out = Text({{"ids", ArgValue::StringList{"gamma", "beta"}}, {"listVersions", true}});
  // Searching backwards from position 0 can match only at the start, so this checks that the
  // output begins with the heading. The next check searches from position 1 and so finds any
  // second heading.
  EXPECT_EQ(out.rfind("Versions for package ", 0), 0u) << out;
  EXPECT_EQ(out.find("Versions for package ", 1), std::string::npos) << out;
  // gamma and beta both offer 1.0.0, so that line may come from either; 1.2.0 can only come from
  // beta.
  for (const char* line : {"  1.0.0\n", "  1.2.0\n"})
    EXPECT_NE(out.find(line), std::string::npos) << out;
  // A filter that matches nothing.
  EXPECT_EQ(core_->List({{"ids", ArgValue::StringList{"beta"}}, {"filterVersion", "9.9.9"}})
                .second.Message(),
            "No packages are found");
}

// With `deps` set, the answer holds the requested packages and also what they depend on. The same
// graph is checked as a flat JSON list and as text grouped by engine.
TEST_F(ListCatalogueTest, DependencyGraphs) {
  json::Value doc =
      Json({{"ids", ArgValue::StringList{"alpha"}}, {"deps", true}, {"filterVersion", "2.0.0"}});
  ASSERT_TRUE(doc.is_array()) << doc.dump();
  std::vector<std::string> got;
  for (const auto& d : doc)
    got.push_back(d["id"].get<std::string>() + "/" + d.value("version", std::string()));
  // alpha 2.0.0 asks for beta without a version, which resolves to 1.2.0, the newest beta in the
  // catalogue. The requested package comes ahead of its dependency.
  EXPECT_EQ(got, (std::vector<std::string>{"alpha/2.0.0", "beta/1.2.0"}));

  std::string text = Text({{"ids", ArgValue::StringList{"alpha/2.0.0"}}, {"deps", true}});
  EXPECT_EQ(text.rfind("All Packages:\n", 0), 0u) << text;
  EXPECT_NE(text.find("\nPackages By Engine:\nEngine: archive\n  alpha\n    Version: 2.0.0\n"
                      "  beta\n    Version: 1.2.0\n"),
            std::string::npos)
      << text;

  // "*": the whole catalogue at once.
  doc = Json({{"ids", ArgValue::StringList{"*"}}, {"deps", true}});
  // A set is enough here, because the check asks only that these ids are present, not in what
  // order or how often.
  std::set<std::string> ids;
  for (const auto& d : doc) ids.insert(d["id"].get<std::string>());
  EXPECT_TRUE(ids.count("gamma") && ids.count("locked") && ids.count("suite")) << doc.dump();

  // An id the catalogue does not have fails the graph call and yields no partial text.
  auto [none, err] = core_->List({{"ids", ArgValue::StringList{"nosuch"}}, {"deps", true}});
  EXPECT_TRUE(err);
  EXPECT_EQ(none, "");
}

// A recipe file names the packages in place of ids. No published entry is called ghost, so the
// same unresolvable dependency is tried first as optional and then as required.
TEST_F(ListCatalogueTest, RecipeGraphToleratesOptionalPackages) {
  const std::string recipe = kelt::testing::TestHome() + "/pkgs.kelt";
  WriteTestFile(recipe,
                "[dependency]\nbeta = \"1.0.0\"\n"
                "ghost = {version = \"1.0.0\", installer = \"archive\", optional = true}\n");
  json::Value doc = Json({{"fileName", recipe}});
  ASSERT_EQ(doc.size(), 1u) << doc.dump();
  EXPECT_EQ(doc[0]["id"], "beta");
  // The warning goes to the reports and not into the printed output, which Json has just checked
  // to be empty. A JSON answer therefore stays parseable even when an optional package is dropped.
  EXPECT_NE(Reports().find("Warning: dependency preparation error for the optional package "
                           "ghost/1.0.0: "),
            std::string::npos)
      << Reports();

  // Only the optional flag is gone from the recipe, so the failure below comes from that
  // difference alone: one required package that cannot be prepared fails the whole listing, beta
  // included.
  WriteTestFile(recipe,
                "[dependency]\nbeta = \"1.0.0\"\n"
                "ghost = {version = \"1.0.0\", installer = \"archive\"}\n");
  auto [text, err] = core_->List({{"fileName", recipe}, {"json", true}});
  EXPECT_EQ(err.Message().rfind("error preparing dependencies for package ghost/1.0.0: ", 0), 0u)
      << err.Message();
  EXPECT_EQ(text, "");

  // A dependency shared by two packages of the recipe is listed once, in both lists.
  WriteTestFile(recipe, "[dependency]\nalpha = \"2.0.0\"\nbeta = \"1.2.0\"\n");
  doc = Json({{"fileName", recipe}});
  std::vector<std::string> got;
  for (const auto& d : doc)
    got.push_back(d["id"].get<std::string>() + "/" + d.value("version", std::string()));
  // beta 1.2.0 is reached twice, as a line of the recipe and as a dependency of alpha 2.0.0, and
  // must appear once.
  EXPECT_EQ(got, (std::vector<std::string>{"alpha/2.0.0", "beta/1.2.0"}));
  const std::string listed = Text({{"fileName", recipe}});
  EXPECT_NE(listed.find("\nPackages By Engine:\nEngine: archive\n  alpha\n    Version: 2.0.0\n"
                        "  beta\n    Version: 1.2.0\n"),
            std::string::npos)
      << listed;
  // Read from the inside out: find the engine section, find the first beta line in it, step one
  // character past its start, and expect no further beta line. The check above has already
  // required that first line to exist.
  EXPECT_EQ(listed.find("  beta\n", listed.find("  beta\n", listed.find("Packages By Engine")) + 1),
            std::string::npos)
      << listed;
}

// The two kinds of damage are treated differently. A broken local.json costs only the installation
// paths, while a broken catalogue fails the call, since there is nothing left to list.
TEST_F(ListCatalogueTest, BrokenCatalogueFileAndUnreadableLocals) {
  // Unreadable installed packages: the content is listed without installations.
  WriteTestFile(KeltDir() + "/local.json", "{not json");
  json::Value doc = Json({{"ids", ArgValue::StringList{"alpha/1.0.0"}}});
  ASSERT_EQ(doc.size(), 1u);
  // With the file SetUp saved, this version would show two folders, so their absence comes from
  // the overwritten file.
  EXPECT_FALSE(doc[0].contains("installations"));

  site_.Publish({"{\"id\": 5}"});
  // No arguments lists the ids and the second set lists content, so both ways of reading the
  // catalogue must refuse the file with an error that names it.
  for (const Args& a : {Args{}, Args{{"ids", ArgValue::StringList{"alpha"}}}}) {
    auto [text, err] = core_->List(a);
    EXPECT_NE(err.Message().find("parsing error: "), std::string::npos) << err.Message();
    EXPECT_NE(err.Message().find("JSON file "), std::string::npos) << err.Message();
    EXPECT_EQ(text, "");
  }
}

// Catalogue files of odd, wrong or malformed entries, each as its list of entries.
std::vector<std::pair<const char*, std::vector<std::string>>> OddCatalogues() {
  // Each case is a label for the failure trace and the raw text of its entries. No expected result
  // is stored, because the tests derive it from json::Unmarshal, so a new case needs nothing more.
  // The nesting case with 510 lists reaches 512 levels in all, counting the entry's object and the
  // catalogue's own list around them.
  return {
      {"a wrong type where the ids do not look",
       {R"({"id":"a","label":5})", R"({"id":"b","hidden":"yes"})"}},
      {"a wrong type deeper down",
       {R"({"id":"a","archives":[{"os":"linux","arch":"amd64","url":7}]})"}},
      {"a wrong type in a list", {R"({"id":"a","tags":["x",1]})"}},
      {"a wrong type in a map", {R"({"id":"a","keltPropertyMap":{"k":1}})"}},
      {"a wrong type in a dependency", {R"({"id":"a","dependencies":[{"id":2}]})"}},
      {"a list for a flag", {R"({"id":"a","saveContent":[true]})"}},
      {"a number beyond a double for a text", {R"({"id":"a","version":1e400})"}},
      {"a number beyond a double where nothing reads it", {R"({"id":"a","x":1e400})"}},
      {"a wrong type the filter reads", {R"({"id":"a","subPackage":"no"})"}},
      {"an id of the wrong type", {R"({"id":5})"}},
      {"half a surrogate pair in a text", {R"({"id":"a","description":"\ud800 x"})"}},
      {"nulls", {"null", R"({"id":"a","label":null,"archives":null,"tags":[null]})"}},
      {"keys in other letter cases, and twice",
       {R"({"ID":"a","Id":"b"})", R"({"id":"c","packageType":"system","PACKAGETYPE":"tools"})",
        R"({"id":"d","Archives":[{"OS":"linux","ARCH":"amd64"}],"archives":[{"os":"x"}]})"}},
      {"nested values where nothing reads them",
       {R"({"id":"a","extra":{"b":[1,2.5,{"c":null}],"d":true}})"}},
      {"a record where a list belongs", {R"({"id":"a","archives":{"os":"linux"}})"}},
      {"nesting beyond the limit where nothing reads it",
       {R"({"id":"a","x":)" + std::string(600, '[') + std::string(600, ']') + "}"}},
      {"nesting at the limit where nothing reads it",
       {R"({"id":"a","x":)" + std::string(510, '[') + std::string(510, ']') + "}"}},
      {"invalid UTF-8 in a text and in a key",
       {"{\"id\":\"a\xff\",\"label\":\"\xc3\"}", "{\"id\":\"b\",\"l\xe9bel\":1}"}},
      {"escapes and characters beyond ASCII",
       {R"({"id":"a\u00e9\ud83d\ude00","description":"\"q\" \\ \/ \b\f\n\r\t é 😀"})"}},
      {"a misspelt literal", {R"({"id":"a","hidden":tru})"}},
      {"a misspelt literal where nothing reads it", {R"({"id":"a","x":[nul]})"}},
      {"a trailing comma", {R"({"id":"a","tags":["x",]})"}},
      {"a control character in a text", {"{\"id\":\"a\x01\"}"}},
      {"numbers at and beyond 64 bits where nothing reads them",
       {R"({"id":"a","x":[18446744073709551615,18446744073709551616,-0,1.5e-3]})"}},
  };
}

// What the catalogue's whole records of `entries` give, as the site publishes them.
std::string CatalogueText(const std::vector<std::string>& entries) {
  // For two entries A and B the text is \"[\\nA,\\nB\\n]\". The layout should stay the one the
  // site writes, since the tests compare parse errors of this text with those of the published
  // file, and an error that names a position would differ if the layouts did.
  std::string doc = "[";
  for (size_t i = 0; i < entries.size(); ++i) doc += (i ? ",\n" : "\n") + entries[i];
  return doc + "\n]";
}

// The ids are read from a few fields of each entry, yet a catalogue file is taken or refused
// as the whole records read it: the same ids, or the same error.
TEST_F(ListCatalogueTest, TheIdsReadAsTheWholeRecordsRead) {
  for (const auto& [what, entries] : OddCatalogues()) {
    SCOPED_TRACE(what);
    site_.Publish(entries);
    const std::string doc = CatalogueText(entries);
    std::vector<Package> whole;
    // Decoding every entry in full is the yardstick here; its outcome decides which of the two
    // branches below applies.
    const Error wholeErr = json::Unmarshal(doc, whole);
    // Repeats the selection on full records: installable, not a system package, not a sub-package,
    // and each id only at its first occurrence. A new rule for selectable ids has to be added here
    // as well.
    std::vector<std::string> want;
    for (const auto& p : whole)
      if (p.IsInstallable() && p.PackageType != "system" && !p.SubPackage &&
          std::find(want.begin(), want.end(), p.Id) == want.end())
        want.push_back(p.Id);

    auto [text, err] = core_->List({{"json", true}});
    if (wholeErr) {
      EXPECT_EQ(text, "");
      EXPECT_EQ(err.Message().rfind("JSON file ", 0), 0u) << err.Message();
      // Only the beginning and the end of the message are compared, because the part between them
      // depends on the file that was read.
      const std::string tail = " parsing error: " + wholeErr.Message();
      // The smaller of the two lengths is subtracted so that a message shorter than `tail` is
      // compared whole and fails normally. With 10 characters against 30, a plain subtraction
      // would wrap around and substr would throw.
      EXPECT_EQ(
          err.Message().substr(err.Message().size() - std::min(err.Message().size(), tail.size())),
          tail);
    } else {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(text, json::MarshalIndent(want, "", " "));
    }
  }
}

// The Core's read of the catalogue file the site publishes gives the installable records
// Unmarshal gives of it, or its error.
TEST_F(ListCatalogueTest, TheCatalogueReadsAsUnmarshalReads) {
  // Unlike the test of the ids, this one compares whole records, so system packages and
  // sub-packages count too and repeated ids stay.
  for (const auto& [what, entries] : OddCatalogues()) {
    SCOPED_TRACE(what);
    const std::string doc = CatalogueText(entries);
    std::vector<Package> whole;
    const Error wholeErr = json::Unmarshal(doc, whole);

    site_.Publish(entries);
    auto [read, err] = readManifest(*core_, std::nullopt, "");
    if (wholeErr) {
      EXPECT_EQ(err.Message().rfind("JSON file ", 0), 0u) << err.Message();
      const std::string tail = " parsing error: " + wholeErr.Message();
      EXPECT_EQ(
          err.Message().substr(err.Message().size() - std::min(err.Message().size(), tail.size())),
          tail);
      // A refused file has no records to compare, so the next case follows.
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    std::vector<Package> want;
    for (auto& p : whole)
      if (p.IsInstallable()) want.push_back(p);
    // Fatal on purpose, because the loop below indexes `want` by positions in `read`.
    ASSERT_EQ(read.size(), want.size());
    for (size_t i = 0; i < read.size(); ++i) {
      // The source address is filled in while the Core reads the file and cannot come from the
      // bare text, so it is copied over to leave the other fields to be compared.
      want[i].SourceUrl = read[i].SourceUrl;
      // Comparing the serialised form covers every field that is written out, without a
      // field-by-field list here.
      EXPECT_EQ(json::Marshal(read[i]), json::Marshal(want[i]));
    }
  }
}

// One list decodes the settings once, though both the defaults check and the sources look
// at them, and the next list decodes them again.
TEST_F(ListCatalogueTest, AListDecodesTheSettingsOnce) {
  const std::string settings = KeltDir() + "/settings.toml";
  for (int list = 0; list < 2; ++list) {
    // Created inside the loop, so each listing has its own scope and its own count. Exactly 1
    // rules out a second decode within a listing and, in the second round, an answer carried over
    // from the first.
    RecordScope scope;
    auto listed = core_->ListSelectableContent({{"packageIds", true}, {"json", true}});
    ASSERT_TRUE(listed && !listed->second);
    EXPECT_EQ(scope.memo()->Decodes(settings), 1) << "list " << list;
  }
}

// Every list reads the catalogue the site has now: a newer copy replaces what the list may
// have begun to read of the mirrored one.
TEST_F(ListCatalogueTest, AListAfterTheCatalogueChangedShowsTheNewOne) {
  // Made once and shared, since the catalogues published below differ only in the id of their
  // single entry.
  const std::string zip = site_.Archive("f.zip", {{"f/bin/tool", "#!/bin/sh\n", 0755}});
  struct Road {
    const char* what;
    std::function<std::string(const std::string& id)> ids;  // the ids the road lists
  };
  // Each road returns its ids with a space after each, so the result can be compared as one string
  // and an extra id left from an older catalogue shows up. The lambdas use the fixture's own
  // helpers and Core, so they must not outlive the test.
  const std::vector<Road> roads = {
      {"the selectable ids",
       [&](const std::string&) {
         json::Value v = Json({});
         std::string out;
         for (const auto& id : v) out += id.get<std::string>() + " ";
         return out;
       }},
      {"the content of an id",
       [&](const std::string& id) {
         // alpha was in the catalogue of SetUp but is in none published here. Asking for it as
         // well makes a listing that still reads the old copy show an id too many.
         json::Value v = Json({{"ids", ArgValue::StringList{id, "alpha"}}});
         std::string out;
         for (const auto& p : v) out += p["id"].get<std::string>() + " ";
         return out;
       }},
      {"the content of every selectable id",
       [&](const std::string&) {
         auto listed = core_->ListSelectableContent({{"packageIds", true}, {"json", true}});
         EXPECT_TRUE(listed && !listed->second);
         std::string out;
         if (listed)
           for (const auto& p : listed->first) out += p.Id + " ";
         return out;
       }},
  };
  for (size_t k = 0; k < roads.size(); ++k) {
    SCOPED_TRACE(roads[k].what);
    // Each road first on the copy it mirrored, then right after the site has a newer one.
    for (const char* name : {"first-", "second-"}) {
      // The road's number is part of the id, giving first-0 and second-0, then first-1 and so on.
      // No id is used twice, so a catalogue kept from an earlier round or road cannot pass for the
      // current one.
      const std::string id = name + std::to_string(k);
      site_.Publish({ArchiveEntry(id, "1.0.0", zip)});
      EXPECT_EQ(roads[k].ids(id), id + " ");
    }
  }
}

}  // namespace
}  // namespace kelt::kelt_core::commands
