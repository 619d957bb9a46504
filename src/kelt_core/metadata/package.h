// Package records: catalogue entries, installed packages and resolved dependencies, with
// the rules every subsystem applies to them (platform fit, identity, equality, copies,
// printable forms). Plain values: they hold no locks and own nothing outside themselves.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/semver.h"

namespace kelt::kelt_core::metadata {

// How much String prints: 1 short, 0 default, any other value full.
using FormatType = int;
inline constexpr FormatType kFormatDefault = 0;
inline constexpr FormatType kFormatShort = 1;
inline constexpr FormatType kFormatFull = 2;

// A package's restriction class; empty means unrestricted.
using RestrictedType = std::string;
inline constexpr std::string_view kHiddenRestricted = "hidden-restricted";
inline constexpr std::string_view kAdvertisedRestricted = "advertised-restricted";

struct LocalPackage;

// One dependency of a catalogue entry.
struct DependencyManifest {
  std::string Id;
  std::string Version;  // empty or "~": the latest

  std::string IdVersion() const;
  bool IsLatest() const;
  bool operator==(const DependencyManifest&) const = default;
};
KELT_JSON_RECORD(DependencyManifest, kelt::json::Field("id", &Self::Id),
                 kelt::json::Field("version", &Self::Version, kelt::json::kOmitEmpty))

// Whether an archive for this system and architecture is one for this platform: ("*", "*")
// or ("linux", "amd64"), compared exactly.
bool FitsThisPlatform(std::string_view os, std::string_view arch);
// Whether such an archive makes its package installable here: it fits this platform, or it is
// for "linux" with no architecture.
bool InstallableHere(std::string_view os, std::string_view arch);

// One downloadable form of a package.
struct Archive {
  std::string OS;
  std::string Arch;
  std::string URL;
  std::string Content;
  std::string Build;
  std::string ReadmeUrl;
  bool ForceClean = false;
  std::string Dir;
  std::string Signature;

  // ("*", "*") or ("linux", "amd64"), compared exactly.
  bool FitsThisPlatform() const;
  bool operator==(const Archive&) const = default;
};
KELT_JSON_RECORD(Archive, kelt::json::Field("os", &Self::OS, kelt::json::kOmitEmpty),
                 kelt::json::Field("arch", &Self::Arch, kelt::json::kOmitEmpty),
                 kelt::json::Field("url", &Self::URL, kelt::json::kOmitEmpty),
                 kelt::json::Field("content", &Self::Content, kelt::json::kOmitEmpty),
                 kelt::json::Field("build", &Self::Build, kelt::json::kOmitEmpty),
                 kelt::json::Field("readmeUrl", &Self::ReadmeUrl, kelt::json::kOmitEmpty),
                 kelt::json::Field("forceClean", &Self::ForceClean, kelt::json::kOmitEmpty),
                 kelt::json::Field("dir", &Self::Dir, kelt::json::kOmitEmpty),
                 kelt::json::Field("signature", &Self::Signature, kelt::json::kOmitEmpty))

// One catalogue entry (a manifest is a JSON array of these).
struct Package {
  std::string Id;
  std::string InstallerType;
  std::string Label;
  std::string Description;
  std::string Version;
  std::string TargetLayout;
  std::vector<DependencyManifest> Dependencies;
  std::string GitRepo;
  std::vector<Archive> Archives;
  bool Hidden = false;
  std::string PackageType;
  std::vector<std::string> Tags;
  std::string CompatibleVersion;
  bool SubPackage = false;
  std::map<std::string, std::string> KeltPropertyMap;
  std::string SourceUrl;
  bool SaveContent = false;
  metadata::RestrictedType RestrictedType;
  std::string ContactUrl;

