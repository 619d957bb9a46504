// The library's own record of the archives it installed (local.json in the archive cache) as
// values, the pure questions asked of it, and the version value with which installed versions
// are compared. Reading and writing the file is local_io.h's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/semver.h"
#include "vask/v_api/records.h"

namespace kelt::vask::v_go {

// The record format level this library reads up to and writes.
inline constexpr int64_t kLocalFeatureLevel = 3;

// One installed copy; every key is left out when empty.
struct VaskLocalPackage {
  std::string Id;
  std::string Name;
  std::string Os;
  std::string Arch;
  std::string DownloadFile;  // the archive kept in the cache; empty without one
  std::string Path;
  std::string InstallPath;  // folder, or for "emz" archives the file itself
  std::string Content;      // below InstallPath
  std::vector<std::string> ContentArray;
  std::string Version;
  std::string Build;
  std::string ReadmeUrl;
  std::string ReleaseNotesUrl;
  std::vector<std::string> Tags;
  bool ForceClean = false;  // installed single-version
  std::string CompatibleVersion;
  bool IndependentPackage = false;

  // "<id> <version>+<build>[ (<os>/<arch>)]: <name>"
  std::string Label() const;
  // Same id, version and build, and the same tags in the same order.
  bool IsSameAs(const VaskLocalPackage& other) const;
};

// A record of the package's id, name, platform, version, build, content, readme and tags.
VaskLocalPackage localRecordOf(const v_api::VaskPackage& pkg);

// The whole of local.json.
struct VaskLocalInfo {
  std::optional<std::vector<std::string>> Distro;  // carried over from the file as read
  int64_t FeatureLevel = 0;
  std::string MetaFile;
  std::vector<VaskLocalPackage> Packages;  // install order; written as [] when empty

  size_t Count() const { return Packages.size(); }
  // Appends and returns a record of `pkg` with the two paths.
  VaskLocalPackage AddDownload(const v_api::VaskPackage& pkg, const std::string& downloadFile,
                               const std::string& installPath);
  // Drops every record of the id.
  void RemovePackage(const std::string& id);
  // Drops every record of the id with this version text (every one of the id when empty).
  void RemoveVersionedPackage(const std::string& id, const std::string& version);
};

KELT_JSON_RECORD(
    VaskLocalPackage, kelt::json::Field("id", &Self::Id, kelt::json::kOmitEmpty),
    kelt::json::Field("name", &Self::Name, kelt::json::kOmitEmpty),
    kelt::json::Field("os", &Self::Os, kelt::json::kOmitEmpty),
    kelt::json::Field("arch", &Self::Arch, kelt::json::kOmitEmpty),
    kelt::json::Field("downloadFile", &Self::DownloadFile, kelt::json::kOmitEmpty),
    kelt::json::Field("path", &Self::Path, kelt::json::kOmitEmpty),
    kelt::json::Field("installPath", &Self::InstallPath, kelt::json::kOmitEmpty),
    kelt::json::Field("content", &Self::Content, kelt::json::kOmitEmpty),
    kelt::json::Field("contentArray", &Self::ContentArray, kelt::json::kOmitEmpty),
    kelt::json::Field("version", &Self::Version, kelt::json::kOmitEmpty),
    kelt::json::Field("build", &Self::Build, kelt::json::kOmitEmpty),
    kelt::json::Field("readmeUrl", &Self::ReadmeUrl, kelt::json::kOmitEmpty),
    kelt::json::Field("releaseNotesUrl", &Self::ReleaseNotesUrl, kelt::json::kOmitEmpty),
    kelt::json::Field("tags", &Self::Tags, kelt::json::kOmitEmpty),
    kelt::json::Field("forceClean", &Self::ForceClean, kelt::json::kOmitEmpty),
    kelt::json::Field("compatibleVersion", &Self::CompatibleVersion, kelt::json::kOmitEmpty),
    kelt::json::Field("independentPackage", &Self::IndependentPackage, kelt::json::kOmitEmpty))

KELT_JSON_RECORD(VaskLocalInfo, kelt::json::Field("distro", &Self::Distro),
                 kelt::json::Field("featureLevel", &Self::FeatureLevel),
                 kelt::json::Field("metaFile", &Self::MetaFile),
                 kelt::json::Field("packages", &Self::Packages))

// The text the record is written as (local_io.h writes it).
std::string MarshalLocalInfo(const VaskLocalInfo& info);

// The installed copy of `id` (of exactly `version` when given, carrying one of `tags` when
// given) with the highest version; of equal versions the earliest in the list.
std::optional<VaskLocalPackage> findLocalPackageInInfo(const std::string& id,
                                                       const std::string& version,
                                                       const VaskLocalInfo& localInfo,
                                                       const std::vector<std::string>& tags);

// True when `folder` is, or holds, the install path of a record other than those of `id`
// with this version text (every record of `id` when the version is empty).
bool holdsOtherInstall(const std::string& folder, const VaskLocalInfo& info, const std::string& id,
                       const std::string& version);

// An installed version: "latest", above every other, or a semantic version.
struct VaskVersion {
  bool isLatest = false;
  std::optional<semver::Version> ver;  // absent when isLatest

  // Negative, zero or positive as this version is below, equal to or above `other`.
  int Compare(const VaskVersion& other) const;
};

// "latest" or a semantic version (the parser's error unchanged).
std::pair<VaskVersion, Error> ParseVersion(const std::string& version);

}  // namespace kelt::vask::v_go
