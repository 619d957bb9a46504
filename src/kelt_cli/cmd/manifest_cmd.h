// The hidden administrative command manifest: every selected engine's package list,
// completed and checked, written as the catalogue's JSON files (optionally zipped).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "kelt_cli/cmd/context.h"
#include "kelt_core/metadata/package.h"
#include "kelt_core/metadata/recipe.h"
#include "kelt_core/metadata/shared_records.h"

namespace kelt::kelt_cli::cmd {

using kelt_core::metadata::Package;

// The consistency findings of a package list, one line each ending with a line feed; empty
// when there are none.
std::string verifyManifestToString(const std::vector<Package>& pkgs);
// Fills in what an engine's listing leaves out: installer type, the property-map entries,
// the package type (from the table, else "software") and the icon.
void completePackages(std::vector<Package>& pkgs, const std::string& engine,
                      const std::vector<kelt_core::metadata::PkgTypes>& types);
// Drops packages equal to one kept before them.
std::vector<Package> deduplicatePackages(const std::vector<Package>& pkgs);
// The packages of the recipe and their direct dependencies, each once; warnings for the
// optional ones that are missing go to standard output.
std::pair<std::vector<Package>, Error> preparePkgsForRecipe(
    const std::vector<Package>& pkgs, const kelt_core::metadata::Recipe& recipe);
// The command's flags.
struct ManifestFlags {
  std::string folder, engines, distro, settings, recipe;
  bool single = false, archive = false, verify = false;
};
// The output lines of one run with these flags.
std::pair<std::vector<std::string>, Error> generateManifest(const Context& ctx,
                                                            const ManifestFlags& flags);

// Adds the manifest command to the root.
void registerManifestCommand(Context& ctx);

}  // namespace kelt::kelt_cli::cmd
