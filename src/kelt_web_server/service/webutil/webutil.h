// The web utilities: the tool's version, the folder of the mirrored interface content, and
// the fresh Core of each web-started operation, whose progress goes to the page that
// started it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/error.h"
#include "kelt_core/commands/core.h"
#include "kelt_libs/assets/assets.h"
#include "kelt_web_server/hub/hub.h"
#include "kelt_web_server/presenter/presenter.h"

namespace kelt::kelt_web_server::service::webutil {

using CoreFactory = std::function<std::shared_ptr<kelt_core::commands::CoreAPI>()>;

// The tool's version, given to every Core the web layer makes.
void SetKeltVersion(const std::string& version);
std::string KeltVersion();

class WebUtilAPI {
 public:
  virtual ~WebUtilAPI() = default;
  // A new Core whose progress reports send `start` (with "progress" and "subLabel" set from
  // the report) as "install_progress" to `client_id`.
  virtual std::pair<std::shared_ptr<kelt_core::commands::CoreAPI>, Error> GetCoreInstance(
      const std::string& client_id, const presenter::Progress& start) = 0;
  // Brings the mirrored interface content up to date and returns its folder.
  virtual std::pair<std::string, Error> GetGuiDir() = 0;
};

class WebUtil : public WebUtilAPI {
 public:
  // Empty `new_core` and `assets` take NewCoreAPI and the real mirror.
  WebUtil(hub::SendFn send, CoreFactory new_core = nullptr,
          std::shared_ptr<kelt_libs::assets::AssetsAPI> assets = nullptr);
  std::pair<std::shared_ptr<kelt_core::commands::CoreAPI>, Error> GetCoreInstance(
      const std::string& client_id, const presenter::Progress& start) override;
  std::pair<std::string, Error> GetGuiDir() override;

 private:
  hub::SendFn send_;
  CoreFactory new_core_;
  std::shared_ptr<kelt_libs::assets::AssetsAPI> assets_;
};

}  // namespace kelt::kelt_web_server::service::webutil
