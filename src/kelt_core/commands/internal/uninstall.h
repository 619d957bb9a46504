// The removal run.
#pragma once

#include "kelt_core/commands/internal/run_params.h"

namespace kelt::kelt_core::commands {

std::pair<std::string, Error> uninstallRefs(Core& c, uninstallParams& p);

}  // namespace kelt::kelt_core::commands
