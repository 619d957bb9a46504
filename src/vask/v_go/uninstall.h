// Removing an installed copy from the archive cache and from local.json.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "vask/v_go/claims.h"
#include "vask/v_go/local.h"
#include "vask/v_go/swap_intent.h"

namespace kelt::vask::v_go {

// What the removal of one recorded copy takes away, decided from the records alone; the disk
// is looked at only while it is carried out, where what is not there is nothing to move.
struct RemovalPlan {
  enum class Goes {
    kFolder,       // `folder` whole: the cache's child that holds the copy, or its install folder
    kOwnContent,   // only the record's own content: another record's folder is its folder
    kAllButKept,   // all of `folder` (its install folder) but the folders in `kept`
    kArchiveOnly,  // no folder: the copy lies straight in the cache, or names no folder
  };
  Goes goes = Goes::kArchiveOnly;
  std::string folder;
  FolderOwners kept;     // kAllButKept: the other records' folders inside, which stay whole
  bool archive = false;  // the record's archive goes too: no other record names it
};

// The plan for removing `rec` from the archive cache `cache`, with `info` holding every record
// (`rec`'s own included). The folders of other records, whatever their id or version, are
// never part of what goes.
RemovalPlan PlanRemoval(const VaskLocalPackage& rec, const VaskLocalInfo& info,
                        const std::string& cache);

// Removes the copy findLocalPackageInInfo picks, in three steps:
// 1. aside: what PlanRemoval gives is moved into a staging folder of the cache, the folder
//    first and then the archive; a folder that cannot be moved puts back what moved and
//    removes nothing. All of a folder but the others' folders inside goes in one swap under
//    an intent (see ClearAroundKept), never entry by entry;
// 2. record: every record of its id and version is dropped from local.json under its lock; a
//    record that cannot be written puts everything back;
// 3. delete: the staging folder is deleted, and the folders of other packages it kept are
//    named on standard error.
// What a failed put-back cannot restore is never deleted: its staging folder is kept, marked,
// and named in the error. With `pending`, a removal around other packages' folders keeps the
// old files under its intent until the caller's own record has dropped the package too (see
// PendingReplacement): an Undo then gives back the files and the cache record.
std::pair<std::optional<VaskLocalPackage>, Error> removePackageWithLocalInfo(
    const std::string& cache, const std::string& id, const std::string& version,
    VaskLocalInfo& localInfo, const std::vector<std::string>& tags,
    PendingReplacements* pending = nullptr);

// Removes a copy that local.json of the archive cache folder `cache` has no record of (a folder
// and an archive of the cache, either may be empty) by the same road: both are moved aside, then
// deleted. When either cannot be moved, nothing is removed. Errors read "error removing folder
// %s: %w" or "error removing file %s: %w".
Error RemoveUnrecordedCopy(const std::string& cache, const std::string& folder,
                           const std::string& archive);

// Reads the local.json of the archive cache folder `cache` and removes one installed copy.
std::pair<std::optional<VaskLocalPackage>, Error> RemoveVersionedPackage(
    const std::string& cache, const std::string& id, const std::string& version,
    const std::vector<std::string>& tags, PendingReplacements* pending = nullptr);

// Only forced removals without dependencies are supported. An empty version removes the
// highest installed one. `cache`: as for RemoveVersionedPackage.
std::pair<std::optional<VaskLocalPackage>, Error> UninstallPackage(
    const std::string& cache, const std::string& pkgId, const std::string& version,
    bool includeDeps, bool force, PendingReplacements* pending = nullptr);

}  // namespace kelt::vask::v_go