  std::string IdVersion() const;
  bool IsLatest() const;
  bool IsVirtual() const;
  bool RequiresAuth() const;
  bool IsInstallable() const;
  // The first archive that fits this platform.
  std::optional<Archive> GetArchive() const;
  // Catalogue equality: SourceUrl and ContactUrl aside, lists compared regardless of order.
  // Neither package is changed.
  bool IsEqual(const Package& other) const;
  Package Copy() const;
  LocalPackage ConvertToLocalPackage() const;
  std::string String(FormatType format) const;
  // Whether `v` lies in the range that CompatibleVersion allows.
  bool IsCompatibleVersion(const semver::Version& v) const;

  bool operator==(const Package&) const = default;
};
KELT_JSON_RECORD(Package, kelt::json::Field("id", &Self::Id),
                 kelt::json::Field("installerType", &Self::InstallerType),
                 kelt::json::Field("label", &Self::Label, kelt::json::kOmitEmpty),
                 kelt::json::Field("description", &Self::Description, kelt::json::kOmitEmpty),
                 kelt::json::Field("version", &Self::Version, kelt::json::kOmitEmpty),
                 kelt::json::Field("targetLayout", &Self::TargetLayout, kelt::json::kOmitEmpty),
                 kelt::json::Field("dependencies", &Self::Dependencies, kelt::json::kOmitEmpty),
                 kelt::json::Field("gitRepo", &Self::GitRepo, kelt::json::kOmitEmpty),
                 kelt::json::Field("archives", &Self::Archives, kelt::json::kOmitEmpty),
                 kelt::json::Field("hidden", &Self::Hidden, kelt::json::kOmitEmpty),
                 kelt::json::Field("packageType", &Self::PackageType, kelt::json::kOmitEmpty),
                 kelt::json::Field("tags", &Self::Tags, kelt::json::kOmitEmpty),
                 kelt::json::Field("compatibleVersion", &Self::CompatibleVersion,
                                   kelt::json::kOmitEmpty),
                 kelt::json::Field("subPackage", &Self::SubPackage, kelt::json::kOmitEmpty),
                 kelt::json::Field("keltPropertyMap", &Self::KeltPropertyMap,
                                   kelt::json::kOmitEmpty),
                 kelt::json::Field("sourceUrl", &Self::SourceUrl, kelt::json::kOmitEmpty),
                 kelt::json::Field("saveContent", &Self::SaveContent, kelt::json::kOmitEmpty),
                 kelt::json::Field("restrictedType", &Self::RestrictedType, kelt::json::kOmitEmpty),
                 kelt::json::Field("contactUrl", &Self::ContactUrl, kelt::json::kOmitEmpty))

// A member of a composite package, installed with it.
struct LocalSubPackage {
  std::string Id;
  std::string Version;
  std::string Path;

  std::string IdVersion() const;
  bool Equal(const LocalSubPackage& other) const { return *this == other; }
  bool operator==(const LocalSubPackage&) const = default;
};
KELT_JSON_RECORD(LocalSubPackage, kelt::json::Field("id", &Self::Id),
                 kelt::json::Field("version", &Self::Version, kelt::json::kOmitEmpty),
                 kelt::json::Field("path", &Self::Path, kelt::json::kOmitEmpty))

// An installed package: the catalogue part first, then what the install recorded.
struct LocalPackage : Package {
  std::string Path;
  std::string Reference;
  bool Overwrite = false;
  std::string Content;
  std::vector<LocalSubPackage> Subpackages;
  std::string DownloadFile;
  std::vector<std::string> Shortcuts;

  // Id, Version and Path equal.
  bool PartialEqual(const LocalPackage& other) const;
  // Every field equal.
  bool DeepEqual(const LocalPackage& other) const { return *this == other; }
  LocalPackage Copy() const;
  Package ConvertToPackage() const;
  std::string String(FormatType format) const;
  // -1, 0 or 1 by version precedence; 0 when `other` is absent or either version is empty or
  // does not parse.
  int CompareVersions(const LocalPackage* other) const;

