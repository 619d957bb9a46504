// What the Core object gives the other files: locks, the package-type table, engine options
// and settings, the program path.
#pragma once

#include "kelt_core/commands/internal/run_params.h"
#include "kelt_core/metadata/package.h"

namespace kelt::kelt_core::commands {

// A named cross-process lock on `path` (blocking); the release unlocks and closes it. The
// lock file stays on disk.
std::pair<ReleaseFunc, Error> createLock(const std::string& path);
// Runs the release when given. The lock file is kept: deleting it would let a second holder
// lock a new file of the same name while the first still holds the old one.
void cleanupLock(const ReleaseFunc& release, const std::string& path);
std::pair<std::vector<PkgTypes>, Error> readPkgTypesFromAssets(Core& c);
// The engine options of an operation's checkUpdates option; its wrong type is the error.
std::pair<std::shared_ptr<EngineOptions>, Error> createEngineOptions(
    const Option<bool>& checkUpdates);
// Fills params.Settings of one engine call from the user's recipe (none: nothing).
void setSettingsInEngineParams(const std::string& engine, EngineParams& params,
                               const Recipe* userRecipe);
// The running program's path.
std::pair<std::string, Error> executablePath();

}  // namespace kelt::kelt_core::commands
