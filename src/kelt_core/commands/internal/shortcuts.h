// Steps of the shortcut manager shared with post-processing and tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kelt_core/commands/internal/run_params.h"
#include "kelt_core/metadata/package.h"

namespace kelt::kelt_core::commands {

// The tag text that marks a shortcut entry for this operating system.
inline constexpr std::string_view kShortcutTag = "shortcut:linux";

// The shortcut entries of an archive package: the text after the first "=" (up to the next)
// of each tag that contains `tag`.
std::vector<std::string> getPackageShortcuts(const metadata::LocalPackage& pkg,
                                             std::string_view tag);

// The position of the highest version below `newest` among its tagged siblings, or -1.
int findPrevVersionIndex(const std::vector<metadata::LocalPackage>& locals,
                         const metadata::LocalPackage& newest);

// For every entry whose shortcut list went from set (`before`) to cleared (`after`, the same
// list after the shortcut manager ran), clears the list of the matching entry of `current`
// while it still names the same files, so a list saved later never points at files that now
// belong to another version.
void clearReplacedShortcuts(const std::vector<metadata::LocalPackage>& before,
                            const std::vector<metadata::LocalPackage>& after,
                            std::vector<metadata::LocalPackage>& current);

Error updateInstalledShortcuts(Core& c, std::vector<LocalPackage>& installed,
                               std::vector<LocalPackage>& locals);
Error removeAndUpdateShortcuts(Core& c, const std::vector<std::string>& refs,
                               std::vector<LocalPackage>& locals);
Error removeShortcuts(Core& c, const LocalPackage& pkg, std::vector<LocalPackage>& locals);
Error createShortcuts(Core& c, LocalPackage& pkg, const std::vector<std::string>& entries);

}  // namespace kelt::kelt_core::commands
