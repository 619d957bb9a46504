// List's dependency graphs: of one id, of the whole catalogue, or of a recipe.
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "kelt_core/commands/internal/catalogue.h"
#include "kelt_core/commands/internal/dep_graph.h"
#include "kelt_core/commands/internal/list.h"
#include "kelt_core/commands/internal/recipe_file.h"
#include "kelt_core/commands/internal/run_params.h"
#include "kelt_core/metadata/color.h"
#include "kelt_core/metadata/version.h"

namespace kelt::kelt_core::commands {

namespace {

using kelt_core::metadata::IdVersionOf;
using kelt_core::metadata::color::Color;
using kelt_core::metadata::color::Println;

// The NUL between the parts keeps joined keys apart: id "ab" with version "c" and id "a" with
// version "bc" would otherwise both give "abc". No other field of the dependency takes part, so
// two entries that differ elsewhere can share a key.
std::string idVersionKey(const Dependency& d) { return d.Id + '\0' + d.Version; }

void addIdToMap(pkgsByEngineMap& m, const std::string& engine, RecipePackage pkg) {
  m[engine].push_back(std::move(pkg));
}

// Builds one graph per package instead of one for all, so that a failure can be tied to its
// package and an optional one left out. The results are merged as they come: the flat list keeps
// the first entry of each id and version, while the lists by engine keep entries that share both
// but differ in another field.
std::tuple<std::vector<Dependency>, EnginesDepsMap, Error> prepareDependenciesForRecipe(
    Core& c, const pkgsByEngineMap& groups, const Catalogue& manifest,
    const std::shared_ptr<EngineOptions>& engineOptions) {
  std::vector<Dependency> all;
  EnginesDepsMap byEngine;
  std::unordered_set<std::string> listed;
  std::map<std::string, std::unordered_map<std::string, std::vector<size_t>>> byEngineIndex;
  for (const auto& [engine, pkgs] : groups) {
    for (const auto& pkg : pkgs) {
      installParams ip;
      ip.pkgsByEngine[engine] = {pkg};
      ip.remoteFilesByEngine = remoteFilesByEngine(c, {engine});
      ip.restrictedRemoteFilesByEngine = restrictedRemoteFilesByEngine(c, {engine});
      ip.manifest = manifest;
      ip.engineOptions = engineOptions;
      auto [deps, depsByEngine, err] = buildDependencyGraph(c, ip);
      if (err) {
        const std::string name = IdVersionOf(pkg.Id, pkg.Version);
        // A required package ends the whole run, and what was merged so far is dropped; an
        // optional one only leaves a warning and adds nothing to either result.
        if (!pkg.Optional)
          return {{}, {}, Errorf("error preparing dependencies for package %s: %w", name, err)};
        const std::string warning = Sprintf(
            "Warning: dependency preparation error for the optional package %s: %v", name, err);
        if (c.progressInfo()) {
          c.progressInfo()->ReportProgess(warning);
        } else {
          kelt_core::metadata::color::WriteStdout(warning + "\n");
        }
        continue;
      }
      // Recipes list hundreds of packages sharing most of their closures: the merged lists
      // are looked up by id and version, and only entries that share both are compared whole.
      for (const auto& d : deps)
        if (listed.insert(idVersionKey(d)).second) all.push_back(d);
      for (const auto& [e, list] : depsByEngine) {
        // Has to be read before the next line, whose operator[] creates the engine's entry and
        // would make this false every time.
        const bool first = !byEngine.count(e);  // an engine's first list is taken as it is
        auto& merged = byEngine[e];
        auto& index = byEngineIndex[e];
        for (const auto& d : list) {
          // Holds the positions in `merged` of the entries with this id and version. With one at
          // 0, a second that differs in another field goes in at 3, say, making the list {0, 3}; a
          // later one equal to either is skipped.
          auto& same = index[idVersionKey(d)];
          bool have = false;
          for (size_t i : same) have = have || (!first && merged[i].Equal(d));
          if (have) continue;
          // Taken before the push, while the size is still the index the new entry is about to
          // get.
          same.push_back(merged.size());
          merged.push_back(d);
        }
      }
    }
  }
  return {all, byEngine, Error()};
}

// Prints the result and returns an empty string, or with isJSON prints no listing and returns the
// text. Authentication for the engines' restricted remotes comes first, so its failure ends the
// call before any graph is built.
std::pair<std::string, Error> prepareDependenciesList(
    Core& c, const pkgsByEngineMap& groups, const Catalogue& manifest, bool isJSON,
    bool isRecipe, const std::shared_ptr<EngineOptions>& engineOptions) {
  const auto engines = engineNamesOf(groups);
  const auto restricted = restrictedRemoteFilesByEngine(c, engines);
  if (Error e = ensureRemoteAuthForEngines(c, groups, manifest, restricted)) return {"", e};

  std::vector<Dependency> all;
  EnginesDepsMap byEngine;
  Error err;
  // Outside a recipe all groups go into a single graph, so one error fails the whole listing.
  if (!isRecipe) {
    installParams ip;
    ip.pkgsByEngine = groups;
    ip.remoteFilesByEngine = remoteFilesByEngine(c, engines);
    ip.restrictedRemoteFilesByEngine = restricted;
    ip.manifest = manifest;
    ip.engineOptions = engineOptions;
    std::tie(all, byEngine, err) = buildDependencyGraph(c, ip);
  } else {
    std::tie(all, byEngine, err) = prepareDependenciesForRecipe(c, groups, manifest, engineOptions);
  }
  if (err) return {"", err};

  // The JSON answer holds the flat list alone; the grouping by engine is only printed.
  if (isJSON) return {json::MarshalIndent(all, "", " "), Error()};
  Println(Color::kCyan, "All Packages:\n");
  for (const auto& d : all) d.ColorPrint();
  Println(Color::kCyan, "\nPackages By Engine:\n");
  for (auto& [engine, list] : byEngine) {
    std::vector<Dependency> sorted = list;
    std::sort(sorted.begin(), sorted.end(),
              [](const Dependency& a, const Dependency& b) { return a.Id < b.Id; });
    Println(Color::kGreen, Sprintf("Engine: %s", engine));
    for (const auto& d : sorted) {
      Println(Color::kWhite, Sprintf("  %s", d.Id));
      Println(Color::kWhite, Sprintf("    Version: %s", d.Version));
      if (!d.Reference.empty()) Println(Color::kWhite, Sprintf("    Reference: %s", d.Reference));
      if (!d.Path.empty()) Println(Color::kWhite, Sprintf("    Path: %s", d.Path));
    }
  }
  return {"", Error()};
}

}  // namespace

// With "*" every catalogue entry becomes a root under its own installer type, and `engine` and
// `filterVersion` have no effect. Otherwise the id is parsed as a reference that may carry its own
// version.
std::pair<std::string, Error> printDepsIds(Core& c, const std::string& id,
                                           const std::string& engine,
                                           const std::string& filterVersion, bool isJSON,
                                           const std::shared_ptr<EngineOptions>& engineOptions) {
  // Read without ids or a version filter, since the graph has to find dependencies beyond the id
  // asked for; filterVersion is applied to the reference further down.
  auto [read, merr] = readManifest(c, std::nullopt, "");
  if (merr) return {"", merr};
  const Catalogue manifest = std::move(read);
  pkgsByEngineMap groups;
  if (id == "*") {
    for (const auto& p : *manifest) {
      RecipePackage r;
      r.Id = p.Id;
      r.InstallerType = p.InstallerType;
      r.Version = p.Version;
      addIdToMap(groups, p.InstallerType, std::move(r));
    }
  } else {
    auto [r, rerr] = kelt_core::metadata::MakeRecipeFromRef(id);
    if (rerr) return {"", rerr};
    // A version in the reference wins over filterVersion. This comes before the engine search
    // below, which looks the package up by the version settled here.
    if (engine != "conan" && r.Version.empty() && !filterVersion.empty()) r.Version = filterVersion;
    std::string eng = engine;
    if (eng.empty()) {
      auto [found, eerr] = kelt_core::metadata::SearchManifestEngine(manifest, r.Id, r.Version);
      if (eerr) return {"", eerr};
      eng = found;
    }
    // An installer type given by the reference is kept, even though the package is grouped under
    // `eng`.
    if (r.InstallerType.empty()) r.InstallerType = eng;
    addIdToMap(groups, eng, std::move(r));
  }
  return prepareDependenciesList(c, groups, manifest, isJSON, false, engineOptions);
}

// The catalogue is read before the recipe because resolving the recipe into engine groups takes it
// as input. Passing true for isRecipe selects the graph per package, which lets optional packages
// fail.
std::pair<std::string, Error> printDepsFile(Core& c, const std::string& fileName, bool isJSON,
                                            const std::shared_ptr<EngineOptions>& engineOptions) {
  auto [read, merr] = readManifest(c, std::nullopt, "");
  if (merr) return {"", merr};
  const Catalogue manifest = std::move(read);
  auto [groups, recipe, rerr] = readRecipeToMap(c, fileName, manifest, true);
  if (rerr) return {"", rerr};
  return prepareDependenciesList(c, groups, manifest, isJSON, true, engineOptions);
}

}  // namespace kelt::kelt_core::commands
