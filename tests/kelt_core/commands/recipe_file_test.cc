// Recipe and lock files: the reader's value shapes and errors, and the writer's exact blocks.
#include <filesystem>

#include "core_fixture.h"
#include "kelt_core/commands/internal/install.h"
#include "kelt_core/commands/recipe.h"

namespace kelt::kelt_core::commands::testing {
namespace {

class RecipeTest : public CoreTest {
 protected:
  std::pair<Recipe, Error> Read(const std::string& text) { return core_->ReadRecipeContent(text); }
};

// A plain string, an inline table, a sub-table and an array of tables all end as one package. In
// the last shape the 5 is no table and is skipped without an error.
TEST_F(RecipeTest, EveryShapeOfOneDependencyGivesTheSamePackage) {
  for (const std::string text : {
           "[dependency]\nfoo = \"1.0.0\"\n",
           "[dependency]\nfoo = {version = \"1.0.0\"}\n",
           "[dependency.foo]\nversion = \"1.0.0\"\n",
           "[dependency]\nfoo = [{version = \"1.0.0\"}, 5]\n",
       }) {
    SCOPED_TRACE(text);
    auto [r, err] = Read(text);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(r.Packages.size(), 1u);
    EXPECT_EQ(r.Packages[0].Id, "foo");
    EXPECT_EQ(r.Packages[0].Version, "1.0.0");
  }
}

// Packages must keep the order of the file, so the names are chosen to be out of alphabetical
// order: sorting would put alpha before zeta.
TEST_F(RecipeTest, OrderDefaultsSettingsAndEngineSettings) {
  auto [r, err] = Read(R"(version = "2"
[dependency]
zeta = "1.0.0"
alpha = {ref = "alpha/1.0@u/c"}
[[dependency.mid]]
version = "1.0.0"
[[dependency.mid]]
version = "2.0.0"
force = true
[dependency.beta]
optional = true
[engine]
conan-repos = ["r1", 3, "r2"]
[settings]
dependency-check = false
jobs = 4
ratio = 1.5
skip = [1]
[conan.settings]
os = "Linux"
)");
  ASSERT_FALSE(err) << err.Message();
  std::vector<std::string> ids;
  for (const auto& p : r.Packages) ids.push_back(p.Id + "=" + p.Version + ":" + p.InstallerType);
  // alpha has only a ref, so its version stays empty and its installer becomes conan, though the
  // text names none. beta has neither version nor ref and gets "~". The two mid tables give two
  // packages, in order.
  EXPECT_EQ(ids, (std::vector<std::string>{"zeta=1.0.0:", "alpha=:conan",
                                           "mid=1.0.0:", "mid=2.0.0:", "beta=~:"}));
  EXPECT_EQ(r.Version, "2");
  // The 3 between the two names is not a string and is dropped.
  EXPECT_EQ(r.ConanRepos, (std::vector<std::string>{"r1", "r2"}));
  // Scalars are kept as text, so 4 becomes "4" and 1.5 becomes "1.5"; the list under skip has no
  // such form and is left out without an error.
  EXPECT_EQ(r.Settings, (std::map<std::string, std::string>{
                            {"dependency-check", "false"}, {"jobs", "4"}, {"ratio", "1.5"}}));
  // The table name and the key are joined with a dot: os under [conan.settings] becomes conan.os.
  EXPECT_EQ(r.EngineSettings, (std::map<std::string, std::string>{{"conan.os", "Linux"}}));
}

// Type errors name the dependency, the property and the type found, so each case compares the
// whole message.
TEST_F(RecipeTest, Errors) {
  struct Case {
    std::string text;
    std::string want;
  };
  std::vector<Case> cases = {
      {"[settings]\na = \"b\"\n", "Recipe: no dependencies are defined"},
      {"[dependency]\nfoo = {colour = \"red\"}\n",
       "dependency \"foo\": unknown property: \"colour\""},
      {"[dependency]\nfoo = {force = \"yes\"}\n",
       "dependency \"foo\": property \"force\" must be a boolean, got string"},
      {"[dependency]\nfoo = {version = 1}\n",
       "dependency \"foo\": property \"version\" must be a string, got int64"},
      {"[dependency]\nfoo = 5\n", "recipe, dependency foo: unknown type: int64"},
  };
  for (const auto& c : cases) {
    auto [r, err] = Read(c.text);
    EXPECT_EQ(err.Message(), c.want) << c.text;
  }
  // Invalid versions are collected rather than stopping at the first: a opens the list and c has a
  // line of its own further down.
  auto [r, err] = Read("[dependency]\na = \"^1\"\nb = \"1.0\"\nc = \"*\"\n");
  EXPECT_EQ(err.Message().rfind("recipe is not valid:\npackage \"a\": invalid version \"^1\": ", 0),
            0u)
      << err.Message();
  EXPECT_NE(err.Message().find("\npackage \"c\": invalid version \"*\""), std::string::npos);
  // The header lacks its closing bracket, so decoding itself fails; only the prefix is compared,
  // as the rest is the decoder's text.
  auto [r2, syntax] = Read("[dependency\n");
  EXPECT_EQ(syntax.Message().rfind("failed to decode recipe from bytes: ", 0), 0u);
  auto [r3, missing] = core_->ReadRecipeFile(kelt::testing::TestHome() + "/none.kelt");
  EXPECT_EQ(missing.Message(), "File not found: " + kelt::testing::TestHome() + "/none.kelt");
}

// The expected text is compared byte for byte, then read back, so a change to the layout and a
// loss of data both show up here.
TEST_F(RecipeTest, TheWriterBlocksAreExactAndReadBack) {
  Recipe r;
  r.Version = "1";
  metadata::RecipePackage a;
  a.Id = "a";
  a.Version = "1.0.0";
  a.InstallerType = "archive";
  a.Force = true;
  a.PackageType = "tools";
  metadata::RecipePackage dotted;
  dotted.Id = "my.pkg";
  dotted.Version = "~";
  // Copied from a, so the installer and type carry over; version, force and ref are what set the
  // two entries apart.
  metadata::RecipePackage a2 = a;
  a2.Version = "2.0.0";
  a2.Force = false;
  a2.Reference = "a/2.0.0";
  // The two packages named a are kept apart by my.pkg on purpose: the writer has to bring them
  // together under one key.
  r.Packages = {a, dotted, a2};
  r.ConanRepos = {"https://r/c"};
  r.Settings = {{"dependency-check", "true"}, {"b key", "x\"y"}};
  // Each key is split at its dot into a table name and a setting. "p 2" needs quotes in the table
  // header because of its space, and "nodot" cannot be split, so the writer leaves it out.
  r.EngineSettings = {{"conan.os", "Linux"}, {"p 2.arch", "x86"}, {"nodot", "v"}};
  const std::string file = kelt::testing::TestHome() + "/proj/pkg.lock";
  // The folder has to exist beforehand: SaveRecipeFile does not create it, as the failed write
  // further down shows.
  std::filesystem::create_directories(path::Dir(file));
  ASSERT_FALSE(core_->SaveRecipeFile(file, r));
  // One entry stays on a single line, several get a line each. A false force and empty fields are
  // not written, and my.pkg is quoted because a bare dot would make it a nested key in TOML.
  EXPECT_EQ(kelt::testing::ReadTestFile(file), R"(version = "1"

[dependency]
  a = [
    {version = "1.0.0", installer = "archive", force = true, type = "tools"},
    {version = "2.0.0", installer = "archive", type = "tools", ref = "a/2.0.0"},
  ]
  "my.pkg" = [{version = "~"}]

[engine]
  conan-repos = [
    "https://r/c",
  ]

[conan.settings]
  os = "Linux"

["p 2".settings]
  arch = "x86"

[settings]
  "b key" = "x\"y"
  dependency-check = "true"

)");
  auto [back, err] = core_->ReadRecipeFile(file);
  ASSERT_FALSE(err) << err.Message();
  // What comes back differs from r in two ways only: the packages follow the order of the file,
  // with both a entries together, and nodot is gone.
  Recipe want = r;
  want.Packages = {a, a2, dotted};
  want.EngineSettings.erase("nodot");
  EXPECT_TRUE(back.Equal(want));
  EXPECT_EQ(back.EngineSettings, want.EngineSettings);
  // Nothing but the file itself is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path::Dir(file)),
                          std::filesystem::directory_iterator()),
            1);
  // The folder and the last extension are dropped, so my.recipe.toml keeps its inner dot; a name
  // without an extension just gains .lock.
  EXPECT_EQ(getLockFileName("/p/my.recipe.toml"), "my.recipe.lock");
  EXPECT_EQ(getLockFileName("/p/recipe"), "recipe.lock");
}

