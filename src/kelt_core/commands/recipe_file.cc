#include "kelt_core/commands/core_internal.h"

namespace kelt::kelt_core::commands {

std::tuple<pkgsByEngineMap, Recipe, Error> readRecipeToMap(Core&, const std::string&,
                                                           const std::vector<Package>&, bool) {
  return {{}, Recipe(), notImplemented("readRecipeToMap")};
}

std::pair<Recipe, Error> Core::ReadRecipeContent(const std::string&) {
  return {Recipe(), notImplemented("ReadRecipeContent")};
}

std::pair<Recipe, Error> Core::ReadRecipeFile(const std::string&) {
  return {Recipe(), notImplemented("ReadRecipeFile")};
}

Error Core::SaveRecipeFile(const std::string&, const Recipe&) {
  return notImplemented("SaveRecipeFile");
}

}  // namespace kelt::kelt_core::commands
