// The install request's checks that the run and the update share.
#pragma once

#include "kelt_core/commands/internal/run_params.h"

namespace kelt::kelt_core::commands {

Error gateAdvertisedRestricted(const installParams& p);
// Whether a portal session is signed in (replaceable for tests).
extern std::function<bool()> currentSessionIsLoggedInFn;
std::string advertisedAccessMessage(const Package& pkg);
// "<base name without its last extension>.lock".
std::string getLockFileName(const std::string& path);
// Whether `name` may name an installer engine (it becomes part of paths and file names).
bool isValidEngineName(const std::string& name);

}  // namespace kelt::kelt_core::commands
