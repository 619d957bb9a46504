// Steps of install post-processing shared with tests.
#pragma once

#include <utility>
#include <vector>

#include "kelt_core/metadata/package.h"

namespace kelt::kelt_core::commands {

// The local list with the installed records merged in (a record with the overwrite flag
// replaces the entry of its id that has the flag, any other the entry of its id and version),
// and whether an SDK was installed.
std::pair<std::vector<metadata::LocalPackage>, bool> mergeInstalledLocalPackages(
    const std::vector<metadata::LocalPackage>& locals,
    const std::vector<metadata::LocalPackage>& installed);

}  // namespace kelt::kelt_core::commands
