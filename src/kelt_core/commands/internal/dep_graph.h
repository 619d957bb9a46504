// The dependency graph across engines.
#pragma once

#include "kelt_core/commands/internal/run_params.h"

namespace kelt::kelt_core::commands {

std::tuple<std::vector<Dependency>, EnginesDepsMap, Error> buildDependencyGraph(Core& c,
                                                                                installParams& p);

// Adds `pkg` to an engine's requests unless they already cover it (`added` tells).
Error addNewRecipePkg(const std::string& engine, std::vector<RecipePackage>& requests,
                      const RecipePackage& pkg, bool& added);

}  // namespace kelt::kelt_core::commands
