// The recipe text the Core writes, for a front end that hands a recipe out instead of saving
// it. Reading and saving recipe files are operations of CoreAPI.
#pragma once

#include <string>
#include <vector>

#include "kelt_core/metadata/recipe.h"

namespace kelt::kelt_core::commands {

// The web installer's recipe export: a "[dependency]" table after an empty line, one line per
// id in id order holding all its packages, each an inline table of its properties in key
// order. An empty list gives the bare table.
std::string RecipeExportText(const std::vector<metadata::RecipePackage>& packages);

}  // namespace kelt::kelt_core::commands
