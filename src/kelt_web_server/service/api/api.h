// What the web application asks of its three services; the routes hold them only through
// these interfaces.
#pragma once

#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "kelt_core/metadata/package.h"
#include "kelt_core/metadata/recipe.h"
#include "kelt_core/metadata/shared_records.h"
#include "kelt_web_server/presenter/presenter.h"

namespace kelt::kelt_web_server::service {

namespace md = kelt_core::metadata;

// An imported recipe: the catalogue packages found for it, and what the file itself asked
// for (id and version as written), so that the page can tell the two apart.
struct ImportedRecipe {
  std::vector<presenter::Pkg> packages;
  std::vector<md::RecipePackage> wanted;
};

// The reply to the package list: its status and envelope text, and what must be held until
// the reply has been written (the list's slot, so that no more lists are alive at once than
// their slots allow). A text that several replies share is in `shared_body` instead.
struct ListReply {
  int status = 200;
  std::string body;
  std::shared_ptr<void> hold;
  std::shared_ptr<const std::string> shared_body;
};

// Refusals of an operation that conflicts with another (the route answers 409): its id was
// used before, or a package it installs is being installed by a running operation.
// Never destroyed, as the other sentinels.
inline const Error& ErrOperationIdUsed() {
  static const Error& e = *new Error(Error::New("operation id already used"));
  return e;
}
inline const Error& ErrAlreadyInstalling() {
  static const Error& e = *new Error(Error::New("package already being installed"));
  return e;
}

// The install service: background operations and the immediate queries over the Core.
class InstallServiceAPI {
 public:
  virtual ~InstallServiceAPI() = default;
  // The running operation that installs the package, empty when none does.
  virtual std::string InstallingOperation(const std::string& package_id) {
    (void)package_id;
    return "";
  }
  virtual std::pair<std::vector<presenter::Pkg>, Error> List() = 0;
  // The package list as its reply; here List() in its envelope.
  virtual ListReply AnswerList() {
    auto [list, err] = List();
    if (err) return {500, presenter::PkgErrorResponse(err).Json(), nullptr, nullptr};
    return {200, presenter::ListSuccessJson(list), nullptr, nullptr};
  }
  virtual std::pair<std::vector<presenter::ZeSDK>, Error> ListZeSDK() = 0;
  virtual std::pair<std::vector<presenter::Pkg>, Error> ListRecipe(const std::string& file) = 0;
  virtual std::pair<std::vector<md::UpdatePkg>, Error> FetchUpdates() = 0;
  virtual Error Update(const std::string& client_id, const std::string& operation_id,
                       const std::vector<entities::Pkg>& pkgs) = 0;
  virtual std::pair<std::string, Error> ZendrelInstallerUpdates(const std::string& resource) = 0;
  virtual std::pair<std::vector<presenter::RecipeItem>, Error> FetchTechnologies() = 0;
  virtual std::pair<ImportedRecipe, Error> ImportRecipe(const std::string& content) = 0;
  virtual std::pair<std::string, Error> ExportRecipe(
      const std::vector<md::RecipePackage>& refs) = 0;
  virtual Error Install(const std::string& client_id, const std::string& operation_id,
                        const std::vector<entities::Pkg>& pkgs) = 0;
  virtual Error Uninstall(const std::string& client_id, const std::string& operation_id,
                          const std::vector<entities::Pkg>& pkgs) = 0;
  virtual std::pair<std::vector<presenter::Pkg>, Error> Locate(const std::string& id) = 0;
  virtual std::pair<std::vector<presenter::ZeSDK>, Error> LocateZeSDK() = 0;
  virtual Error SyncTool(const md::LocalPackage& pkg) = 0;
  virtual Error Cancel(const std::string& operation_id) = 0;
  virtual Error Launch(const std::string& launch_id, const std::string& package_id) = 0;
  virtual std::pair<std::vector<md::RunningPackage>, Error> Running(
      const std::vector<entities::Pkg>& pkgs) = 0;
  virtual Error StopRunning(const std::vector<entities::Pkg>& pkgs) = 0;
  // The log archive's bytes and file name.
  virtual std::tuple<std::string, std::string, Error> ExportLogsDownload() = 0;
};

class DistractionServiceAPI {
 public:
  virtual ~DistractionServiceAPI() = default;
  virtual std::pair<std::vector<presenter::Distraction>, Error> FetchDistractions() = 0;
};

class AuthServiceAPI {
 public:
  virtual ~AuthServiceAPI() = default;
  virtual std::pair<presenter::AuthStatusResponse, Error> CheckAuthStatus() = 0;
  virtual std::pair<presenter::DeviceCodeResponse, Error> FetchDeviceCode() = 0;
  virtual Error Logout() = 0;
};

}  // namespace kelt::kelt_web_server::service
