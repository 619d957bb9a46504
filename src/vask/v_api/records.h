// The package-site documents: a distro (`distro.json`) lists sites; a site (`site.json`)
// lists packages (archives with URL and hash) and package groups (composites of packages).
//
// Every key is optional and unknown keys are ignored; the library only reads these
// documents. Null entries of the record lists are dropped on reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace kelt::vask::v_api {

// The highest document feature level the readers accept.
inline constexpr int64_t kMaxFeatureLevel = 3;

// The platform of this build, as the package sites name it.
inline constexpr const char* kPlatformOs = "linux";
inline constexpr const char* kPlatformArch = "amd64";

struct VaskSiteInfo {
  std::string Id;
  std::string Description;
  int64_t FeatureLevel = 0;
  std::string Url;  // the site's site.json; relative URLs are resolved on reading
  std::string Availability;
};

struct VaskDistro {
  std::string Id;
  int64_t FeatureLevel = 0;
  std::string Description;
  std::vector<VaskSiteInfo> Sites;  // read and searched in this order
};

struct VaskPackage {
  std::string Id;  // matched exactly, letter case included
  std::string Name;
  std::string Os;  // empty together with Arch: any platform
  std::string Arch;
  std::string Path;
  std::string Dir;
  std::string Content;
  std::string Version;
  std::string Build;
  std::string Url;   // "*" has a meaning of its own for the installer and is never resolved
  std::string Hash;  // "<hashType>-<hashContent>"; empty: no check
  std::string ReadmeUrl;
  std::string ReleaseNotesUrl;
  std::vector<std::string> Tags;
  bool ForceClean = false;
  std::string CompatibleVersion;
  bool IndependentPackage = false;
  std::string PackageType;
  std::string Description;
  bool SaveContent = false;
  std::string RestrictedType;

  // "<id> <version>+<build>[ (<os>/<arch>)]: <name>"
  std::string Label() const;
  // True when every required tag is among the package's tags (an empty list always matches).
  bool TagsMatch(const std::vector<std::string>& required) const;
  // True for a package of any platform or of this build's operating system.
  bool ArchMatches() const;
};

struct VaskGroupPackage {
  std::string Id;
  std::string Version;
  bool IndependentPackage = false;
};

struct VaskGroup {
  std::string Id;
  std::string Name;
  std::string Version;
  std::vector<VaskGroupPackage> GroupPackages;
  std::string CompatibleVersion;
  bool ForceClean = false;

  // Groups carry no tags, so every requirement is met.
  bool TagsMatch(const std::vector<std::string>&) const { return true; }
};

struct VaskSite {
  std::string Id;
  std::string Description;
  int64_t FeatureLevel = 0;
  std::vector<VaskPackage> Packages;  // sorted by PackageLess after reading
  std::vector<VaskGroup> Groups;      // document order
  std::string Url;                    // always the URL the document was fetched from
  std::string PackageType;
  std::string RestrictedType;

  // The first package with exactly this id, or nullptr.
  const VaskPackage* Package(const std::string& id) const;

  // The sort contract over Packages.
  size_t Len() const { return Packages.size(); }
  bool Less(size_t i, size_t j) const;
  void Swap(size_t i, size_t j);
};

// Orders packages by Os, Arch, Id, Version and Build, each as a byte string: versions sort as
// text ("1.10.0" before "1.9.0").
bool PackageLess(const VaskPackage& a, const VaskPackage& b);

// The JSON error body a package server may send.
struct VaskError {
  std::string Message;
  std::string Data;
  std::string Stack;
};

KELT_JSON_RECORD(VaskSiteInfo, kelt::json::Field("id", &Self::Id),
                 kelt::json::Field("description", &Self::Description),
                 kelt::json::Field("featureLevel", &Self::FeatureLevel),
                 kelt::json::Field("url", &Self::Url),
                 kelt::json::Field("availability", &Self::Availability))

KELT_JSON_RECORD(VaskDistro, kelt::json::Field("id", &Self::Id),
                 kelt::json::Field("featureLevel", &Self::FeatureLevel),
                 kelt::json::Field("description", &Self::Description),
                 kelt::json::Field("sites", &Self::Sites))

KELT_JSON_RECORD(VaskPackage, kelt::json::Field("id", &Self::Id),
                 kelt::json::Field("name", &Self::Name), kelt::json::Field("os", &Self::Os),
                 kelt::json::Field("arch", &Self::Arch), kelt::json::Field("path", &Self::Path),
                 kelt::json::Field("dir", &Self::Dir), kelt::json::Field("content", &Self::Content),
                 kelt::json::Field("version", &Self::Version),
                 kelt::json::Field("build", &Self::Build), kelt::json::Field("url", &Self::Url),
                 kelt::json::Field("hash", &Self::Hash),
                 kelt::json::Field("readmeUrl", &Self::ReadmeUrl),
                 kelt::json::Field("releaseNotesUrl", &Self::ReleaseNotesUrl),
                 kelt::json::Field("tags", &Self::Tags),
                 kelt::json::Field("forceClean", &Self::ForceClean),
                 kelt::json::Field("compatibleVersion", &Self::CompatibleVersion),
                 kelt::json::Field("independentPackage", &Self::IndependentPackage),
                 kelt::json::Field("packageType", &Self::PackageType),
                 kelt::json::Field("description", &Self::Description),
                 kelt::json::Field("saveContent", &Self::SaveContent),
                 kelt::json::Field("restrictedType", &Self::RestrictedType))

KELT_JSON_RECORD(VaskGroupPackage, kelt::json::Field("id", &Self::Id),
                 kelt::json::Field("version", &Self::Version),
                 kelt::json::Field("independentPackage", &Self::IndependentPackage))

KELT_JSON_RECORD(VaskGroup, kelt::json::Field("id", &Self::Id),
                 kelt::json::Field("name", &Self::Name),
                 kelt::json::Field("version", &Self::Version),
                 kelt::json::Field("groupPackages", &Self::GroupPackages),
                 kelt::json::Field("compatibleVersion", &Self::CompatibleVersion),
                 kelt::json::Field("forceClean", &Self::ForceClean))

KELT_JSON_RECORD(VaskSite, kelt::json::Field("id", &Self::Id),
                 kelt::json::Field("description", &Self::Description),
                 kelt::json::Field("featureLevel", &Self::FeatureLevel),
                 kelt::json::Field("packages", &Self::Packages),
                 kelt::json::Field("groups", &Self::Groups), kelt::json::Field("url", &Self::Url),
                 kelt::json::Field("packageType", &Self::PackageType),
                 kelt::json::Field("restrictedType", &Self::RestrictedType))

KELT_JSON_RECORD(VaskError, kelt::json::Field("Message", &Self::Message),
                 kelt::json::Field("Data", &Self::Data), kelt::json::Field("Stack", &Self::Stack))

}  // namespace kelt::vask::v_api
