/*
 * Pins down how package references and recipes behave: parsing a reference text, writing it back,
 * deciding whether it is complete, looking packages up in a recipe, comparing recipes, their JSON
 * form, and the two validators. The checks are mostly tables of input and exact expected text, so
 * the wording of errors and log lines is part of the contract. Tests in the MetadataRecipe fixture
 * also read what was logged, because the fixture swaps the global log hooks for its own and puts
 * the old ones back afterwards.
 */
#include "kelt_core/metadata/recipe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "kelt_core/metadata/log_hooks.h"

namespace kelt::kelt_core::metadata {
namespace {

// "id=.. v=.. user=.. channel=.. [prerelease] [force] [tools]" or "error: ...".
std::string Describe(const std::pair<RecipePackage, Error>& r) {
  // An error hides the package half of the pair, so the error rows say nothing about what the
  // parser left in it.
  if (r.second) return "error: " + r.second.Message();
  const RecipePackage& p = r.first;
  // The id is written even when empty, which is why an empty text gives "id=". The other parts
  // appear only when set, so a row also proves that the parts it does not name stayed empty.
  std::string out = "id=" + p.Id;
  if (!p.Version.empty()) out += " v=" + p.Version;
  if (!p.User.empty()) out += " user=" + p.User;
  if (!p.Channel.empty()) out += " channel=" + p.Channel;
  if (p.PreRelease) out += " prerelease";
  if (p.Force) out += " force";
  if (!p.PackageType.empty()) out += " type=" + p.PackageType;
  return out;
}

TEST(MetadataRef, ReadsReferenceTexts) {
  struct Case {
    const char* ref;
    const char* want;
  };
  // A part after the slash that does not read as a version becomes the channel: "pkg/stable" gives
  // channel=stable, "pkg/1.2.3" a version. Surplus parts are dropped without an error: a second
  // "@" loses the user, and a fourth slash part loses the channel. A misplaced or malformed "~" is
  // refused instead.
  Case cases[] = {
      {"pkg", "id=pkg"},
      {"pkg@me", "id=pkg user=me"},
      {"pkg@a@b", "id=pkg"},
      {"pkg/1.2.3", "id=pkg v=1.2.3"},
      {"pkg/1.2.3@me/stable", "id=pkg v=1.2.3 user=me channel=stable"},
      {"pkg@me/stable", "id=pkg user=me channel=stable"},
      {"pkg/stable", "id=pkg channel=stable"},
      {"pkg/latest/stable", "id=pkg channel=stable"},
      {"pkg/1.0/stable/extra", "id=pkg v=1.0"},
      {"pkg/4.4.1.0", "id=pkg v=4.4.1.0"},
      {"pkg/~1.2|force", "id=pkg v=~1.2 force"},
      {"pkg/~", "id=pkg v=~"},
      {"pkg/>=1.0 <2.0", "id=pkg channel=>=1.0 <2.0"},  // a range is no version here
      {"pkg/1.~2", "error: wrong references pkg/1.~2: 1.~2 is not Tilda version"},
      {"pkg/~1.x",
       "error: wrong references pkg/~1.x: version: ~1.x - segment \"x\" must be numeric for ~ "
       "compatibility"},
      // Qualifiers are whole tokens after the first "|", each cut at "#".
      {"pkg/1.0|prerelease|force|tool-requires", "id=pkg v=1.0 prerelease force type=tools"},
      {"pkg/1.0|force#rev1", "id=pkg v=1.0 force"},
      {"pkg/1.0|forced|pre", "id=pkg v=1.0"},
      {"forcefield/1.0", "id=forcefield v=1.0"},
      {"prerelease-kit/1.0", "id=prerelease-kit v=1.0"},
      {"pkg@forceteam", "id=pkg user=forceteam"},
      {"tool-requires/1.0@team/force", "id=tool-requires v=1.0 user=team channel=force"},
      {"", "id="},
      {"|force", "id= force"},
  };
  for (const auto& c : cases) EXPECT_EQ(Describe(MakeRecipeFromRef(c.ref)), c.want) << c.ref;
}

TEST(MetadataRef, RefusesFilePaths) {
  // These show the traits that mark a path: a leading slash or dot segment, a backslash, a drive
  // letter, or a known file ending in upper or lower case. The last entry has the lone byte 0xE9
  // before ":/", which counts as a drive letter too.
  const char* paths[] = {"./recipe.toml", "/tmp/x",   "C:/x",        "c:\\x",       "a\\b",
                         "pkg.kelt",      "PKG.TOML", "dir/r.JSON",  "../x",        "x.yml",
                         "x.yaml",        "x.xml",    "proj.vnconf", "\xe9:/latin1"};
  for (const char* p : paths) {
    // The expected text runs the path through Quote as well, so it follows whatever quoting
    // applies to backslashes and the raw byte.
    EXPECT_EQ(MakeRecipeFromRef(p).second.Message(),
              Quote(p) +
                  " looks like a file path, not a package reference; use the -f flag to install "
                  "from a file")
        << p;
  }
  // Near misses that must stay references: a digit before ":/" is no drive, ".json" counts only at
  // the very end, and ".kelt2" is not ".kelt".
  const char* refs[] = {"pkg/1.2.3", "pkg.v2/1.0", "pkg.json.d/1", "1:/x", "pkg.kelt2"};
  for (const char* r : refs) EXPECT_TRUE(MakeRecipeFromRef(r).second.ok()) << r;
}

TEST(MetadataRef, WritesReferencesAndReadsThemBack) {
  RecipePackage p;
  p.Id = "pkg";
  p.Version = "1.0";
  p.User = "me";
  p.Channel = "stable";
  p.PreRelease = p.Force = true;
  p.PackageType = "tools";
  p.InstallerType = "archive";
  // For "archive" the user, channel and flags are left out although all of them are set above.
  EXPECT_EQ(p.MakeRef(), "pkg/1.0");
  // Without a version the slash goes too, so the result is "pkg" and not "pkg/".
  p.Version = "";
  EXPECT_EQ(p.MakeRef(), "pkg");
  p.Version = "1.0";
  p.InstallerType = "conan";
  // Only the installer changed since the first check, and now the full form appears. The type
  // "tools" is spelled "tool-requires" in the text, and the qualifiers have a fixed order.
  EXPECT_EQ(p.MakeRef(), "pkg/1.0@me/stable|prerelease|force|tool-requires");
  // IdVersion stays short even for conan, where MakeRef adds the rest.
  EXPECT_EQ(p.IdVersion(), "pkg/1.0");

  struct Case {
    const char* version;
    const char* user;
    const char* channel;
    bool prerelease, force;
    const char* type;
  };
  // The rows leave out different parts, so the writer must not leave separators behind that the
  // reader would take for something else. The first row is written as
  // lib/1.0@me/stable|prerelease|force|tool-requires.
  Case cases[] = {
      {"1.0", "me", "stable", true, true, "tools"},
      {"", "me", "", false, true, ""},
      {"~2.1", "", "", true, false, ""},
      {"3.1.4.1", "u", "c", false, false, "tools"},
  };
  for (const auto& c : cases) {
    RecipePackage q;
    q.Id = "lib";
    q.InstallerType = "conan";
    q.Version = c.version;
    q.User = c.user;
    q.Channel = c.channel;
    q.PreRelease = c.prerelease;
    q.Force = c.force;
    q.PackageType = c.type;
    auto [back, err] = MakeRecipeFromRef(q.MakeRef());
    ASSERT_TRUE(err.ok()) << q.MakeRef();
    // The reference text does not carry the installer, so it is set by hand before the whole
    // records are compared.
    back.InstallerType = "conan";
    EXPECT_EQ(back, q) << q.MakeRef();
  }
}

// For conan the reference text decides: it needs an id, a version, a user and a revision after
// "#", while the channel may be missing. A package id after ":" is allowed, but "#:x" fails
// because the revision before the colon is empty. Filled Id and Version fields do not make up for
// a missing reference.
TEST(MetadataRef, CompleteReferences) {
  struct Case {
    const char* installer;
    const char* id;
    const char* version;
    const char* reference;
    bool want;
  };
  // The other installers differ. "p2" needs both a version and a reference, "archive" is content
  // with id plus version or with a reference alone, and "git" is not complete even with all three
  // filled.
  Case cases[] = {
      {"conan", "", "", "mylib/1.3@me/stable#abc123", true},
      {"conan", "", "", "mylib/1.3@me#abc123", true},
      {"conan", "", "", "mylib/1.3@me/stable#abc123:pkgid", true},
      {"conan", "", "", "mylib/1.3@me/stable#abc%x", true},
      {"conan", "", "", "mylib/1.3@me/stable", false},
      {"conan", "", "", "mylib@me/stable#abc", false},
      {"conan", "", "", "mylib/1.3@/stable#abc", false},
      {"conan", "", "", "mylib/1.3@me#", false},
      {"conan", "", "", "mylib/1.3@me#:x", false},
      {"conan", "", "", "/1.3@me#abc", false},
      {"conan", "", "", "mylib/@me#abc", false},
      {"conan", "mylib", "1.3", "", false},
      {"p2", "", "1.0", "p2:ref", true},
      {"p2", "", "1.0", "", false},
      {"p2", "", "", "p2:ref", false},
      {"archive", "a", "1.0", "", true},
      {"archive", "a", "", "", false},
      {"archive", "", "", "https://h/a.zip", true},
      {"git", "a", "1.0", "ref", false},
  };
  for (const auto& c : cases) {
    RecipePackage p;
    p.InstallerType = c.installer;
    p.Id = c.id;
    p.Version = c.version;
    p.Reference = c.reference;
    EXPECT_EQ(p.IsCompleteReference(), c.want) << c.installer << " " << c.reference;
  }
}

// Catches log lines in log_ so that a test can check them next to the returned value. The
// framework builds a new fixture object per test, so log_ starts empty, but inside a test it has
// to be cleared by hand between checks.
class MetadataRecipe : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_error_ = LogErrorFn;
    saved_info_ = LogInfoFn;
    // The hooks capture this, so they must not outlive the fixture. The prefix keeps the level
    // visible, since both hooks write to the same vector.
    LogErrorFn = [this](const std::string& m) { log_.push_back("ERROR " + m); };
    LogInfoFn = [this](const std::string& m) { log_.push_back("INFO " + m); };
  }
  // Runs before the fixture is destroyed, even after a failed assertion, so no later log call
  // reaches a dead log_.
  void TearDown() override {
    LogErrorFn = saved_error_;
    LogInfoFn = saved_info_;
  }
  // Builds a package with just these four fields set. The default installer matters: a package
  // with an empty one is passed over by FindInstallablePackage.
  static RecipePackage Pkg(const char* id, const char* version, const char* installer = "archive",
                           const char* reference = "") {
    RecipePackage p;
    p.Id = id;
    p.Version = version;
    p.InstallerType = installer;
    p.Reference = reference;
    return p;
  }
  std::vector<std::string> log_;
  LogLineFn saved_error_, saved_info_;
};

