#include "kelt_web_server/service/distraction/distraction.h"

#include <filesystem>

#include "base/fs.h"
#include "base/path.h"
#include "kelt_web_server/http/stdlog.h"

namespace kelt::kelt_web_server::service::distraction {

Service::Service(std::shared_ptr<kelt_libs::assets::AssetsAPI> assets) {
  if (!assets) assets = std::make_shared<kelt_libs::assets::Assets>();
  auto [dir, err] = assets->SyncAssetByType("assetsGui");
  if (err) return;
  dir_ = dir;
  // The archive unpacks beside itself and its content is its top folder: an archive without
  // that folder leaves nothing to read, which every card request would then only hint at.
  std::error_code ec;
  if (!std::filesystem::is_directory(dir_, ec))
    http::StdLog(Errorf("the interface content archive holds no folder %v: %v does not exist",
                        path::Base(dir_), dir_));
}

std::pair<std::vector<presenter::Distraction>, Error> Service::FetchDistractions() {
  const std::string path = dir_ + "/distractions.json";
  auto fail = [](Error e) -> std::pair<std::vector<presenter::Distraction>, Error> {
    http::StdLog(e);
    return {{}, e};
  };
  auto [data, rerr] = fs::ReadFile(path);
  if (rerr && IsNotExist(rerr)) return fail(Errorf("cannot find distraction file %v", path));
  if (rerr) return fail(Errorf("could not read distraction file %v with error: %v", path, rerr));
  std::vector<presenter::Distraction> list;
  if (Error e = json::Unmarshal(data, list))
    return fail(Errorf("could not unmarshal distractions with error: %v", e));
  return {list, Error()};
}

}  // namespace kelt::kelt_web_server::service::distraction
