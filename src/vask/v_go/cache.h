// The archive cache: the folder where the library installs archives and keeps local.json.
#pragma once

#include <string>

#include "vask/v_api/folders.h"

namespace kelt::vask::v_go {

using v_api::EnsureDirectory;
using v_api::PathExists;

// Refuses what removeAllGuarded refuses; success when `path` may be removed.
Error checkRemovable(const std::string& path, const std::string& cache);

// Removes `path` with everything below it (a link itself, never its target), refusing "/",
// the home folder, the maker's folder, `cache` and every folder that holds one of them. A
// missing path is no error.
Error removeAllGuarded(const std::string& path, const std::string& cache);

}  // namespace kelt::vask::v_go