TEST_F(MetadataRecipe, FindInstallablePackage) {
  Recipe r;
  // The two 1.5 entries differ only in their reference, which tells which of them was picked.
  // Version 1.7 has no installer and must not be found, and "bad!" is there to make a comparison
  // fail.
  r.Packages = {
      Pkg("a", "1.0"),
      Pkg("a", "1.5", "archive", "first"),
      Pkg("a", "1.5", "archive", "second"),
      Pkg("a", "2.0"),
      Pkg("a", "1.7", ""),
      Pkg("b", "1.0"),
      Pkg("b", "bad!"),
      Pkg("z", "0.0.0-rc1"),
  };
  struct Case {
    const char* id;
    const char* version;
    const char* want;  // "version reference", or "" for none
    const char* log;   // the one line logged, or ""
  };
  // An empty version and "~" both ask for the newest. "~1" gives 1.5, as 2.0 is out of range and
  // 1.7 has no installer. For "b" the unreadable "bad!" ends the search with nothing, although 1.0
  // would fit "~1". The "z" row guards the starting point: 0.0.0-rc1 sorts below 0.0.0, so a
  // search that began with 0.0.0 as its best would miss it.
  Case cases[] = {
      {"a", "", "2.0 ", ""},
      {"a", "~", "2.0 ", ""},
      {"a", "~1", "1.5 second", ""},  // the last of equal versions in range
      {"a", "1.5", "1.5 first", ""},  // an equal text at once
      {"a", "1.7", "",
       "INFO Recipe, FindInstallablePackage: Package a; version: 1.7 not found in the recipe"},
      {"a", "~3", "",
       "INFO Recipe, FindInstallablePackage: Package a; version: ~3 not found in the recipe"},
      {"a", "~x", "",
       "ERROR Recipe, FindInstallablePackage: Package a; version: ~x - version conversion error: "
       "version: ~x - segment \"x\" must be numeric for ~ compatibility"},
      {"a", "bad!", "",
       "ERROR Recipe, FindInstallablePackage: Package a; version: bad!; error: Invalid Semantic "
       "Version - malformed version error"},
      {"b", "~1", "",
       "ERROR Recipe, FindInstallablePackage: Package b; version: bad!, conversion error: Invalid "
       "Semantic Version"},
      {"z", "", "0.0.0-rc1 ", ""},
  };
  for (const auto& c : cases) {
    log_.clear();
    auto got = r.FindInstallablePackage(c.id, c.version);
    // A found package without a reference gives "2.0 " with its trailing space, so it cannot be
    // mistaken for the empty text that means none.
    EXPECT_EQ(got ? got->Version + " " + got->Reference : "", c.want) << c.id << " " << c.version;
    if (*c.log) {
      EXPECT_EQ(log_, std::vector<std::string>{c.log}) << c.id << " " << c.version;
    } else {
      EXPECT_TRUE(log_.empty()) << c.id << " " << c.version;
    }
  }
  log_.clear();
  // A recipe without packages returns nothing silently, unlike a miss in a filled one, which logs.
  EXPECT_FALSE(Recipe{}.FindInstallablePackage("a", "1").has_value());
  EXPECT_TRUE(log_.empty());
}

