// The smaller records the package model shares with the rest of the system: the tools and
// SDK registry entries, running packages, update pairs, manifest sources, the distro
// document, external-engine remotes, the portal's answer envelope, the package-type table
// and the older recipe shape.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "kelt_core/metadata/package.h"

namespace kelt::kelt_core::metadata {

// One entry of tools.json.
struct ToolsPackage {
  std::string Id;
  std::string Version;
  std::string Path;  // the installed folder
  std::string Type;  // the package type

  bool Equal(const ToolsPackage& other) const { return *this == other; }
  bool operator==(const ToolsPackage&) const = default;
};
KELT_JSON_RECORD(ToolsPackage, kelt::json::Field("id", &Self::Id, kelt::json::kOmitEmpty),
                 kelt::json::Field("version", &Self::Version, kelt::json::kOmitEmpty),
                 kelt::json::Field("path", &Self::Path, kelt::json::kOmitEmpty),
                 kelt::json::Field("type", &Self::Type, kelt::json::kOmitEmpty))

// The whole of tools.json: entries by package id, one per installed version or folder.
using ToolsPackagesMap = std::map<std::string, std::vector<ToolsPackage>>;

// The id under which the tool itself stands in tools.json.
inline constexpr std::string_view kToolsSelfId = "kelt-cli";

// One package of an SDK entry; also what the web installer receives for SDK packages.
struct SDKPackage {
  std::string Id;
  std::string Version;
  std::string Label;
  std::string Description;
  std::string Icon;  // the package's "icon" property
  std::string PackageType;
  std::map<std::string, std::string> KeltPropertyMap;
  std::string InstallerType;
  std::vector<std::string> Installations;  // folders where the package is installed
  std::vector<SDKPackage> Dependencies;    // id and version only
  std::string Path;
  bool SubPackage = false;
  bool Hidden = false;
  bool UserAdded = false;  // added by the user: survives a rebuild of the registry
  // Never serialised.
  metadata::RestrictedType RestrictedType;
  std::string ContactUrl;
  std::string RestrictedAction;

  bool operator==(const SDKPackage&) const = default;
};
KELT_JSON_RECORD(
    SDKPackage, kelt::json::Field("id", &Self::Id), kelt::json::Field("version", &Self::Version),
    kelt::json::Field("label", &Self::Label), kelt::json::Field("description", &Self::Description),
    kelt::json::Field("icon", &Self::Icon), kelt::json::Field("packageType", &Self::PackageType),
    kelt::json::Field("keltPropertyMap", &Self::KeltPropertyMap),
    kelt::json::Field("installerType", &Self::InstallerType),
    kelt::json::Field("installations", &Self::Installations),
    kelt::json::Field("dependencies", &Self::Dependencies), kelt::json::Field("path", &Self::Path),
    kelt::json::Field("subPackage", &Self::SubPackage), kelt::json::Field("hidden", &Self::Hidden),
    kelt::json::Field("userAdded", &Self::UserAdded))

// One entry of sdks.json: the SDK's own package first in Extensions, then its extensions.
struct ZeSDK {
  std::string Id;
  std::string Label;
  std::string Description;
  std::vector<SDKPackage> Extensions;

  bool operator==(const ZeSDK&) const = default;
};
KELT_JSON_RECORD(ZeSDK, kelt::json::Field("id", &Self::Id),
                 kelt::json::Field("label", &Self::Label),
                 kelt::json::Field("description", &Self::Description),
                 kelt::json::Field("extensions", &Self::Extensions))

// One process running from an installed package's folders.
struct ProcessInfo {
  int32_t Pid = 0;
  std::string Name;

  bool operator==(const ProcessInfo&) const = default;
};
KELT_JSON_RECORD(ProcessInfo, kelt::json::Field("pid", &Self::Pid),
                 kelt::json::Field("name", &Self::Name))

// An installed package with its running processes; the package's keys stand at the top.
struct RunningPackage : LocalPackage {
  std::vector<ProcessInfo> Processes;

  bool operator==(const RunningPackage&) const = default;
};
KELT_JSON_RECORD(RunningPackage, kelt::json::Embed<LocalPackage>(),
                 kelt::json::Field("processes", &Self::Processes, kelt::json::kOmitEmpty))

// "  <id/version>" per package, "    <name> (PID <pid>)" per process, no final newline.
std::string FormatRunningPackagesForDisplay(const std::vector<RunningPackage>& pkgs);

// One line of an update plan; OriginalPkg is absent for a package the update newly installed.
struct UpdatePkg {
  std::shared_ptr<LocalPackage> OriginalPkg;
  std::shared_ptr<LocalPackage> UpdatedPkg;
};
KELT_JSON_RECORD(UpdatePkg,
                 kelt::json::Field("original", &Self::OriginalPkg, kelt::json::kOmitEmpty),
                 kelt::json::Field("updated", &Self::UpdatedPkg, kelt::json::kOmitEmpty))

// A named manifest source, as the settings file and the portal give it.
struct ManifestRemote {
  std::string Name;
  std::string URL;

