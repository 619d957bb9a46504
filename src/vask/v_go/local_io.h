// Reading, changing, writing and repairing the library's record, local.json in the archive
// cache, under its lock. Only the library and its adapter (kelt_libs/util/vaskgo.*) call these:
// everything above goes through VaskGoAPI.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "vask/v_go/local.h"

namespace kelt::vask::v_go {

// Each takes the archive cache folder its caller works in: one operation reads and writes the
// record of one cache, whatever the settings say meanwhile.
//
// The archive cache's local.json, and the lock file (never deleted) that every writer of it
// holds: processes sharing one cache never lose each other's records.
std::string LocalJsonFile(const std::string& cache);
std::string LocalLockFile(const std::string& cache);

// Reads local.json (a missing file is an empty record) and drops, writing the file at once
// under the lock, records whose install path is gone and repeats of the same id, version
// and install path.
std::pair<VaskLocalInfo, Error> ReadLocalInfo(const std::string& cache);
// What a replacement interrupted by a kill left in `cache` (see swap_intent.h) is repaired,
// under the record's lock; `above` tells whether the caller's own record names a new copy
// (empty: replacements awaiting it wait). ReadLocalInfo and UpdateLocalInfo repair what the
// cache record alone decides.
Error RepairInterruptedSwaps(
    const std::string& cache,
    const std::function<std::optional<bool>(const VaskLocalPackage& rec)>& above = {});
// Replaces the cache's local.json with `info` whole (under the lock, through a flushed copy
// file of this writer's own).
Error WriteLocalInfo(const std::string& cache, const VaskLocalInfo& info);
// Reads local.json as ReadLocalInfo does, applies `change` and writes the result, all under
// the lock; returns the record as written. A read failure calls nothing and writes nothing.
std::pair<VaskLocalInfo, Error> UpdateLocalInfo(const std::string& cache,
                                                const std::function<void(VaskLocalInfo&)>& change);

}  // namespace kelt::vask::v_go