TEST_F(MetadataRecipe, FindPackagePrefersExactThenBoundaryPrefix) {
  struct Case {
    std::vector<const char*> versions;
    const char* wanted;
    int index;  // position in the recipe, -1 for none
  };
  // An exact version wins over an earlier prefix. "1.2" serves 1.2.9, because the prefix ends at a
  // dot. An entry without a version serves any request in these rows, and so does 7.0, the single
  // entry for its id. With 2.0 and 3.0 present, 2.5 yields 2.0, but 1.0 yields nothing as both are
  // newer.
  Case cases[] = {
      {{"1.2", "1.2.3"}, "1.2.3", 1},    {{"1.2", "1.2.3"}, "1.2.9", 0},
      {{"1.1", "1.10"}, "1.10", 1},      {{"", "2.0"}, "5", 0},
      {{"1.0", "2.0"}, ">=1.0 <3.0", 1}, {{"7.0"}, "1.0", 0},
      {{"2.0", "3.0"}, "2.5", 0},        {{"2.0", "3.0"}, "1.0", -1},
  };
  for (const auto& c : cases) {
    Recipe r;
    for (const char* v : c.versions) r.Packages.push_back(Pkg("c", v, "conan"));
    // A package with another id goes into each recipe, so a lookup that ignored the id would see
    // one candidate too many. It must also be absent from the dump in the error below.
    r.Packages.push_back(Pkg("other", "1.0"));
    RecipePackage* got = r.FindPackage("c", c.wanted);
    // The result points into Packages, so subtracting data() gives its index. Such a pointer is
    // good only until the vector is resized or reallocated.
    EXPECT_EQ(got == nullptr ? -1 : static_cast<int>(got - r.Packages.data()), c.index) << c.wanted;
  }
  // Of all the rows only the last one may log. The assertion also guards the access to log_[0].
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0],
            "ERROR FindPackage: No recipe found for id: c, version: 1.0; recipe packages: [{Id:c "
            "Version:2.0 PreRelease:false Force:false InstallerType:conan PackageType: User: "
            "Channel: Reference: CompatibleVersion: Optional:false} {Id:c Version:3.0 "
            "PreRelease:false Force:false InstallerType:conan PackageType: User: Channel: "
            "Reference: CompatibleVersion: Optional:false}]");

  log_.clear();
  Recipe r;
  r.Packages = {Pkg("a", "1")};
  // An unknown id is logged as INFO, whereas a known id with no fitting version gave an ERROR
  // above.
  EXPECT_EQ(r.FindPackage("z", "1"), nullptr);
  EXPECT_EQ(log_, std::vector<std::string>{
                      "INFO Recipe, FindPackage: Package z; version: 1 not found in the recipe"});
  r.FindPackage("a", "")->Force = true;
  EXPECT_TRUE(r.Packages[0].Force) << "the recipe's own element";
}

