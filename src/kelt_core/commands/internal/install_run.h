// The install run.
#pragma once

#include "kelt_core/commands/internal/run_params.h"

namespace kelt::kelt_core::commands {

// Both functions take `p` by non-const reference, so don't rely on its fields staying unchanged
// afterwards.
std::pair<std::string, Error> doInstall(Core& c, installParams& p);
std::pair<EnginesDepsMap, Error> splitIntoDependentRefs(Core& c, installParams& p);

}  // namespace kelt::kelt_core::commands
