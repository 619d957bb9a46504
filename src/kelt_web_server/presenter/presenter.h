// The web records and the reply envelope of every "/api" route, and the request records
// that the routes read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "kelt_core/metadata/recipe.h"
#include "kelt_core/metadata/shared_records.h"

namespace kelt::kelt_web_server::presenter {

// A package as every list reply and operation result shows it.
struct Pkg {
  std::string Id;
  std::string Version;
  std::string Label;
  std::string Description;
  std::string Icon;
  std::string PackageType;
  std::map<std::string, std::string> KeltPropertyMap;
  std::string InstallerType;
  std::vector<std::string> Installations;
  std::vector<Pkg> Dependencies;
  std::string Path;
  bool SubPackage = false;
  bool Hidden = false;
  bool UserAdded = false;
  bool IsRunning = false;
  bool Virtual = false;
  bool Installed = false;
  std::string RestrictedType;
  std::string ContactUrl;
  std::string RestrictedAction;

  bool operator==(const Pkg&) const = default;
};
KELT_JSON_RECORD(
    Pkg, kelt::json::Field("id", &Self::Id), kelt::json::Field("version", &Self::Version),
    kelt::json::Field("label", &Self::Label), kelt::json::Field("description", &Self::Description),
    kelt::json::Field("icon", &Self::Icon), kelt::json::Field("packageType", &Self::PackageType),
    kelt::json::Field("keltPropertyMap", &Self::KeltPropertyMap),
    kelt::json::Field("installerType", &Self::InstallerType),
    kelt::json::Field("installations", &Self::Installations),
    kelt::json::Field("dependencies", &Self::Dependencies), kelt::json::Field("path", &Self::Path),
    kelt::json::Field("subPackage", &Self::SubPackage), kelt::json::Field("hidden", &Self::Hidden),
    kelt::json::Field("userAdded", &Self::UserAdded),
    kelt::json::Field("isRunning", &Self::IsRunning),
    kelt::json::Field("virtual", &Self::Virtual, kelt::json::kOmitEmpty),
    kelt::json::Field("installed", &Self::Installed),
    kelt::json::Field("restrictedType", &Self::RestrictedType, kelt::json::kOmitEmpty),
    kelt::json::Field("contactUrl", &Self::ContactUrl, kelt::json::kOmitEmpty),
    kelt::json::Field("restrictedAction", &Self::RestrictedAction, kelt::json::kOmitEmpty))

struct ZeSDK {
  std::string Id;
  std::string Label;
  std::string Description;
  std::vector<Pkg> Extensions;

  bool operator==(const ZeSDK&) const = default;
};
KELT_JSON_RECORD(ZeSDK, kelt::json::Field("id", &Self::Id),
                 kelt::json::Field("label", &Self::Label),
                 kelt::json::Field("description", &Self::Description),
                 kelt::json::Field("extensions", &Self::Extensions))

// A technology card.
struct RecipeItem {
  std::string Id;
  std::string RecipeFile;
  std::string Label;
  std::string Description;
  std::string Icon;
  std::string IconColor;
  bool Selected = false;
  bool Required = false;

  bool operator==(const RecipeItem&) const = default;
};
KELT_JSON_RECORD(RecipeItem, kelt::json::Field("id", &Self::Id),
                 kelt::json::Field("recipeFile", &Self::RecipeFile),
                 kelt::json::Field("label", &Self::Label),
                 kelt::json::Field("description", &Self::Description),
                 kelt::json::Field("icon", &Self::Icon),
                 kelt::json::Field("iconColor", &Self::IconColor),
                 kelt::json::Field("selected", &Self::Selected),
                 kelt::json::Field("required", &Self::Required))

// A card shown while an operation runs.
struct Distraction {
  std::string Id;
  std::string Url;
  std::string Label;
  std::string Description;
  std::string ButtonLabel;
  std::string Icon;

  bool operator==(const Distraction&) const = default;
};
KELT_JSON_RECORD(Distraction, kelt::json::Field("id", &Self::Id),
                 kelt::json::Field("url", &Self::Url), kelt::json::Field("label", &Self::Label),
                 kelt::json::Field("description", &Self::Description),
                 kelt::json::Field("buttonLabel", &Self::ButtonLabel),
                 kelt::json::Field("icon", &Self::Icon))

struct DeviceCodeResponse {
  std::string UserCode;
  std::string VerificationUri;  // already carrying the user code
};
KELT_JSON_RECORD(DeviceCodeResponse, kelt::json::Field("user_code", &Self::UserCode),
                 kelt::json::Field("verification_uri", &Self::VerificationUri))

struct UserInfo {
  std::string UserID;
  std::string Email;
  std::string FirstName;
  std::string LastName;

