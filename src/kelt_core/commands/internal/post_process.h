// Steps of install post-processing shared with tests.
#pragma once

#include <utility>
#include <vector>

#include "kelt_core/commands/internal/run_params.h"
#include "kelt_core/metadata/package.h"

namespace kelt::kelt_core::commands {

// The local list with the installed records merged in (a record with the overwrite flag
// replaces the entry of its id that has the flag, any other the entry of its id and version),
// and whether an SDK was installed.
std::pair<std::vector<metadata::LocalPackage>, bool> mergeInstalledLocalPackages(
    const std::vector<metadata::LocalPackage>& locals,
    const std::vector<metadata::LocalPackage>& installed);

// Puts one package an engine has just finished into the local database and tools.json, so
// that a run that dies before its end leaves it to locate, list and uninstall. Failures are
// logged; the local database's is given too, as what the package replaced waits for it
// (tools.json is written again at the end of the run).
Error recordInstalledPackage(Core& c, const LocalPackage& rec);

// Shortcuts, local database, registries, SDKs and postinstall hooks after the engines ran;
// every failure is appended to `installErrors` as one or more lines. True when a cancel
// stopped a hook before its end.
bool doPostProcessing(Core& c, std::vector<LocalPackage>& installed,
                      const std::vector<LocalPackage>& localPkgs, std::string& installErrors);
// The lock file and the .vnconf files of a recipe install.
std::pair<std::string, Error> generateLockAndConf(Core& c, installParams& p,
                                                  std::vector<LocalPackage>& installed,
                                                  std::string& installErrors);

}  // namespace kelt::kelt_core::commands
