#include "kelt_core/commands/core_internal.h"

namespace kelt::kelt_core::commands {

std::pair<std::vector<LocalPackage>, Error> doLocate(
    Core&, const std::vector<std::string>&, const std::optional<std::vector<LocalPackage>>&) {
  return {{}, notImplemented("doLocate")};
}

std::pair<std::string, Error> Core::Locate(const Args&) { return {"", notImplemented("Locate")}; }

std::tuple<std::vector<ApackStruct>, std::string, Error> Core::LocateApacks(const ApackRegistry&,
                                                                            const Args&) {
  return {{}, "", notImplemented("LocateApacks")};
}

}  // namespace kelt::kelt_core::commands