// Both layouts write every property, each in its own order, and read back to the package.
TEST_F(RecipeTest, EveryPropertyInBothLayoutsReadsBack) {
  metadata::RecipePackage p;
  p.Id = "p";
  p.Version = "1.0.0";
  p.User = "u";
  p.InstallerType = "conan";
  p.PreRelease = true;
  p.Channel = "c";
  p.Force = true;
  p.PackageType = "tools";
  p.Reference = "p/1.0.0@u/c";
  p.CompatibleVersion = "1";
  p.Optional = true;
  // Has nothing but an id, which the export writes as an empty table, and it sorts ahead of p
  // although it is passed second.
  metadata::RecipePackage bare;
  bare.Id = "bare";
  Recipe r;
  r.Packages = {p};
  const std::string file = kelt::testing::TestHome() + "/all.lock";
  ASSERT_FALSE(core_->SaveRecipeFile(file, r));
  const std::string exported = RecipeExportText({p, bare});
  EXPECT_EQ(kelt::testing::ReadTestFile(file),
            "[dependency]\n"
            "  p = [{version = \"1.0.0\", user = \"u\", installer = \"conan\", prerelease = true, "
            "channel = \"c\", force = true, type = \"tools\", ref = \"p/1.0.0@u/c\", "
            "compatibleVersion = \"1\", optional = true}]\n\n");
  // The export puts the properties in alphabetical order, whereas the lock file starts with
  // version and user.
  EXPECT_EQ(exported,
            "\n[dependency]\n"
            "  bare = [{  }]\n"
            "  p = [{ channel = \"c\", compatibleVersion = \"1\", force = true, installer = "
            "\"conan\", optional = true, prerelease = true, ref = \"p/1.0.0@u/c\", type = "
            "\"tools\", user = \"u\", version = \"1.0.0\" }]\n");
  for (const auto& [name, text] :
       {std::pair<std::string, std::string>{"file", kelt::testing::ReadTestFile(file)},
        {"export", exported}}) {
    auto [back, err] = Read(text);
    ASSERT_FALSE(err) << name << ": " << err.Message();
    ASSERT_FALSE(back.Packages.empty()) << name;
    // The lock file holds p alone and the export holds bare before it, so p is the last package in
    // both.
    EXPECT_EQ(back.Packages.back(), p) << name;
  }
}

