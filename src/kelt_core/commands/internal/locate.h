// Locate: where installed packages are, from the tools registry and the local package
// database, optionally narrowed to the packages a project configuration (.vnconf) names.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "kelt_core/commands/core.h"
#include "kelt_core/commands/internal/run_params.h"

namespace kelt::kelt_core::commands {

// One locate request.
struct locateParams {
  std::vector<std::string> ids;  // "id" or "id/version"; empty: every package
  bool isJson = false;
  bool isLimitVersions = false;
  bool useVnconf = false;
  std::string vnconfFile;  // after the search: the file actually used, empty for none
  bool isUncOutput = false;
  bool machineReadable = false;
};

// Replaceable (tests swap it): the tools registry as locate brings it up to date.
extern std::function<std::pair<std::shared_ptr<const ToolsPackagesMap>, Error>(
    Core&, const std::vector<LocalPackage>&, const std::vector<LocalPackage>&)>
    syncToolsFunc;

std::pair<std::vector<LocalPackage>, Error> coreLocate(Core& c, locateParams& p);
// The one *.vnconf file of the working folder, "" for none.
std::pair<std::string, Error> findVnconfInCwd(Core& c);
std::vector<LocalPackage> doSearch(const std::vector<LocalPackage>& pkgs,
                                   const std::vector<std::string>& ids);

// The installed packages of the ids (`installed` null: read).
std::pair<std::vector<LocalPackage>, Error> doLocate(Core& c, const std::vector<std::string>& ids,
                                                     const std::vector<LocalPackage>* installed);

}  // namespace kelt::kelt_core::commands
