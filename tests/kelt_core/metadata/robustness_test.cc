// Malformed texts of every kind go through every parser and validator of the package model;
// the sanitizers of the test build turn any out-of-bounds read or overflow into a failure.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "kelt_core/metadata/metadata.h"

namespace kelt::kelt_core::metadata {
namespace {

std::vector<std::string> Inputs() {
  std::vector<std::string> out = {
      "",
      "~",
      "~~",
      "-",
      ".",
      "..",
      "/",
      "//",
      "@",
      "|",
      "#",
      "~-",
      "~.",
      "~1.",
      "~.1",
      "1.-1",
      "~1.2.3.4.5.6.7-",
      "9223372036854775807.9223372036854775807.9223372036854775807",
      "~9223372036854775807.9223372036854775807.9223372036854775807",
      "~-9223372036854775808",
      "18446744073709551616.0.0",
      "1.2.3-\xff",
      "\xff\xfe",
      std::string("1.0\0-x", 6),
      "a@b@c/d@e/f/g|h|force#|prerelease",
      ">=<1",
      "> ~",
      "C:",
      "é:/",
      std::string(5000, '.'),
      std::string(5000, '9'),
      "~" + std::string(3000, '1'),
  };
  // Random texts over the characters the grammars care about, plus raw bytes.
  const std::string alphabet = "0123456789.~-+|@/#<>= *^\t\\:abvrcx\xc3\xa9\xff";
  std::mt19937 rng(20240101);
  std::uniform_int_distribution<size_t> len(0, 24), pick(0, alphabet.size() - 1);
  for (int i = 0; i < 1500; ++i) {
    std::string s;
    for (size_t n = len(rng); n > 0; --n) s += alphabet[pick(rng)];
    out.push_back(s);
  }
  return out;
}

TEST(MetadataRobustness, NoTextBreaksAParserOrValidator) {
  // Thousands of lookups miss on purpose; their log lines are not the subject here.
  LogLineFn saved_error = LogErrorFn, saved_info = LogInfoFn;
  LogErrorFn = LogInfoFn = nullptr;
  std::vector<Package> manifest;
  std::vector<Dependency> deps;
  Recipe recipe;
  const auto inputs = Inputs();
  for (size_t i = 0; i < inputs.size(); i += 131) {
    Package p;
    p.Id = "x";
    p.Version = inputs[i];
    p.InstallerType = i % 2 ? "p2" : "archive";
    manifest.push_back(p);
    deps.push_back(Dependency{"x", inputs[i], {}, p.InstallerType, "", "", false, nullptr, ""});
    RecipePackage r;
    r.Id = "x";
    r.Version = inputs[i];
    r.InstallerType = p.InstallerType;
    recipe.Packages.push_back(r);
  }
  EnginesDepsMap engines{{"archive", deps}};
  std::vector<LocalPackage> locals;
  for (const auto& p : manifest) {
    LocalPackage lp;
    static_cast<Package&>(lp) = p;
    locals.push_back(lp);
  }

  // Only that no text breaks them counts: their answers are not the subject.
  for (const auto& s : inputs) {
    PkgSemVer(s, "");
    PkgSemVer(s, "p2");
    semVersFromTilda(s);
    semVersFromTilda("~" + s);
    semVerWithoutQualifier(s);
    ProcessVarnelVersion(s);
    keltParseComparableSemVer(s);
    if (!s.empty()) keltTildeNumericBounds(s);
    keltExtendedCompare(s, "1.0");
    MakeRecipeFromRef(s);
    MakeRecipeFromRef("pkg/" + s);
    MakeRef(s);
    (void)ValidateRefs({s, "pkg/" + s});
    (void)ValidateVersionAgainstKeltSpec(s);
    SearchManifestClosestPackage(manifest, "x", s, true);
    SearchManifestClosestPackage(manifest, "x", s, false);
    SearchManifestEngine(manifest, "x", s);
    SearchLocalPackage(locals, "x", s);
    FindDependency(engines, "x", s, "archive");
    recipe.FindInstallablePackage("x", s);
    recipe.FindPackage("x", s);
    Package c;
    c.CompatibleVersion = s;
    c.IsCompatibleVersion(semver::Version{});
    Package from_json;
    (void)json::Unmarshal(s, from_json);
    (void)json::Unmarshal(R"({"id":")" + s + R"(","archives":[)" + s + "]}", from_json);
  }
  keltPickNewest(manifest);
  SearchLocalPackage(locals, "x", "");
  LogErrorFn = saved_error;
  LogInfoFn = saved_info;
}

}  // namespace
}  // namespace kelt::kelt_core::metadata
