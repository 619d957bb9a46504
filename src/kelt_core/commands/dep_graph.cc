// The dependency graph across engines: cross-boundary dependencies become requests to the
// engine that installs them, until no engine has unresolved requests.
#include "kelt_core/commands/internal/dep_graph.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "kelt_core/commands/internal/catalogue.h"
#include "kelt_core/commands/internal/core.h"
#include "kelt_core/commands/internal/install.h"
#include "kelt_core/commands/internal/run_params.h"
#include "kelt_core/metadata/version.h"

namespace kelt::kelt_core::commands {

namespace {

struct engineData {
  std::string engine;
  bool sync = false;
  std::vector<RecipePackage> recipePkgs;
  std::vector<Dependency> dependencies;
};
using enginesDataMap = std::map<std::string, engineData>;

}  // namespace

// Adds a request unless an equal one, or a tilde request that already covers a higher
// version, is there. A tilde request that does not admit an explicitly requested version
// reports the conflict instead of dropping the request.
Error addNewRecipePkg(const std::string& engine, std::vector<RecipePackage>& requests,
                      const RecipePackage& pkg, bool& added) {
  added = false;
  if (pkg.InstallerType != engine)
    return Errorf(
        "Engines mismatch during dependencies preparation pkg: %s engine: %s but data "
        "is for %s engine",
        pkg.Id, pkg.InstallerType, engine);
  for (const auto& existing : requests) {
    if (existing.Id != pkg.Id) continue;
    if (existing.Version == pkg.Version) return Error();
    if (existing.Version.size() > 1 && existing.Version[0] == '~') {
      auto [range, rerr] = metadata::ParseTildeRange(existing.Version);
      if (rerr)
        return Errorf("%s version %s - parsing error: %s", existing.Id, existing.Version, rerr);
      if (!range)
        return Errorf("Package %s; version: %s - version compatibility format error", existing.Id,
                      existing.Version);
      auto [nv, nerr] = metadata::PkgSemVer(pkg.Version, engine);
      if (nerr)
        return Errorf("%s engine %s version %s - semver parsing error: %s", pkg.Id,
                      pkg.InstallerType, pkg.Version, nerr);
      if (semver::Compare(nv, range->low) > 0) {
        // The tilde range must admit the requested version.
        if (!range->Admits(nv) && !pkg.Version.empty() && pkg.Version[0] != '~')
          return Errorf("Package %s: version %s conflicts with the requested range %s", pkg.Id,
                        pkg.Version, existing.Version);
        return Error();
      }
    }
  }
  requests.push_back(pkg);
  added = true;
  return Error();
}

namespace {

Error walkDependency(const Dependency& dep, const installParams& p, enginesDataMap& data) {
  for (const auto& cross : dep.CrossBoundary) {
    std::string version, reference, installer;
    bool found = false;
    if (p.userRecipe) {
      if (auto rp = p.userRecipe->FindInstallablePackage(cross.Id, cross.Version)) {
        version = rp->Version;
        reference = rp->Reference;
        installer = rp->InstallerType;
        found = true;
      }
    }
    if (!found) {
      auto [pkg, err] =
          metadata::SearchManifestClosestPackage(p.manifest, cross.Id, cross.Version, true);
      if (err)
        return Errorf("Cannot find the installer type for cross-boundary id: %s, version: %s",
                      cross.Id, cross.Version);
      installer = pkg.InstallerType;
      version = pkg.Version;
    }
    if (!isValidEngineName(installer))
      return Errorf("Cannot find the installer type for cross-boundary id: %s, version: %s",
                    cross.Id, cross.Version);
    auto& ed = data[installer];
    ed.engine = installer;
    RecipePackage rp;
    rp.Id = cross.Id;
    rp.Version = version;
    rp.InstallerType = installer;
    rp.Reference = reference;
    bool added = false;
    if (Error e = addNewRecipePkg(installer, ed.recipePkgs, rp, added))
      return Errorf("Cannot add new recipe package %s to engine data: %w", cross.MakeRef(), e);
    if (added) {
      ed.dependencies.clear();
      ed.sync = false;
    }
  }
  return Error();
}

Error getDepsByEngine(const kelt_engines::engines_api::EngineInfo& info, enginesDataMap& data,
                      installParams& p) {
  auto& ed = data[info.Name];
  EngineParams params;
  params.RecipePkgs = ed.recipePkgs;
  params.Manifest = p.manifest;
  if (auto it = p.remoteFilesByEngine.find(info.Name); it != p.remoteFilesByEngine.end())
    params.RemoteFiles = it->second;
  params.EngineOps = p.engineOptions;
  params.ConfDir = p.vnconfDir;
  params.LocalPkgs = p.localPkgs;
  setSettingsInEngineParams(info.Name, params, p.userRecipe ? &*p.userRecipe : nullptr);
  // The engine's own requests are resolved by this step, even when it files new requests
  // under itself: those are asked again only when they change its list.
  ed.sync = true;
  ed.dependencies.clear();
  auto [deps, err] = info.API->GetDependencies(params);
  if (err) return err;
  for (auto& d : deps) {
    if (Error e = walkDependency(d, p, data)) return e;
    Dependency kept = d;
    kept.CrossBoundary.clear();
    data[info.Name].dependencies.push_back(std::move(kept));
  }
  return Error();
}

// The dependencies filed under each engine, without an equal one twice. Equal entries share
// their id and version, so only the entries of the same id and version are compared, not every
// one filed before.
class filedDependencies {
 public:
  explicit filedDependencies(EnginesDepsMap& m) : m_(m) {}

  void add(const Dependency& d) {
    auto& list = m_[d.InstallerType];
    auto& same = byKey_[d.InstallerType][std::to_string(d.Id.size()) + ':' + d.Id + d.Version];
    if (std::none_of(same.begin(), same.end(), [&](size_t i) { return list[i].Equal(d); })) {
      same.push_back(list.size());
      list.push_back(d);
    }
    for (const auto& cross : d.CrossBoundary) add(cross);
  }

 private:
  EnginesDepsMap& m_;
  std::map<std::string, std::unordered_map<std::string, std::vector<size_t>>> byKey_;
};

}  // namespace

std::tuple<std::vector<Dependency>, EnginesDepsMap, Error> buildDependencyGraph(Core& c,
                                                                                installParams& p) {
  enginesDataMap data;
  for (const auto& [engine, pkgs] : p.pkgsByEngine) {
    auto& ed = data[engine];
    ed.engine = engine;
    ed.recipePkgs = pkgs;
  }
  while (true) {
    auto next =
        std::find_if(data.begin(), data.end(), [](const auto& e) { return !e.second.sync; });
    if (next == data.end()) break;
    const std::string name = next->first;
    if (c.isCancelled()) return {{}, {}, ErrCancelled()};
    auto [engines, err] = c.engineManager->GetEngines(name, p.manifest);
    if (err) return {{}, {}, err};
    if (engines.empty() || !engines.front().API)
      return {{}, {}, Errorf("engine %s not found", name)};
    auto info = engines.front();
    info.Name = name;
    if (Error e = getDepsByEngine(info, data, p)) return {{}, {}, e};
  }
  std::vector<Dependency> all;
  for (const auto& [name, ed] : data)
    for (const auto& d : ed.dependencies) all.push_back(d);
  EnginesDepsMap m;
  filedDependencies filed(m);
  for (const auto& d : all) filed.add(d);
  return {all, m, Error()};
}

}  // namespace kelt::kelt_core::commands
