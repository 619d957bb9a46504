// The records of one install run and one removal run, which the request, the run and the
// update share, and the engine-grouped maps they hold.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "kelt_core/commands/internal/core.h"
#include "kelt_core/commands/options.h"
#include "kelt_core/metadata/package.h"
#include "kelt_core/metadata/recipe.h"
#include "kelt_core/metadata/shared_records.h"
#include "kelt_engines/engines_api/engines_api.h"

namespace kelt::kelt_core::commands {

using kelt_core::metadata::Dependency;
using kelt_core::metadata::PkgTypes;
using kelt_core::metadata::RecipePackage;
using kelt_engines::engines_api::Catalogue;
using kelt_engines::engines_api::EngineOptions;
using kelt_engines::engines_api::EngineParams;
using kelt_engines::engines_api::RestrictedURLResolver;

// Engine name -> requested packages.
using pkgsByEngineMap = std::map<std::string, std::vector<RecipePackage>>;
// Engine name -> file paths.
using filesByEngineMap = std::map<std::string, std::vector<std::string>>;

// One install run (built by Install and by the update run).
struct installParams {
  pkgsByEngineMap pkgsByEngine;
  EnginesDepsMap enginesDepsMap;  // handed in: resolution is skipped
  Catalogue manifest;  // shared by the run's steps, never copied
  filesByEngineMap remoteFilesByEngine;
  filesByEngineMap restrictedRemoteFilesByEngine;
  std::optional<Recipe> userRecipe;
  std::shared_ptr<EngineOptions> engineOptions;
  bool noLock = false;
  std::string fileNameRecipe;
  bool isJSON = false;
  bool force = false;
  bool isUncOutput = false;
  bool skipDependencies = false;
  std::string vnconfDir;
  std::vector<LocalPackage> localPkgs;
  RestrictedURLResolver resolveRestrictedURL;  // empty: no session
};

// One removal run.
struct uninstallParams {
  std::map<std::string, std::vector<std::string>> pkgsByEngine;  // engine -> "id/version"
  bool isJSON = false;
  bool includeDeps = false;
  bool force = false;
  std::shared_ptr<EngineOptions> engineOptions;
  std::vector<std::string> refs;
  std::optional<std::vector<LocalPackage>> localPkgs;  // absent: read
  bool isUpdate = false;
  bool uninstallAll = false;
};

}  // namespace kelt::kelt_core::commands
