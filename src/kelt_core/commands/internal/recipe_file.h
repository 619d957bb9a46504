// Recipe files read into engine-grouped requests.
#pragma once

#include "kelt_core/commands/internal/run_params.h"

namespace kelt::kelt_core::commands {

// The recipe's packages grouped by installer (types completed from the catalogue) and the
// recipe. With `skipMissingOptional`, optional packages the catalogue lacks are left out.
std::tuple<pkgsByEngineMap, Recipe, Error> readRecipeToMap(Core& c, const std::string& path,
                                                           const std::vector<Package>& manifest,
                                                           bool skipMissingOptional);

}  // namespace kelt::kelt_core::commands