  bool operator==(const ManifestRemote&) const = default;
};
KELT_JSON_RECORD(ManifestRemote, kelt::json::Field("name", &Self::Name),
                 kelt::json::Field("url", &Self::URL))

// Turns a restricted reference into a download URL.
using URLResolver = std::function<std::pair<std::string, Error>(const std::string&)>;

// A manifest source ready for download; never serialised.
struct ManifestSource {
  std::string Name;
  std::string URL;                   // also names the mirrored copy
  std::string DownloadURL;           // when set, fetched instead of URL
  std::string TimestampDownloadURL;  // when set, the archive's timestamp
  URLResolver Resolver;              // restricted sources: URL (and URL + ".timestamp") -> both
};

// The data of the portal's archive-URL answer.
struct ArchiveURLData {
  std::string URL;

  bool operator==(const ArchiveURLData&) const = default;
};
KELT_JSON_RECORD(ArchiveURLData, kelt::json::Field("url", &Self::URL))

// The envelope of every answer of the customer portal.
template <class D>
struct SFResponse {
  bool Success = false;
  std::string Message;
  std::optional<std::string> ErrorCode;  // null in the answer: none
  D Data{};

  // None on success, else "<message> (errorCode: <code>)".
  Error Err() const {
    if (Success) return Error();
    return Errorf("%s (errorCode: %s)", Message, ErrorCode.value_or(""));
  }
};
template <class D>
inline auto JsonFields(const SFResponse<D>*) {
  using Self = SFResponse<D>;
  return std::make_tuple(
      kelt::json::Field("success", &Self::Success), kelt::json::Field("message", &Self::Message),
      kelt::json::Field("errorCode", &Self::ErrorCode), kelt::json::Field("data", &Self::Data));
}
template <class D>
inline constexpr const char* JsonName(const SFResponse<D>*) {
  return "SFResponse";
}

// One row of the package-type table mirrored as an asset.
struct PkgTypes {
  std::string Id;
  std::string PackageType;
  std::string Icon;

  bool operator==(const PkgTypes&) const = default;
};
KELT_JSON_RECORD(PkgTypes, kelt::json::Field("id", &Self::Id, kelt::json::kOmitEmpty),
                 kelt::json::Field("packageType", &Self::PackageType, kelt::json::kOmitEmpty),
                 kelt::json::Field("icon", &Self::Icon, kelt::json::kOmitEmpty))

// One site of the distro document.
struct DistroSite {
  std::string Id;
  std::string Description;
  std::string URL;  // absolute, or relative to the distro's own URL
  int64_t FeatureLevel = 0;
  std::string Availability;

  bool operator==(const DistroSite&) const = default;
};
KELT_JSON_RECORD(DistroSite, kelt::json::Field("id", &Self::Id),
                 kelt::json::Field("description", &Self::Description, kelt::json::kOmitEmpty),
                 kelt::json::Field("url", &Self::URL, kelt::json::kOmitEmpty),
                 kelt::json::Field("featureLevel", &Self::FeatureLevel, kelt::json::kOmitEmpty),
                 kelt::json::Field("availability", &Self::Availability, kelt::json::kOmitEmpty))

// The distro document named by the distroUri setting.
struct Distro {
  std::string Id;
  std::string Description;
  int64_t FeatureLevel = 0;
  std::vector<DistroSite> Sites;

  bool operator==(const Distro&) const = default;
};
KELT_JSON_RECORD(Distro, kelt::json::Field("id", &Self::Id),
                 kelt::json::Field("description", &Self::Description, kelt::json::kOmitEmpty),
                 kelt::json::Field("featureLevel", &Self::FeatureLevel, kelt::json::kOmitEmpty),
                 kelt::json::Field("sites", &Self::Sites, kelt::json::kOmitEmpty))

// One remote of an external engine, as the engine reports it.
struct Remote {
  std::string Name;
  std::string Url;
  bool VerifySsl = false;
  bool Enabled = false;

  bool operator==(const Remote&) const = default;
};
KELT_JSON_RECORD(Remote, kelt::json::Field("name", &Self::Name, kelt::json::kOmitEmpty),
                 kelt::json::Field("url", &Self::Url, kelt::json::kOmitEmpty),
                 kelt::json::Field("verify_ssl", &Self::VerifySsl, kelt::json::kOmitEmpty),
                 kelt::json::Field("enabled", &Self::Enabled, kelt::json::kOmitEmpty))

// The older recipe shape that the web installer can still export.
struct RecipeFileDeprecated {
  std::map<std::string, json::Value> Dependency;

  bool operator==(const RecipeFileDeprecated&) const = default;
};
KELT_JSON_RECORD(RecipeFileDeprecated,
                 kelt::json::Field("dependency", &Self::Dependency, kelt::json::kOmitEmpty))

}  // namespace kelt::kelt_core::metadata
