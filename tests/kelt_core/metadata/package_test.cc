/*
 * Pins down the observable behaviour of the package metadata types: their exact JSON text,
 * platform matching, equality rules, copying, conversion, printing and reference strings. One
 * fully populated package serves as the common sample; tests take a fresh copy, change it and
 * compare. Most checks are tables of inputs and expected results whose row name or input is
 * printed on failure. Colour output needs process-wide state, so that test uses a fixture which
 * redirects the output and puts it back.
 */
#include "kelt_core/metadata/package.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "kelt_core/metadata/color.h"

namespace kelt::kelt_core::metadata {
namespace {

// Several tests depend on these exact values: the JSON text, the printed forms and the converted
// packages repeat them literally. Dependencies and tags are deliberately not in alphabetical
// order, so code that sorts them on output shows up as a mismatch. Every call builds a new value,
// so a test may change its copy freely.
Package FullPackage() {
  Package p;
  p.Id = "pkg";
  p.InstallerType = "archive";
  p.Label = "Tools <&>";
  p.Description = "desc";
  p.Version = "1.2.3";
  p.TargetLayout = "layout";
  p.Dependencies = {{"dep-b", "2.0"}, {"dep-a", ""}};
  p.GitRepo = "git@host:r.git";
  Archive a;
  a.OS = "linux";
  a.Arch = "amd64";
  a.URL = "https://h/a.zip";
  a.Content = "c";
  a.Build = "b7";
  a.ReadmeUrl = "https://h/readme";
  a.ForceClean = true;
  a.Dir = "d";
  a.Signature = "sha256-ab";
  // Only system, architecture and URL are set here, so in the JSON this archive shrinks to three
  // keys. It also fits any platform, which makes the archive order visible through GetArchive.
  p.Archives = {a, Archive{"*", "*", "rel/any.zip", "", "", "", false, "", ""}};
  p.Hidden = true;
  p.PackageType = "sdk";
  p.Tags = {"z", "a"};
  p.CompatibleVersion = "1.2";
  p.SubPackage = true;
  p.KeltPropertyMap = {{"releaseNotesUrl", "https://h/notes"}, {"icon", "i.png"}};
  p.SourceUrl = "https://h/";
  p.SaveContent = true;
  p.RestrictedType = "hidden-restricted";
  p.ContactUrl = "https://h/contact";
  return p;
}

const char kFullPackageJson[] =
    R"({"id":"pkg","installerType":"archive","label":"Tools \u003c\u0026\u003e","description":"desc",)"
    R"("version":"1.2.3","targetLayout":"layout","dependencies":[{"id":"dep-b","version":"2.0"},)"
    R"({"id":"dep-a"}],"gitRepo":"git@host:r.git","archives":[{"os":"linux","arch":"amd64",)"
    R"("url":"https://h/a.zip","content":"c","build":"b7","readmeUrl":"https://h/readme",)"
    R"("forceClean":true,"dir":"d","signature":"sha256-ab"},{"os":"*","arch":"*","url":"rel/any.zip"}],)"
    R"("hidden":true,"packageType":"sdk","tags":["z","a"],"compatibleVersion":"1.2","subPackage":true,)"
    R"("keltPropertyMap":{"icon":"i.png","releaseNotesUrl":"https://h/notes"},"sourceUrl":"https://h/",)"
    R"("saveContent":true,"restrictedType":"hidden-restricted","contactUrl":"https://h/contact"})";

// Compares whole strings, so a changed key order, an extra key or a missing one each fails a row.
TEST(MetadataPackage, JsonWritesKeysInOrderAndOmitsUnsetOnes) {
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  LocalPackage local;
  local.Id = "x";
  local.InstallerType = "archive";
  local.Version = "1";
  local.Path = "/opt/x";
  local.Reference = "x/1";
  local.Overwrite = true;
  local.Content = "bin";
  // The first entry has neither version nor path and must be written as {"id":"s"}; the second
  // shows both keys.
  local.Subpackages = {{"s", "", ""}, {"t", "2", "/opt/t"}};
  local.DownloadFile = "/tmp/x.zip";
  local.Shortcuts = {"x.desktop"};

  Dependency dep;
  dep.Id = "d";
  dep.Version = "1";
  dep.CrossBoundary = {Dependency{"c", "", {}, "conan", "", "", false, nullptr, ""}};
  dep.InstallerType = "archive";
  dep.Reference = "d/1";
  dep.Path = "/p";
  dep.Force = true;
  // Set only to prove that the link is left out: the expected JSON for this dependency has no key
  // for it.
  dep.LocalPackage = std::make_shared<LocalPackage>(local);
  dep.PackageType = "sdk";

  // "conan" is listed first here yet expected second in the output, so the row shows sorting by
  // key as well as the null for an empty list.
  EnginesDepsMap engines{{"conan", {Dependency{"x", "", {}, "", "", "", false, nullptr, ""}}},
                         {"archive", {}}};

  Case cases[] = {
      {"full package", json::Marshal(FullPackage()), kFullPackageJson},
      {"empty package keeps its always keys", json::Marshal(Package{}),
       R"({"id":"","installerType":""})"},
      {"local package: catalogue keys first", json::Marshal(local),
       R"({"id":"x","installerType":"archive","version":"1","path":"/opt/x","ref":"x/1",)"
       R"("overwrite":true,"content":"bin","subpackages":[{"id":"s"},{"id":"t","version":"2",)"
       R"("path":"/opt/t"}],"downloadFile":"/tmp/x.zip","shortcuts":["x.desktop"]})"},
      {"dependency without its installed link", json::Marshal(dep),
       R"({"id":"d","version":"1","crossBoundary":[{"id":"c","type":"conan"}],"type":"archive",)"
       R"("ref":"d/1","path":"/p","force":true,"package_type":"sdk"})"},
      {"engines map: sorted, an empty list as null", json::Marshal(engines),
       R"({"archive":null,"conan":[{"id":"x"}]})"},
      {"empty archive", json::Marshal(Archive{}), "{}"},
      {"manifest dependency", json::Marshal(DependencyManifest{"a", ""}), R"({"id":"a"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Reading back must restore a package equal to the one written, including the unescaped label. The
// remaining parts cover key spelling, unknown keys, wrong value types and cut-off text.
TEST(MetadataPackage, JsonReadsBackLenientlyAndReportsWrongTypes) {
  Package back;
  ASSERT_TRUE(json::Unmarshal(kFullPackageJson, back).ok());
  EXPECT_EQ(back, FullPackage());

  // Keys match their fields regardless of letter case: "PATH" fills Path and "subPackages" fills
  // the list that is written as "subpackages". The unknown key holds a nested object, so the
  // reader has to skip a whole value and still pick up the key after it.
  LocalPackage local;
  ASSERT_TRUE(json::Unmarshal(R"({"ID":"x","InstallerType":"archive","PATH":"/p","Ref":"r",)"
                              R"("unknown":{"deep":[1,2]},"subPackages":[{"Id":"s"}]})",
                              local)
                  .ok());
  EXPECT_EQ(local.Id, "x");
  EXPECT_EQ(local.InstallerType, "archive");
  EXPECT_EQ(local.Path, "/p");
  EXPECT_EQ(local.Reference, "r");
  ASSERT_EQ(local.Subpackages.size(), 1u);
  EXPECT_EQ(local.Subpackages[0].Id, "s");

  // The message names the JSON kind found and the type expected. It also names the field when the
  // fault is inside an object, but only the target type when the top-level value itself is wrong,
  // as with the array row.
  struct Bad {
    const char* text;
    const char* error;
  };
  Bad bad[] = {
      {R"({"id":5})",
       "json: cannot unmarshal number into Go struct field Package.id of type string"},
      {R"({"id":"a","hidden":"yes"})",
       "json: cannot unmarshal string into Go struct field Package.hidden of type bool"},
      {R"({"id":"a","archives":{"os":"linux"}})",
       "json: cannot unmarshal object into Go struct field Package.archives of type []Archive"},
      {R"(["a"])", "json: cannot unmarshal array into Go value of type Package"},
  };
  for (const auto& b : bad) {
    Package p;
    EXPECT_EQ(json::Unmarshal(b.text, p).Message(), b.error) << b.text;
  }
  Package truncated;
  EXPECT_FALSE(json::Unmarshal(R"({"id":"a",)", truncated).ok());
}

// The rows expect an archive to be picked when it is for linux/amd64 or has "*" for both system
// and architecture. Matching is case-sensitive, and a wildcard in just one of the two places is
// not enough.
TEST(MetadataPackage, PlatformRuleForInstallableAndGetArchive) {
  auto archive = [](const char* os, const char* arch, const char* url) {
    Archive a;
    a.OS = os;
    a.Arch = arch;
    a.URL = url;
    return a;
  };
  // The two answers are kept apart because they can differ: a package with no archives, or with a
  // linux archive of empty architecture, counts as installable although GetArchive returns
  // nothing.
  struct Case {
    const char* name;
    std::vector<Archive> archives;
    bool installable;
    const char* picked;  // URL of GetArchive, nullptr for none
  };
  Case cases[] = {
      {"no archives", {}, true, nullptr},
      {"linux with empty arch", {archive("linux", "", "e")}, true, nullptr},
      {"capital Linux fits nothing", {archive("Linux", "amd64", "L")}, false, nullptr},
      {"other systems",
       {archive("windows", "amd64", "w"), archive("linux", "arm64", "a")},
       false,
       nullptr},
      {"first fitting in list order",
       {archive("linux", "arm64", "arm"), archive("*", "*", "any"), archive("linux", "amd64", "x")},
       true,
       "any"},
      {"half wildcard does not fit",
       {archive("*", "amd64", "h"), archive("linux", "*", "i")},
       false,
       nullptr},
  };
  for (const auto& c : cases) {
    Package p;
    p.Archives = c.archives;
    EXPECT_EQ(p.IsInstallable(), c.installable) << c.name;
    auto got = p.GetArchive();
    if (c.picked == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.name;
    } else {
      // ASSERT rather than EXPECT, because the next line dereferences the optional and must not
      // run when it is empty.
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(got->URL, c.picked) << c.name;
    }
  }
}

// An empty version and a bare "~" both count as latest, while "~1.0" names a version and does not.
// IdVersion adds the slash only for a non-empty version, so "~" still gives "a/~".
TEST(MetadataPackage, IdentityFlags) {
  Package p;
  p.Id = "a";
  EXPECT_EQ(p.IdVersion(), "a");
  EXPECT_TRUE(p.IsLatest());
  p.Version = "~";
  EXPECT_TRUE(p.IsLatest());
  EXPECT_EQ(p.IdVersion(), "a/~");
  p.Version = "~1.0";
  EXPECT_FALSE(p.IsLatest());

  // The same package is taken through three states, and only the middle one is virtual: one "*"
  // archive together with a dependency. The order matters, since each check builds on the fields
  // set before it.
  Archive star;
  star.URL = "*";
  p.Archives = {star};
  EXPECT_FALSE(p.IsVirtual()) << "a single * archive without dependencies";
  p.Dependencies = {{"d", ""}};
  EXPECT_TRUE(p.IsVirtual());
  p.Archives.push_back(star);
  EXPECT_FALSE(p.IsVirtual()) << "two archives";

  p.RestrictedType = "advertised-restricted";
  EXPECT_FALSE(p.RequiresAuth());
  p.RestrictedType = "hidden-restricted";
  EXPECT_TRUE(p.RequiresAuth());

  EXPECT_TRUE((DependencyManifest{"d", ""}).IsLatest());
  EXPECT_EQ((DependencyManifest{"d", "2"}).IdVersion(), "d/2");
  EXPECT_EQ((LocalSubPackage{"s", "", "/x"}).IdVersion(), "s");
}

// IsEqual is looser than ==: it treats lists as unordered and skips the source and contact URLs,
// whereas == sees both differences.
TEST(MetadataPackage, IsEqualIgnoresOrderAndUrlsAndChangesNeitherSide) {
  Package a = FullPackage();
  Package b = FullPackage();
  b.SourceUrl = "https://other/";
  b.ContactUrl = "";
  std::reverse(b.Tags.begin(), b.Tags.end());
  std::reverse(b.Dependencies.begin(), b.Dependencies.end());
  std::reverse(b.Archives.begin(), b.Archives.end());
  // These snapshots are compared with the order-sensitive == afterwards, so an IsEqual that sorted
  // its operands in place would fail here.
  const Package a_before = a, b_before = b;

  EXPECT_TRUE(a.IsEqual(b));
  EXPECT_TRUE(b.IsEqual(a));
  EXPECT_EQ(a, a_before);
  EXPECT_EQ(b, b_before);
  // GetArchive still answers from the caller's own order.
  EXPECT_EQ(b.GetArchive()->URL, "rel/any.zip");
  EXPECT_EQ(a.GetArchive()->URL, "https://h/a.zip");

  // Same ids, versions paired differently.
  Package c = FullPackage(), d = FullPackage();
  // Ignoring order must not turn into ignoring repeats. Versions {1, 2} equal {2, 1}, but {1, 2}
  // against {2, 2} must differ even though the ids and the counts agree.
  c.Dependencies = {{"x", "1"}, {"x", "2"}};
  d.Dependencies = {{"x", "2"}, {"x", "1"}};
  EXPECT_TRUE(c.IsEqual(d));
  d.Dependencies = {{"x", "2"}, {"x", "2"}};
  EXPECT_FALSE(c.IsEqual(d));

  // Each row alters one compared field, and that alone must make the packages unequal. The lambdas
  // capture nothing, which is what lets them convert to a plain function pointer.
  struct Change {
    const char* name;
    void (*apply)(Package&);
  };
  Change changes[] = {
      {"label", [](Package& p) { p.Label = "other"; }},
      {"hidden", [](Package& p) { p.Hidden = false; }},
      {"restricted type", [](Package& p) { p.RestrictedType = ""; }},
      {"property value", [](Package& p) { p.KeltPropertyMap["icon"] = "j.png"; }},
      {"extra property", [](Package& p) { p.KeltPropertyMap["new"] = "1"; }},
      {"tag", [](Package& p) { p.Tags[0] = "y"; }},
      {"dependency version", [](Package& p) { p.Dependencies[0].Version = "3.0"; }},
      {"archive signature", [](Package& p) { p.Archives[0].Signature = "sha256-cd"; }},
      {"archive count", [](Package& p) { p.Archives.pop_back(); }},
  };
  for (const auto& c : changes) {
    Package x = FullPackage();
    c.apply(x);
    EXPECT_FALSE(FullPackage().IsEqual(x)) << c.name;
  }
}

TEST(MetadataPackage, CopiesAreDeepAndConversionsCarryTheirFields) {
  LocalPackage src;
  // Assigns through the base reference, so only the Package part is filled; the fields
  // LocalPackage adds are set separately below.
  static_cast<Package&>(src) = FullPackage();
  src.Path = "/opt/pkg";
  src.Subpackages = {{"s", "1", "/opt/s"}};
  src.Shortcuts = {"a.desktop"};
  LocalPackage copy = src.Copy();
  EXPECT_TRUE(copy.DeepEqual(src));
  // Changes a list, the map and elements inside two other lists of the copy. If any of these were
  // shared with the source, one of the following checks on src would see the change.
  copy.Tags.push_back("new");
  copy.KeltPropertyMap["icon"] = "changed";
  copy.Subpackages[0].Path = "/elsewhere";
  copy.Archives[0].URL = "changed";
  EXPECT_EQ(src.Tags.size(), 2u);
  EXPECT_EQ(src.KeltPropertyMap["icon"], "i.png");
  EXPECT_EQ(src.Subpackages[0].Path, "/opt/s");
  EXPECT_EQ(src.Archives[0].URL, "https://h/a.zip");
  EXPECT_FALSE(copy.DeepEqual(src));
  EXPECT_TRUE(copy.PartialEqual(src)) << "id, version and path unchanged";

  LocalPackage lp = FullPackage().ConvertToLocalPackage();
  // Lists just the fields that survive the conversion. Dependencies, archives, tags, the property
  // map and the hidden flag stay at their defaults, so carrying one of them over would break the
  // comparison.
  Package want_lp;
  want_lp.Id = "pkg";
  want_lp.InstallerType = "archive";
  want_lp.Label = "Tools <&>";
  want_lp.Description = "desc";
  want_lp.Version = "1.2.3";
  want_lp.PackageType = "sdk";
  want_lp.CompatibleVersion = "1.2";
  want_lp.SubPackage = true;
  want_lp.SaveContent = true;
  EXPECT_EQ(static_cast<const Package&>(lp), want_lp);
  EXPECT_TRUE(lp.Path.empty());

  Package back = src.ConvertToPackage();
  want_lp.SaveContent = false;  // not carried back
  EXPECT_EQ(back, want_lp);

  // For a value that is not a struct the error is set, yet the value itself still comes back;
  // callers therefore have to look at the error, not at the result.
  auto [n, err] = CopyStructViaReflect(42);
  EXPECT_EQ(n, 42);
  EXPECT_EQ(err.Message(), "the source must be a struct");
  EXPECT_TRUE(CopyStructViaReflect(Ref{"a", "1"}).second.ok());
}

// The three formats build on each other: the default adds dependencies to the short form, and the
// full one adds the remaining details to that. Each expected text is assembled from the same
// pieces to show this.
TEST(MetadataPackage, PrintableForms) {
  Package p = FullPackage();
  const std::string head =
      "  Id: pkg\n  Version: 1.2.3\n  Label: Tools <&>\n  Installer type: archive\n"
      "  Package type: sdk\n";
  const std::string deps = "  Dependencies:\n    Id: dep-b\n    Version: 2.0\n    Id: dep-a\n";
  const std::string full =
      "  Description: desc\n  TargetLayout: layout\n  CompatibleVersion: 1.2\n"
      "  SubPackage: true\n  ReleaseNotesUrl: https://h/notes\n  Git Repo: git@host:r.git\n"
      "  Archives:\n    OS: linux\n    Archive: amd64\n    URL: https://h/a.zip\n"
      "    OS: *\n    Archive: *\n    URL: rel/any.zip\n";
  EXPECT_EQ(p.String(kFormatShort), head);
  EXPECT_EQ(p.String(kFormatDefault), head + deps);
  EXPECT_EQ(p.String(kFormatFull), head + deps + full);
  // A negative number that is none of the named formats prints like the full one.
  EXPECT_EQ(p.String(-7), head + deps + full);

  Package bare;
  bare.Id = "b";
  // The installer type line is printed even when empty, while unset version, label and package
  // type lines are dropped.
  EXPECT_EQ(bare.String(kFormatFull), "  Id: b\n  Installer type: \n");

  LocalPackage lp;
  lp.Id = "l";
  lp.InstallerType = "archive";
  lp.Dependencies = {{"d", ""}};
  lp.Path = "/opt/l";
  lp.Subpackages = {{"s1", "1", "/opt/s1"}, {"s2", "", ""}};
  // A local package shows its path and subpackages even in the short form, but its dependency
  // stays out. The second subpackage has no version or path and so takes a single line.
  EXPECT_EQ(lp.String(kFormatShort),
            "  Id: l\n  Installer type: archive\n  Path: /opt/l\n  Subpackages:\n"
            "    Id: s1\n    Version: 1\n    Path: /opt/s1\n    Id: s2\n");
}

TEST(MetadataPackage, DependencyEqualityAndReference) {
  auto dep = [](const char* id, const char* version) {
    Dependency d;
    d.Id = id;
    d.Version = version;
    d.InstallerType = "archive";
    return d;
  };
  Dependency a = dep("a", "1"), b = dep("a", "1");
  a.Reference = "a/1#r1";
  b.PackageType = "sdk";
  b.LocalPackage = std::make_shared<LocalPackage>();
  EXPECT_TRUE(a.Equal(b)) << "reference, package type and link are not compared";

  // The same two children in opposite order, so comparing them by position would report a
  // difference.
  a.CrossBoundary = {dep("x", "1"), dep("y", "2")};
  b.CrossBoundary = {dep("y", "2"), dep("x", "1")};
  EXPECT_TRUE(a.Equal(b)) << "children matched by id";
  b.CrossBoundary[0].Force = true;
  EXPECT_FALSE(a.Equal(b)) << "a child differs";
  b.CrossBoundary = {dep("x", "1")};
  EXPECT_FALSE(a.Equal(b)) << "child count";
  b = a;
  b.Path = "/p";
  EXPECT_FALSE(a.Equal(b));

  // A non-empty reference is used in place of id and version. With force set, "|force" goes in
  // before the first "#" so that the revision stays last: "r#x#y" splits into "r" and "#x#y" and
  // becomes "r|force#x#y".
  struct RefCase {
    const char* id;
    const char* version;
    const char* reference;
    bool force;
    const char* want;
  };
  RefCase refs[] = {
      {"pkg", "1.0", "", false, "pkg/1.0"},
      {"pkg", "", "", false, "pkg"},
      {"pkg", "1.0", "", true, "pkg/1.0|force"},
      {"pkg", "1.0", "pkg/1.0#r1", true, "pkg/1.0|force#r1"},
      {"pkg", "1.0", "r#x#y", true, "r|force#x#y"},
      {"pkg", "1.0", "engine-ref", false, "engine-ref"},
  };
  for (const auto& r : refs) {
    Dependency d = dep(r.id, r.version);
    d.Reference = r.reference;
    d.Force = r.force;
    EXPECT_EQ(d.MakeRef(), r.want);
  }

  EnginesDepsMap m{{"archive", {dep("a", "1"), dep("b", "2")}}};
  EXPECT_TRUE(Contains(m, "archive", dep("b", "2")));
  EXPECT_FALSE(Contains(m, "archive", dep("b", "3")));
  EXPECT_FALSE(Contains(m, "conan", dep("b", "2")));
}

// One slash at most is accepted, and a trailing one just means an empty version. On error the
// returned Ref is empty too, as "a/b/c" shows: no part of the input leaks into id or version.
TEST(MetadataPackage, FreeMakeRef) {
  struct Case {
    const char* in;
    const char* id;
    const char* version;
    const char* error;
  };
  Case cases[] = {
      {"a", "a", "", ""},
      {"a/1.0", "a", "1.0", ""},
      {"a/", "a", "", ""},
      {"", "", "", "cannot make ref from empty string"},
      {"a/b/c", "", "", "wrong string to make ref: a/b/c"},
  };
  for (const auto& c : cases) {
    auto [ref, err] = MakeRef(c.in);
    EXPECT_EQ(err.Message(), c.error) << c.in;
    EXPECT_EQ(ref.Id, c.id) << c.in;
    EXPECT_EQ(ref.Version, c.version) << c.in;
  }
  EXPECT_EQ((Ref{"a", "1"}).IdVersion(), "a/1");
  EXPECT_EQ((Ref{"a", ""}).IdVersion(), "a");
}

// Collects what ColorPrint writes to standard output. The sink captures this fixture, so TearDown
// has to put the previous one back before the object goes away; it also turns colour off for the
// tests that follow.
class MetadataColorPrint : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = color::SetStdoutSink([this](std::string_view s) { out_ += s; });
  }
  void TearDown() override {
    color::SetStdoutSink(previous_);
    color::SetEnabled(false);
  }
  std::string out_;
  color::Sink previous_;
};

// A child is printed by the same routine as the root and starts at column zero, not indented under
// its heading. With colour on, the name line and the detail line each get their own code and are
// reset before the newline.
TEST_F(MetadataColorPrint, DependencyTreeWithAndWithoutColour) {
  Dependency child;
  child.Id = "child";
  child.InstallerType = "conan";
  Dependency d;
  d.Id = "root";
  d.InstallerType = "archive";
  d.Version = "1.0";
  d.Path = "/opt/root";
  d.Force = true;
  d.CrossBoundary = {child};

  color::SetEnabled(false);
  d.ColorPrint();
  EXPECT_EQ(out_,
            "root\n  Installer: archive\n  Version: 1.0\n  Path: /opt/root\n  Force: true\n"
            "  Cross-boundary:\nchild\n  Installer: conan\n");

  out_.clear();
  color::SetEnabled(true);
  child.ColorPrint();
  EXPECT_EQ(out_, "\x1b[32mchild\x1b[0m\n\x1b[37m  Installer: conan\x1b[0m\n");
}

}  // namespace
}  // namespace kelt::kelt_core::metadata
