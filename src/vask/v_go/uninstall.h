// Removing an installed copy from the archive cache and from local.json.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "vask/v_go/local.h"

namespace kelt::vask::v_go {

// Removes the copy findLocalPackageInInfo picks, in three steps:
// 1. aside: its folder (the cache's child that holds it; only its own content when that
//    folder is shared; all but the folders of other recorded packages when it holds them)
//    and then its archive (unless another record names it) are moved into a staging folder
//    of the cache; a folder that cannot be moved puts back what moved and removes nothing;
// 2. record: every record of its id and version is dropped from local.json under its lock; a
//    record that cannot be written puts everything back;
// 3. delete: the staging folder is deleted, and the folders of other packages it kept are
//    named on standard error.
// What a failed put-back cannot restore is never deleted: its staging folder is kept, marked,
// and named in the error.
std::pair<std::optional<VaskLocalPackage>, Error> removePackageWithLocalInfo(
    const std::string& id, const std::string& version, VaskLocalInfo& localInfo,
    const std::vector<std::string>& tags);

// Removes a copy that local.json has no record of (a folder and an archive of the cache, either
// may be empty) by the same road: both are moved aside, then deleted. When either cannot be
// moved, nothing is removed. Errors read "error removing folder %s: %w" or "error removing
// file %s: %w".
Error RemoveUnrecordedCopy(const std::string& folder, const std::string& archive);

// Reads local.json and removes one installed copy.
std::pair<std::optional<VaskLocalPackage>, Error> RemoveVersionedPackage(
    const std::string& id, const std::string& version, const std::vector<std::string>& tags);

// Only forced removals without dependencies are supported. An empty version removes the
// highest installed one.
std::pair<std::optional<VaskLocalPackage>, Error> UninstallPackage(const std::string& pkgId,
                                                                   const std::string& version,
                                                                   bool includeDeps, bool force);

}  // namespace kelt::vask::v_go
