#include "kelt_core/commands/core_internal.h"

namespace kelt::kelt_core::commands {

Error gateAdvertisedRestricted(const installParams&) { return Error(); }

std::string advertisedAccessMessage(const Package&) { return ""; }

std::string getLockFileName(const std::string&) { return ""; }

bool isValidEngineName(const std::string&) { return false; }

std::pair<std::string, Error> Core::Install(const Args&) { return {"", notImplemented("Install")}; }

}  // namespace kelt::kelt_core::commands