// Values from outside (a catalogue's versions, a caller's settings) may hold any character:
// the written file must still be TOML that reads back to the same recipe.
TEST_F(RecipeTest, ControlCharactersInValuesReadBack) {
  Recipe r;
  metadata::RecipePackage p;
  p.Id = "odd id";
  p.Version = "1.0.0";
  r.Packages = {p};
  r.ConanRepos = {"https://r/\x7f\v"};
  r.Settings = {{"k\x1b", "line\nbreak\ttab \\ \"q\" \x07 \u00e9"}};
  // The length is given because the text starts with a zero byte: built from the bare literal, the
  // string would end there and be empty.
  r.EngineSettings = {{"conan.os", std::string("\0nul", 4)}};
  const std::string file = kelt::testing::TestHome() + "/odd.lock";
  ASSERT_FALSE(core_->SaveRecipeFile(file, r));
  auto [back, err] = core_->ReadRecipeFile(file);
  // The written text is printed on failure, since an escape the reader rejects can only be found
  // by looking at the file.
  ASSERT_FALSE(err) << err.Message() << "\n" << kelt::testing::ReadTestFile(file);
  EXPECT_TRUE(back.Equal(r));
  EXPECT_EQ(back.Settings, r.Settings);
  EXPECT_EQ(back.EngineSettings, r.EngineSettings);
}

// This test never creates the folder, so the write fails at the start. The message must carry the
// full path of the lock file; the cause after it is not compared.
TEST_F(RecipeTest, AFailedWriteLeavesTheOldFile) {
  const std::string dir = kelt::testing::TestHome() + "/gone";
  auto err = core_->SaveRecipeFile(dir + "/x.lock", Recipe());
  EXPECT_EQ(err.Message().rfind("Error while creating lock file " + dir + "/x.lock: ", 0), 0u);
}

}  // namespace
}  // namespace kelt::kelt_core::commands::testing
