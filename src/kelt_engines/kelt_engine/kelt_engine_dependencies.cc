// GetDependencies: the archive packages to install for the requested ones, in install order,
// each with the packages of other engines that it needs.
#include <algorithm>
#include <future>

#include "base/async.h"
#include "base/format.h"
#include "kelt_core/metadata/version.h"
#include "kelt_engines/kelt_engine/kelt_engine.h"
#include "kelt_libs/logger/logger.h"

namespace kelt::kelt_engines::kelt_engine {

using kelt_core::metadata::IdVersionOf;
using kelt_core::metadata::SearchManifestClosestPackage;

namespace {

bool HasEntry(const std::vector<Dependency>& list, const std::string& id,
              const std::string& version) {
  return std::any_of(list.begin(), list.end(),
                     [&](const Dependency& d) { return d.Id == id && d.Version == version; });
}

Dependency Entry(const Package& p) {
  Dependency d;
  d.Id = p.Id;
  d.Version = p.Version;
  d.InstallerType = p.InstallerType;
  return d;
}

}  // namespace

std::pair<std::vector<Dependency>, Error> KeltEngine::buildDependenciesRecursive(
    const std::vector<Package>& manifest, std::set<std::string>& visited, const Package& pkg) {
  if (!visited.insert(Sprintf("%s@%s", pkg.Id, pkg.Version)).second) return {{}, Error()};
  std::vector<Dependency> out;
  for (const auto& d : pkg.Dependencies) {
    auto [found, err] = SearchManifestClosestPackage(manifest, d.Id, d.Version, false);
    if (err) {
      return {{},
              Errorf("keltEngine: package %s not found in manifest", IdVersionOf(d.Id, d.Version))};
    }
    if (!found.SubPackage) addIndependent(found.Id, found.Version);
    auto [below, berr] = buildDependenciesRecursive(manifest, visited, found);
    if (berr) return {{}, berr};
    out.push_back(Entry(found));
    out.insert(out.end(), below.begin(), below.end());
  }
  return {out, Error()};
}

std::pair<std::vector<Dependency>, Error> KeltEngine::GetDependencies(const EngineParams& params) {
  std::future<AsyncResult> pending;
  if (!params.LocalPkgs) {
    auto util = util_;
    pending = RunAsync([util] { return util->ReadLocals(); });
  }
  clearIndependent();
  std::vector<Dependency> result;
  bool forced = false;

  // The sites when the manifest cannot answer; the error names the package.
  auto sitesFor = [&](const std::string& label) -> std::pair<SiteList, Error> {
    if (Error e = retrieveRemoteInfo()) {
      return {nullptr, Errorf("keltEngine: error getting remote info: %w", e)};
    }
    SiteList sites = remoteSites();
    if (!sites) return {nullptr, Errorf("keltEngine: package %s not found", label)};
    return {sites, Error()};
  };

  for (const auto& r : params.RecipePkgs) {
    if (cancelled()) return {{}, ErrCancelled()};
    if (r.Force) forced = true;
    const std::string label = IdVersionOf(r.Id, r.Version);
    auto [top, terr] = SearchManifestClosestPackage(params.Manifest, r.Id, r.Version, false);
    if (terr) {
      top = Package();
      auto [sites, serr] = sitesFor(label);
      if (serr) return {{}, serr};
      if (!searchRemote(top, r.Id, r.Version, *sites).found) {
        return {{}, Errorf("keltEngine: cannot find archive package '%s' on remotes", label)};
      }
    }
    Dependency self;
    self.Id = r.Id;
    self.Version = top.Version;
    self.InstallerType = top.InstallerType;
    std::optional<size_t> selfIndex;
    if (!HasEntry(result, self.Id, self.Version)) {
      result.push_back(self);
      selfIndex = result.size() - 1;
    }
    std::vector<Dependency> selfCross;
    for (const auto& d : top.Dependencies) {
      auto [dp, derr] = SearchManifestClosestPackage(params.Manifest, d.Id, d.Version, false);
      if (derr) dp = Package();
      const bool remote =
          derr || (!d.Version.empty() && d.Version != "~" && d.Version != dp.Version);
      if (remote) {
        const std::string dlabel = IdVersionOf(d.Id, d.Version);
        if (Error e = retrieveRemoteInfo()) {
          return {{}, Errorf("keltEngine: error getting remote info: %w", e)};
        }
        SiteList sites = remoteSites();
        if (!sites) {
          // Without package sites, a range that the manifest answers keeps that answer.
          if (derr) return {{}, Errorf("keltEngine: package %s not found", dlabel)};
        } else if (!searchRemote(dp, d.Id, d.Version, *sites).found) {
          return {{}, Errorf("keltEngine: cannot find archive package '%s' on remotes", dlabel)};
        }
      }
      if (!dp.SubPackage) addIndependent(dp.Id, dp.Version);
      Dependency entry = Entry(dp);
      if (entry.InstallerType == self.InstallerType) {
        std::set<std::string> visited;
        auto [flat, ferr] = buildDependenciesRecursive(params.Manifest, visited, dp);
        if (ferr) return {{}, ferr};
        for (const auto& f : flat) {
          Dependency fd;
          fd.Id = f.Id;
          fd.Version = f.Version;
          fd.InstallerType = f.InstallerType;
          if (fd.InstallerType == entry.InstallerType) {
            if (!HasEntry(result, fd.Id, fd.Version)) result.push_back(fd);
          } else if (!HasEntry(entry.CrossBoundary, fd.Id, fd.Version)) {
            entry.CrossBoundary.push_back(fd);
          }
        }
        if (!HasEntry(result, entry.Id, entry.Version)) result.push_back(entry);
      } else {
        selfCross.push_back(entry);
      }
    }
    if (selfIndex) result[*selfIndex].CrossBoundary = selfCross;
  }

  std::vector<LocalPackage> locals = engines_api::InstalledPackagesOf(params, pending);
  if (!forced) util_->UpdateDependenciesWithLocalPkgs(result, locals);
  return {result, Error()};
}

}  // namespace kelt::kelt_engines::kelt_engine