  bool operator==(const LocalPackage&) const = default;
};
KELT_JSON_RECORD(LocalPackage, kelt::json::Embed<Package>(),
                 kelt::json::Field("path", &Self::Path, kelt::json::kOmitEmpty),
                 kelt::json::Field("ref", &Self::Reference, kelt::json::kOmitEmpty),
                 kelt::json::Field("overwrite", &Self::Overwrite, kelt::json::kOmitEmpty),
                 kelt::json::Field("content", &Self::Content, kelt::json::kOmitEmpty),
                 kelt::json::Field("subpackages", &Self::Subpackages, kelt::json::kOmitEmpty),
                 kelt::json::Field("downloadFile", &Self::DownloadFile, kelt::json::kOmitEmpty),
                 kelt::json::Field("shortcuts", &Self::Shortcuts, kelt::json::kOmitEmpty))

// A dependency as resolution passes it between the core operations and the engines.
struct Dependency {
  std::string Id;
  std::string Version;
  std::vector<Dependency> CrossBoundary;  // served by another engine
  std::string InstallerType;
  std::string Reference;
  std::string Path;
  bool Force = false;
  std::shared_ptr<metadata::LocalPackage> LocalPackage;  // the installed package, when known
  std::string PackageType;

  // Id, Version, InstallerType, Path, Force and the cross-boundary entries (matched by id).
  bool Equal(const Dependency& other) const;
  // The reference text, with "|force" in front of any "#" when forced.
  std::string MakeRef() const;
  // The coloured form on standard output.
  void ColorPrint() const;
  // Go's %+v form: every field with its name.
  std::string GoPlusV() const;
};
KELT_JSON_RECORD(Dependency, kelt::json::Field("id", &Self::Id),
                 kelt::json::Field("version", &Self::Version, kelt::json::kOmitEmpty),
                 kelt::json::Field("crossBoundary", &Self::CrossBoundary, kelt::json::kOmitEmpty),
                 kelt::json::Field("type", &Self::InstallerType, kelt::json::kOmitEmpty),
                 kelt::json::Field("ref", &Self::Reference, kelt::json::kOmitEmpty),
                 kelt::json::Field("path", &Self::Path, kelt::json::kOmitEmpty),
                 kelt::json::Field("force", &Self::Force, kelt::json::kOmitEmpty),
                 kelt::json::Field("package_type", &Self::PackageType, kelt::json::kOmitEmpty))

// "[{...} {...}]": Go's %+v of a list of records that have GoPlusV.
template <class T>
std::string GoPlusVList(const std::vector<T>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i].GoPlusV();
  }
  return out + "]";
}

// "[{Id:... } {Id:... }]": a dependency list with field names.
std::string GoPlusV(const std::vector<Dependency>& deps);

// Resolved dependencies by engine name.
using EnginesDepsMap = std::map<std::string, std::vector<Dependency>>;

// Whether the engine's list holds a dependency equal to `dep`.
bool Contains(const EnginesDepsMap& m, std::string_view engine, const Dependency& dep);

// An id and a version.
struct Ref {
  std::string Id;
  std::string Version;

  std::string IdVersion() const;
  bool operator==(const Ref&) const = default;
};

// "id" or "id/version"; errors "cannot make ref from empty string" and
// "wrong string to make ref: %s".
std::pair<Ref, Error> MakeRef(std::string_view text);

// A copy of any record; a value that is not a record comes back unchanged with the error
// "the source must be a struct".
template <class T>
std::pair<T, Error> CopyStructViaReflect(const T& src) {
  if constexpr (std::is_class_v<T> && std::is_aggregate_v<T>) {
    return {src, Error()};
  } else {
    return {src, Error::New("the source must be a struct")};
  }
}

// "%s/%s" of id and version, or the id alone when the version is empty.
std::string IdVersionOf(std::string_view id, std::string_view version);

}  // namespace kelt::kelt_core::metadata