  bool operator==(const UserInfo&) const = default;
};
KELT_JSON_RECORD(UserInfo, kelt::json::Field("user_id", &Self::UserID),
                 kelt::json::Field("email", &Self::Email),
                 kelt::json::Field("given_name", &Self::FirstName),
                 kelt::json::Field("family_name", &Self::LastName))

struct AuthStatusResponse {
  bool Authenticated = false;
  std::shared_ptr<presenter::UserInfo> UserInfo;  // left out when absent
};
KELT_JSON_RECORD(AuthStatusResponse, kelt::json::Field("authenticated", &Self::Authenticated),
                 kelt::json::Field("user_info", &Self::UserInfo, kelt::json::kOmitEmpty))

// The launch request.
struct Launchable {
  std::string LaunchId;
  std::string PackageId;
};
KELT_JSON_RECORD(Launchable, kelt::json::Field("launchId", &Self::LaunchId),
                 kelt::json::Field("packageId", &Self::PackageId))

// The record of one web-started operation, sent in every "install_progress" message.
struct Progress {
  std::string OperationId;
  std::string Status;  // "inProgress", "success", "error"
  int Percent = 0;
  std::vector<Pkg> Result;  // null until the end
  std::string Error;
  std::string Label;
  std::string SubLabel;
  int64_t TimeStarted = 0;
  int64_t TimeEnded = 0;

  bool operator==(const Progress&) const = default;
};
KELT_JSON_RECORD(Progress, kelt::json::Field("operationId", &Self::OperationId),
                 kelt::json::Field("status", &Self::Status),
                 kelt::json::Field("progress", &Self::Percent),
                 kelt::json::Field("result", &Self::Result),
                 kelt::json::Field("error", &Self::Error), kelt::json::Field("label", &Self::Label),
                 kelt::json::Field("subLabel", &Self::SubLabel),
                 kelt::json::Field("timeStarted", &Self::TimeStarted),
                 kelt::json::Field("timeEnded", &Self::TimeEnded))

// --- reply envelope ---------------------------------------------------------------------

// {"data":…,"error":…,"status":…}, compact.
struct Envelope {
  json::Value Data;                  // null unless set
  std::string DataJson;              // when set: the data as JSON text already, used instead
  std::optional<std::string> Error;  // null when absent
  bool Status = false;
  // More members of the envelope after "data", as JSON text (",\"key\":value"), or empty.
  std::string MoreJson;

  std::string Json() const&;
  // The same text, built in the data's own buffer.
  std::string Json() &&;
};

Envelope AuthSuccessResponse(const DeviceCodeResponse& dc);
Envelope AuthStatusSuccessResponse(const AuthStatusResponse& st);
Envelope LogoutSuccessResponse();
Envelope AuthErrorResponse(const kelt::Error& err);
Envelope DistractionsSuccessResponse(const std::vector<Distraction>& list);
Envelope DistractionErrorResponse(const kelt::Error& err);
Envelope RecipeItemsSuccessResponse(const std::vector<RecipeItem>& list);
Envelope RecipeItemErrorResponse(const kelt::Error& err);
Envelope ListSuccessResponse(const std::vector<Pkg>& list);
// ListSuccessResponse(list).Json(), its packages written in parts side by side.
std::string ListSuccessJson(const std::vector<Pkg>& list);
// How many parts a list of thousands of packages is made or written in at once.
inline constexpr size_t kListParts = 16;
// The packages found for an imported recipe, with the file's own references as "recipe".
Envelope ImportRecipeSuccessResponse(const std::vector<Pkg>& list,
                                     const std::vector<kelt_core::metadata::RecipePackage>& wanted);
Envelope ListZeSDKSuccessResponse(const std::vector<ZeSDK>& list);
Envelope UpdateSuccessResponse(const std::vector<kelt_core::metadata::UpdatePkg>& list);
Envelope RunningResponse(const std::vector<kelt_core::metadata::RunningPackage>& list,
                         const kelt::Error& err);
Envelope StopRunningSuccessResponse();
Envelope PkgErrorResponse(const kelt::Error& err);
Envelope InstallSuccessResponse();
Envelope CancelSuccessResponse();
Envelope LaunchSuccessResponse();
Envelope SyncSuccessResponse();

}  // namespace kelt::kelt_web_server::presenter

namespace kelt::kelt_web_server::entities {

// The request record of install, uninstall, update, running and stop; the operations read
// only the id and the version.
struct Pkg {
  std::string Id;
  std::string Version;
  std::string Label;
  std::string Description;
  std::string Icon;
  std::string PackageType;
  std::string InstallerType;
  std::vector<std::string> Installations;
  std::vector<Pkg> Dependencies;
};
KELT_JSON_RECORD(Pkg, kelt::json::Field("id", &Self::Id),
                 kelt::json::Field("version", &Self::Version),
                 kelt::json::Field("label", &Self::Label),
                 kelt::json::Field("description", &Self::Description),
                 kelt::json::Field("icon", &Self::Icon),
                 kelt::json::Field("packageType", &Self::PackageType),
                 kelt::json::Field("installerType", &Self::InstallerType),
                 kelt::json::Field("installations", &Self::Installations),
                 kelt::json::Field("dependencies", &Self::Dependencies))

// "id/version", or the bare id when the version is empty.
std::string RefOf(const std::string& id, const std::string& version);

}  // namespace kelt::kelt_web_server::entities
