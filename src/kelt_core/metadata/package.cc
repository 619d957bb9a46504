/*
 * Compares, converts, prints and parses package records. IdVersionOf builds the "id/version" text
 * for the IdVersion methods and for Dependency::MakeRef. Platform fit comes in two strengths: the
 * strict test picks an archive, the looser one decides whether a package counts as installable.
 * The String methods return their text, while Dependency::ColorPrint writes straight to the colour
 * sink.
 */
#include "kelt_core/metadata/package.h"

#include <algorithm>
#include <cstdint>
#include <tuple>

#include "base/format.h"
#include "kelt_core/metadata/color.h"
#include "kelt_core/metadata/strutil.h"

namespace kelt::kelt_core::metadata {

std::string IdVersionOf(std::string_view id, std::string_view version) {
  if (version.empty()) return std::string(id);
  return Sprintf("%s/%s", id, version);
}

std::string DependencyManifest::IdVersion() const { return IdVersionOf(Id, Version); }
// A version of "~" counts as the latest, yet IdVersion still gives "id/~"; only an empty version
// drops the slash.
bool DependencyManifest::IsLatest() const { return Version.empty() || Version == "~"; }

// The wildcard counts only as a pair: ("*", "amd64") and ("linux", "*") both fail.
bool FitsThisPlatform(std::string_view os, std::string_view arch) {
  return (os == "*" && arch == "*") || (os == "linux" && arch == "amd64");
}

bool InstallableHere(std::string_view os, std::string_view arch) {
  return FitsThisPlatform(os, arch) || (os == "linux" && arch.empty());
}

// The qualifier is needed because inside Archive the plain name finds this member, which takes no
// arguments.
bool Archive::FitsThisPlatform() const { return metadata::FitsThisPlatform(OS, Arch); }

std::string Package::IdVersion() const { return IdVersionOf(Id, Version); }
bool Package::IsLatest() const { return Version.empty() || Version == "~"; }

// The size test comes before Archives[0], so an empty list is never indexed. A second archive
// makes the package non-virtual even if the first URL is "*".
bool Package::IsVirtual() const {
  return !Dependencies.empty() && Archives.size() == 1 && Archives[0].URL == "*";
}

bool Package::RequiresAuth() const { return RestrictedType == kHiddenRestricted; }

// True does not promise that GetArchive returns something: a package with no archives, or with
// only a "linux" archive of empty architecture, is installable and still gets nullopt there.
bool Package::IsInstallable() const {
  if (Archives.empty()) return true;
  return std::any_of(Archives.begin(), Archives.end(),
                     [](const Archive& a) { return InstallableHere(a.OS, a.Arch); });
}

// List order decides when several archives fit: a ("*", "*") entry ahead of a ("linux", "amd64")
// one wins.
std::optional<Archive> Package::GetArchive() const {
  for (const auto& a : Archives)
    if (a.FitsThisPlatform()) return a;
  return std::nullopt;
}

namespace {

// Must name every field of Archive. If one were left out, two archives differing only in it would
// tie, and equal lists could sort into different orders. The tuple holds references, so it must
// not outlive the archive.
auto ArchiveKey(const Archive& a) {
  return std::tie(a.OS, a.Arch, a.URL, a.Content, a.Build, a.ReadmeUrl, a.ForceClean, a.Dir,
                  a.Signature);
}

// Sorted copies, so that comparing never reorders what the callers hold.
template <class T, class Less>
bool SameElements(const std::vector<T>& a, const std::vector<T>& b, Less less) {
  // Duplicates count: {a, a, b} and {a, b, b} have the same size but differ once sorted. The
  // ordering passed in has to separate any two elements that == tells apart.
  if (a.size() != b.size()) return false;
  std::vector<T> x = a, y = b;
  std::sort(x.begin(), x.end(), less);
  std::sort(y.begin(), y.end(), less);
  return x == y;
}

}  // namespace

// The plain fields are compared first, so lists are copied and sorted only when those agree. A
// field added to Package has to be added here by hand, whereas the defaulted operator== picks it
// up by itself.
bool Package::IsEqual(const Package& o) const {
  if (Id != o.Id || InstallerType != o.InstallerType || Label != o.Label ||
      Description != o.Description || Version != o.Version || TargetLayout != o.TargetLayout ||
      GitRepo != o.GitRepo || Hidden != o.Hidden || PackageType != o.PackageType ||
      CompatibleVersion != o.CompatibleVersion || SubPackage != o.SubPackage ||
      SaveContent != o.SaveContent || RestrictedType != o.RestrictedType)
    return false;
  if (KeltPropertyMap != o.KeltPropertyMap) return false;
  if (!SameElements(Tags, o.Tags, std::less<std::string>())) return false;
  // Ties on the id are broken by the version, so equal lists in any order compare equal.
  auto dep_less = [](const DependencyManifest& a, const DependencyManifest& b) {
    return std::tie(a.Id, a.Version) < std::tie(b.Id, b.Version);
  };
  if (!SameElements(Dependencies, o.Dependencies, dep_less)) return false;
  auto arch_less = [](const Archive& a, const Archive& b) { return ArchiveKey(a) < ArchiveKey(b); };
  return SameElements(Archives, o.Archives, arch_less);
}

// Package is an aggregate class, so the copy takes the branch without an error and dropping the
// second half of the pair loses nothing.
Package Package::Copy() const { return CopyStructViaReflect(*this).first; }

namespace {

// The catalogue fields that survive a conversion between the two records.
void CopyIdentity(const Package& from, Package& to) {
  to.Id = from.Id;
  to.InstallerType = from.InstallerType;
  to.Label = from.Label;
  to.Description = from.Description;
  to.Version = from.Version;
  to.PackageType = from.PackageType;
  to.CompatibleVersion = from.CompatibleVersion;
  to.SubPackage = from.SubPackage;
}

}  // namespace

LocalPackage Package::ConvertToLocalPackage() const {
  LocalPackage lp;
  CopyIdentity(*this, lp);
  // Carried over in this direction only; ConvertToPackage leaves it false.
  lp.SaveContent = SaveContent;
  return lp;
}

// The output grows from short to default to full, but the constants are 1, 0 and 2, so the
// cut-offs below test for equality and not for order.
std::string Package::String(FormatType format) const {
  std::string out = Sprintf("  Id: %s\n", Id);
  if (!Version.empty()) out += Sprintf("  Version: %s\n", Version);
  if (!Label.empty()) out += Sprintf("  Label: %s\n", Label);
  out += Sprintf("  Installer type: %s\n", InstallerType);
  if (!PackageType.empty()) out += Sprintf("  Package type: %s\n", PackageType);
  if (format == kFormatShort) return out;

  if (!Dependencies.empty()) {
    out += "  Dependencies:\n";
    for (const auto& d : Dependencies) {
      out += Sprintf("    Id: %s\n", d.Id);
      if (!d.Version.empty()) out += Sprintf("    Version: %s\n", d.Version);
    }
  }
  if (format == kFormatDefault) return out;

  if (!Description.empty()) out += Sprintf("  Description: %s\n", Description);
  if (!TargetLayout.empty()) out += Sprintf("  TargetLayout: %s\n", TargetLayout);
  if (!CompatibleVersion.empty()) out += Sprintf("  CompatibleVersion: %s\n", CompatibleVersion);
  if (SubPackage) out += "  SubPackage: true\n";
  if (auto it = KeltPropertyMap.find("releaseNotesUrl");
      it != KeltPropertyMap.end() && !it->second.empty())
    out += Sprintf("  ReleaseNotesUrl: %s\n", it->second);
  if (!GitRepo.empty()) out += Sprintf("  Git Repo: %s\n", GitRepo);
  if (!Archives.empty()) {
    out += "  Archives:\n";
    for (const auto& a : Archives) {
      out += Sprintf("    OS: %s\n", a.OS);
      out += Sprintf("    Archive: %s\n", a.Arch);
      out += Sprintf("    URL: %s\n", a.URL);
    }
  }
  return out;
}

std::string LocalSubPackage::IdVersion() const { return IdVersionOf(Id, Version); }

bool LocalPackage::PartialEqual(const LocalPackage& o) const {
  return Id == o.Id && Version == o.Version && Path == o.Path;
}

LocalPackage LocalPackage::Copy() const { return CopyStructViaReflect(*this).first; }

Package LocalPackage::ConvertToPackage() const {
  Package p;
  CopyIdentity(*this, p);
  return p;
}

// Hides Package::String without overriding it, since that one is not virtual: a call through a
// Package reference prints the catalogue part alone. The lines added here appear at every level,
// short included.
std::string LocalPackage::String(FormatType format) const {
  std::string out = Package::String(format);
  if (!Path.empty()) out += Sprintf("  Path: %s\n", Path);
  if (!Reference.empty()) out += Sprintf("  Reference: %s\n", Reference);
  if (!Subpackages.empty()) {
    out += "  Subpackages:\n";
    for (const auto& s : Subpackages) {
      out += Sprintf("    Id: %s\n", s.Id);
      if (!s.Version.empty()) out += Sprintf("    Version: %s\n", s.Version);
      if (!s.Path.empty()) out += Sprintf("    Path: %s\n", s.Path);
    }
  }
  return out;
}

bool Dependency::Equal(const Dependency& o) const {
  if (Id != o.Id || Version != o.Version || InstallerType != o.InstallerType || Path != o.Path ||
      Force != o.Force || CrossBoundary.size() != o.CrossBoundary.size())
    return false;
  // Order does not matter, as each entry is looked up by id and then compared by this same method,
  // nested entries included.
  for (const auto& mine : CrossBoundary) {
    auto it = std::find_if(o.CrossBoundary.begin(), o.CrossBoundary.end(),
                           [&](const Dependency& d) { return d.Id == mine.Id; });
    if (it == o.CrossBoundary.end() || !mine.Equal(*it)) return false;
  }
  return true;
}

std::string Dependency::MakeRef() const {
  std::string base = !Reference.empty() ? Reference : IdVersionOf(Id, Version);
  if (!Force) return base;
  size_t hash = base.find('#');
  if (hash == std::string::npos) return base + "|force";
  // Keeps the '#' part last: a forced "zlib/1.3#abc" becomes "zlib/1.3|force#abc".
  return base.substr(0, hash) + "|force" + base.substr(hash);
}

void Dependency::ColorPrint() const {
  using color::Color;
  color::Println(Color::kGreen, Id);
  if (!InstallerType.empty())
    color::Println(Color::kWhite, Sprintf("  Installer: %s", InstallerType));
  if (!Version.empty()) color::Println(Color::kWhite, Sprintf("  Version: %s", Version));
  if (!Reference.empty()) color::Println(Color::kWhite, Sprintf("  Reference: %s", Reference));
  if (!Path.empty()) color::Println(Color::kWhite, Sprintf("  Path: %s", Path));
  if (Force) color::Println(Color::kWhite, "  Force: true");
  if (!CrossBoundary.empty()) {
    // Println takes off the newline given here, so no blank line follows. Nested entries print at
    // the same indent as the outer one.
    color::Println(Color::kYellow, "  Cross-boundary:\n");
    for (const auto& d : CrossBoundary) d.ColorPrint();
  }
}

std::string Dependency::GoPlusV() const {
  std::string link = "<nil>";
  // In this scope LocalPackage is the shared_ptr member, not the type. It prints as an address, so
  // the text can change from run to run.
  if (LocalPackage) link = Sprintf("0x%x", reinterpret_cast<uintptr_t>(LocalPackage.get()));
  // The list overload calls this method again for each cross-boundary entry; it needs the
  // namespace because the member hides it.
  return "{Id:" + Id + " Version:" + Version +
         " CrossBoundary:" + metadata::GoPlusV(CrossBoundary) + " InstallerType:" + InstallerType +
         " Reference:" + Reference + " Path:" + Path + " Force:" + (Force ? "true" : "false") +
         " LocalPackage:" + link + " PackageType:" + PackageType + "}";
}

std::string GoPlusV(const std::vector<Dependency>& deps) { return GoPlusVList(deps); }

bool Contains(const EnginesDepsMap& m, std::string_view engine, const Dependency& dep) {
  // The map's default ordering looks up std::string keys only, hence the conversion. An unknown
  // engine gives false and adds no entry.
  auto it = m.find(std::string(engine));
  if (it == m.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const Dependency& d) { return d.Equal(dep); });
}

std::string Ref::IdVersion() const { return IdVersionOf(Id, Version); }

// The number of pieces between slashes decides: "a/b" is an id and a version, while "a/b/c" is
// refused with the whole text in the message.
std::pair<Ref, Error> MakeRef(std::string_view text) {
  if (text.empty()) return {Ref{}, Error::New("cannot make ref from empty string")};
  auto parts = strutil::Split(text, '/');
  if (parts.size() == 1) return {Ref{std::string(parts[0]), ""}, Error()};
  if (parts.size() == 2) return {Ref{std::string(parts[0]), std::string(parts[1])}, Error()};
  return {Ref{}, Errorf("wrong string to make ref: %s", text)};
}

}  // namespace kelt::kelt_core::metadata