TEST_F(MetadataRecipe, SettingsEqualityAndCompleteness) {
  Recipe r;
  r.Settings = {{"dependency-check", "false"}};
  // A key is split at its first dot: "conan.a.b" belongs to "conan" under the name "a.b".
  // "noprefix" has no dot and so belongs to no engine, not even one of that name.
  r.EngineSettings = {
      {"conan.remote", "x"}, {"conan.a.b", "y"}, {"archive.site", "z"}, {"noprefix", "w"}};
  EXPECT_EQ(r.GetSetting("dependency-check"), std::make_pair(std::string("false"), true));
  // The second value tells a missing setting from one that is present but empty.
  EXPECT_EQ(r.GetSetting("missing"), std::make_pair(std::string(""), false));
  EXPECT_EQ(Recipe{}.GetSetting("x"), std::make_pair(std::string(""), false));
  EXPECT_EQ(r.GetEngineSettings("conan"),
            (std::map<std::string, std::string>{{"remote", "x"}, {"a.b", "y"}}));
  EXPECT_TRUE(r.GetEngineSettings("").empty());
  EXPECT_TRUE(r.GetEngineSettings("git").empty());
  EXPECT_TRUE(r.GetEngineSettings("noprefix").empty());

  auto recipe = [](std::vector<std::string> conan, std::vector<RecipePackage> pkgs) {
    Recipe x;
    x.Version = "1";
    x.ConanRepos = std::move(conan);
    x.Packages = std::move(pkgs);
    return x;
  };
  struct Case {
    Recipe a, b;
    bool want;
  };
  // Order does not matter, but repeats do. {a, a} and {a, b} have the same size and every item of
  // the first occurs in the second, so a one-way membership test would call them equal; the
  // swapped row covers the other direction. The last row differs in the installer alone.
  Case cases[] = {
      {recipe({"a", "b"}, {Pkg("p", "1"), Pkg("q", "2")}),
       recipe({"b", "a"}, {Pkg("q", "2"), Pkg("p", "1")}), true},
      {recipe({"a", "a"}, {}), recipe({"a", "b"}, {}), false},
      {recipe({"a", "b"}, {}), recipe({"a", "a"}, {}), false},
      {recipe({}, {Pkg("p", "1"), Pkg("p", "1")}), recipe({}, {Pkg("p", "1"), Pkg("q", "1")}),
       false},
      {recipe({}, {Pkg("p", "1")}), recipe({}, {Pkg("p", "1", "conan")}), false},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(cases[i].a.Equal(cases[i].b), cases[i].want) << "case " << i;
  Recipe other = r;
  EXPECT_TRUE(r.Equal(other));
  other.EngineSettings["conan.remote"] = "changed";
  EXPECT_FALSE(r.Equal(other));
  other = r;
  other.Version = "2";
  EXPECT_FALSE(r.Equal(other));

  // A recipe without packages does not count as complete.
  EXPECT_FALSE(Recipe{}.ContainsCompleteReferences());
  Recipe lock;
  lock.Packages = {Pkg("a", "1.0"), Pkg("lib", "1.3", "conan", "lib/1.3@me#r1")};
  EXPECT_TRUE(lock.ContainsCompleteReferences());
  EXPECT_TRUE(log_.empty());
  // Two incomplete packages are added but one log line is expected, as the check stops at the
  // first.
  lock.Packages.push_back(Pkg("lib2", "1.0", "conan", "lib2/1.0@me"));
  lock.Packages.push_back(Pkg("tool", "2.0", "git"));
  EXPECT_FALSE(lock.ContainsCompleteReferences());
  EXPECT_EQ(log_, std::vector<std::string>{"INFO Recipe, ContainsCompleteReferences: package "
                                           "lib2/1.0 is not a complete reference: lib2/1.0@me"});
  // Index 2 is lib2, so tool becomes the first incomplete package. It has no reference, and its
  // message therefore ends without one.
  lock.Packages.erase(lock.Packages.begin() + 2);
  log_.clear();
  EXPECT_FALSE(lock.ContainsCompleteReferences());
  EXPECT_EQ(log_, std::vector<std::string>{"INFO Recipe, ContainsCompleteReferences: package "
                                           "tool/2.0 is not a complete reference"});
}

TEST(MetadataRef, RecipeJson) {
  Recipe r;
  r.Version = "1";
  r.ConanRepos = {"conan-remote"};
  r.ArchiveRepos = {"https://site/<x>"};
  RecipePackage p;
  p.Id = "pkg";
  p.Version = "~1.2";
  p.PreRelease = p.Force = p.Optional = true;
  p.InstallerType = "conan";
  p.PackageType = "tools";
  p.User = "me";
  p.Channel = "stable";
  p.Reference = "pkg/1.2@me/stable#r";
  p.CompatibleVersion = "1";
  // The default package shows which key survives when empty: it is written as {"id":""} and
  // nothing else.
  r.Packages = {p, RecipePackage{}};
  r.Settings = {{"dependency-check", "true"}};
  r.EngineSettings = {{"conan.remote", "x"}};
  const char* want =
      R"({"version":"1","conan.repos":["conan-remote"],"archive.repos":["https://site/\u003cx\u003e"],)"
      R"("dependency":[{"id":"pkg","version":"~1.2","prerelease":true,"force":true,)"
      R"("installer":"conan","type":"tools","user":"me","channel":"stable",)"
      R"("ref":"pkg/1.2@me/stable#r","compatibleVersion":"1","optional":true},{"id":""}],)"
      R"("settings":{"dependency-check":"true"},"engine.settings":{"conan.remote":"x"}})";
  EXPECT_EQ(json::Marshal(r), want);
  EXPECT_EQ(json::Marshal(Recipe{}), "{}");

  Recipe back;
  ASSERT_TRUE(json::Unmarshal(want, back).ok());
  EXPECT_TRUE(back.Equal(r));
  // Equal ignores the order of packages, so this second comparison is what proves that reading
  // keeps it.
  EXPECT_EQ(back.Packages, r.Packages);

  RecipePackage q;
  // Keys match without regard to case, and the unknown key is skipped without an error.
  ASSERT_TRUE(json::Unmarshal(R"({"ID":"x","Installer":"p2","extra":1})", q).ok());
  EXPECT_EQ(q.Id, "x");
  EXPECT_EQ(q.InstallerType, "p2");
  EXPECT_EQ(json::Unmarshal(R"({"dependency":[{"id":"x","force":"yes"}]})", back).Message(),
            "json: cannot unmarshal string into Go struct field Recipe.dependency.force of type "
            "bool");
}

TEST(MetadataRef, ValidateRefs) {
  struct Case {
    std::vector<std::string> refs;
    const char* error;  // "" for valid
  };
  // Blanks around a reference are ignored, but one inside is refused. That is why "pkg/>=1.0 <2.0"
  // fails here although the range alone is a valid version. The text is cut at the first slash, so
  // "pkg/1.0/x" is reported as the bad version "1.0/x". The last row has two bad entries and
  // expects only the first to be reported.
  Case cases[] = {
      {{}, ""},
      {{"pkg", "*", "pkg/1.0", " pkg ", "a_b.c-d/~1.2", "pkg/>=1.0"}, ""},
      {{" "}, "invalid package id \" \": empty"},
      {{"a b"}, "invalid package id \"a b\": must not contain whitespace"},
      {{"pkg/>=1.0 <2.0"}, "invalid package id \"pkg/>=1.0 <2.0\": must not contain whitespace"},
      {{"/1.0"}, "invalid package id \"/1.0\": missing id before '/'"},
      {{"pkg/"}, "invalid package id \"pkg/\": missing version after '/'"},
      {{"pk@g"}, "invalid package id \"pk@g\": id contains invalid character '@'"},
      {{"pkg|force"}, "invalid package id \"pkg|force\": id contains invalid character '|'"},
      {{"pk\xc3\xa9"}, "invalid package id \"pké\": id contains invalid character 'é'"},
      {{"pkg/1.0@me"}, "invalid version \"1.0@me\": contains disallowed character '@'"},
      {{"pkg/1.0/x"}, "invalid version \"1.0/x\": contains disallowed character '/'"},
      {{".."}, "invalid package id \"..\": id must not be \".\" or \"..\""},
      {{"./1.0"}, "invalid package id \"./1.0\": id must not be \".\" or \"..\""},
      {{"..a", "a.."}, ""},
      {{"ok", "bad!", "/also-bad"},
       "invalid package id \"bad!\": id contains invalid character '!'"},
  };
  for (const auto& c : cases) {
    // The guard is needed because the first row has no refs, and indexing an empty vector is
    // undefined.
    EXPECT_EQ(ValidateRefs(c.refs).Message(), c.error) << (c.refs.empty() ? "" : c.refs[0]);
  }
}

TEST(MetadataRef, ValidateVersions) {
  // Later segments may hold letters in a plain version such as 1.x.0, but not after "~" or
  // together with a qualifier, as the rows "~1.x" and "1.a-rc" below show. "~1.0 2.0" passes
  // because "~" clashes only with comparison operators.
  const char* valid[] = {"",
                         "~",
                         "1",
                         "1.2.3",
                         "1.2.3.4",
                         "1.2.3.b20240101",
                         "4.4.1.0-beta",
                         "~1.2",
                         "~1.2.3-rc.1",
                         ">=1.0",
                         ">=1.0 <2.0",
                         "<2.0 1.0",
                         "~1.0 2.0",
                         "1.x.0",
                         " 1.0 ",
                         "<=1.0",
                         "1.2-rc-1"};
  for (const char* v : valid) EXPECT_TRUE(ValidateVersionAgainstKeltSpec(v).ok()) << v;

  struct Case {
    const char* version;
    const char* error;
  };
  // Several inputs break more than one rule, so the expected message also fixes which check speaks
  // first. "1.0  2.0" has two spaces and is reported as too many expressions. " x.1" is judged
  // without its leading blank but quoted with it.
  Case cases[] = {
      {"~1.0 <2.0",
       "invalid version \"~1.0 <2.0\": '~' cannot be combined with comparison operators (>, >=, <, "
       "<=)"},
      {">=1.0 ~2.0",
       "invalid version \">=1.0 ~2.0\": '~' cannot be combined with comparison operators (>, >=, "
       "<, <=)"},
      {">=~1.0", "invalid version \">=~1.0\": range operator cannot be combined with '~'"},
      {"x.1", "invalid version \"x.1\": must start with a numeric segment"},
      {" x.1", "invalid version \" x.1\": must start with a numeric segment"},
      {"1.2-", "invalid version \"1.2-\": qualifier must not be empty"},
      {"1.a-rc", "invalid version \"1.a-rc\": segment \"a\" is not numeric"},
      {"1..2", "invalid version \"1..2\": empty segment"},
      {"1.", "invalid version \"1.\": empty segment"},
      {"1.0 2.0 3.0",
       "invalid version \"1.0 2.0 3.0\": at most two range expressions separated by a single "
       "space are allowed"},
      {"1.0  2.0",
       "invalid version \"1.0  2.0\": at most two range expressions separated by a single space "
       "are allowed"},
      {"1.0+build", "invalid version \"1.0+build\": contains disallowed character '+'"},
      {"1.0\t2.0",
       "invalid version \"1.0\\t2.0\": must not contain whitespace other than a single separating "
       "space"},
      {"1.*", "invalid version \"1.*\": wildcard (*) is not allowed"},
      {"^1.0",
       "invalid version \"^1.0\": range operator '^' is not allowed (allowed: >, >=, <, <=, ~)"},
      {">=", "invalid version \">=\": missing version after range operator"},
      {"1.0<2.0", "invalid version \"1.0<2.0\": unexpected range operator inside \"1.0<2.0\""},
      {">>1", "invalid version \">>1\": unexpected range operator inside \">>1\""},
      {"1~2", "invalid version \"1~2\": '~' is only allowed as the first character"},
      {"~~1", "invalid version \"~~1\": '~' is only allowed as the first character"},
      {"-1", "invalid version \"-1\": expected numeric segments"},
      {"~ 1.0", "invalid version \"~ 1.0\": expected numeric segments"},
      {"~1.x", "invalid version \"~1.x\": segment \"x\" is not numeric"},
      {"~1.2-", "invalid version \"~1.2-\": qualifier must not be empty"},
      {"=1.0", "invalid version \"=1.0\": contains disallowed character '='"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ValidateVersionAgainstKeltSpec(c.version).Message(), c.error) << c.version;
}

}  // namespace
}  // namespace kelt::kelt_core::metadata
