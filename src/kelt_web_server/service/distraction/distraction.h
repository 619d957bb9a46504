// The cards that the page shows while an operation runs, read from the mirrored interface
// content.
#pragma once

#include <memory>
#include <string>

#include "kelt_libs/assets/assets.h"
#include "kelt_web_server/service/api/api.h"

namespace kelt::kelt_web_server::service::distraction {

class Service : public DistractionServiceAPI {
 public:
  // Mirrors the interface content once; a failed mirror leaves the folder empty.
  explicit Service(std::shared_ptr<kelt_libs::assets::AssetsAPI> assets = nullptr);
  std::pair<std::vector<presenter::Distraction>, Error> FetchDistractions() override;

 private:
  std::string dir_;
};

}  // namespace kelt::kelt_web_server::service::distraction
