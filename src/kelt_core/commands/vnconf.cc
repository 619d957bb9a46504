#include "kelt_core/commands/core_internal.h"

namespace kelt::kelt_core::commands {

std::tuple<vnConfData, vnConfComments, Error> readVnConf(const std::string&, bool,
                                                         kelt_libs::util::SystemAPI&) {
  return {vnConfData(), vnConfComments(), notImplemented("readVnConf")};
}

std::pair<vnConfData, Error> resolveInclusions(const vnConfData&, const std::string&,
                                               kelt_libs::util::SystemAPI&) {
  return {vnConfData(), notImplemented("resolveInclusions")};
}

std::set<std::string> allProbablePaths(const vnConfData&) { return {}; }

Error prepareVnConf(Core&, const std::string&, const std::string&, const std::string&, std::string&,
                    const std::vector<LocalPackage>&) {
  return notImplemented("prepareVnConf");
}

}  // namespace kelt::kelt_core::commands
