// GetDependencies: the archive packages to install for the requested ones, in install order,
// each with the packages of other engines that it needs.
#include <future>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/async.h"
#include "base/format.h"
#include "kelt_core/metadata/version.h"
#include "kelt_engines/kelt_engine/kelt_engine.h"
#include "kelt_libs/logger/logger.h"

namespace kelt::kelt_engines::kelt_engine {

using kelt_core::metadata::IdVersionOf;
using kelt_core::metadata::SearchManifestClosestPackage;

namespace {

// Entries by id and version, as a list of them is compared: in the time of one look however
// long the list grows.
class EntrySet {
 public:
  // False when the set had the entry already.
  bool Insert(const std::string& id, const std::string& version) {
    // The length of the id marks where it ends: "ab" with "c" gives "2:abc", "a" with "bc" gives
    // "1:abc", which would be equal without it.
    return keys_.insert(std::to_string(id.size()) + ':' + id + version).second;
  }

 private:
  std::unordered_set<std::string> keys_;
};

// CrossBoundary stays empty here; GetDependencies fills it where it applies.
Dependency Entry(const Package& p) {
  Dependency d;
  d.Id = p.Id;
  d.Version = p.Version;
  d.InstallerType = p.InstallerType;
  return d;
}

}  // namespace

// Keeps a reference to the list, and its keys are views into the ids there, so the list must
// outlive the index and stay unchanged. Positions are added in rising order, which preserves
// catalogue order within an id.
ManifestIndex::ManifestIndex(const std::vector<Package>& manifest) : manifest_(manifest) {
  byId_.reserve(manifest.size());
  for (size_t i = 0; i < manifest.size(); ++i) byId_[manifest[i].Id].push_back(i);
}

// Searches copies of the entries with this id, then maps the result back to the catalogue entry
// equal to it, so the pointer returned remains valid after the copies are gone.
std::pair<const Package*, Error> ManifestIndex::Closest(const std::string& id,
                                                        const std::string& version) const {
  std::vector<Package> candidates;
  auto it = byId_.find(id);
  if (it != byId_.end())
    for (size_t i : it->second) candidates.push_back(manifest_[i]);
  auto [found, err] = SearchManifestClosestPackage(candidates, id, version, false);
  if (err) return {nullptr, err};
  for (size_t i : it->second)
    if (manifest_[i] == found) return {&manifest_[i], Error()};
  return {nullptr, Errorf("package: %q; version: %q not found in the manifest", id, version)};
}

// Iterative, so that no length of a chain of dependencies can exhaust the stack.
Error KeltEngine::buildDependenciesRecursive(const ManifestIndex& manifest,
                                             std::unordered_set<std::string>& visited,
                                             const Package& pkg, std::vector<Dependency>& out) {
  // Marks the root too, so a cycle that leads back to it is listed but not walked again.
  if (!visited.insert(Sprintf("%s@%s", pkg.Id, pkg.Version)).second) return Error();
  struct Frame {
    const Package* pkg;
    size_t next;
  };
  // A frame holds a package and the position of its next dependency. The pointers lead to the
  // catalogue or to `pkg`, both of which outlive the walk.
  std::vector<Frame> stack{{&pkg, 0}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.pkg->Dependencies.size()) {
      stack.pop_back();
      continue;
    }
    // The position moves on before a child is pushed, so the walk resumes at the following
    // dependency when the child is done.
    const auto& d = f.pkg->Dependencies[f.next++];
    auto [found, err] = manifest.Closest(d.Id, d.Version);
    if (err)
      return Errorf("keltEngine: package %s not found in manifest", IdVersionOf(d.Id, d.Version));
    if (!found->SubPackage) addIndependent(found->Id, found->Version);
    // Added before the visited test, so `out` can hold repeats: if A needs B and C, and B needs C,
    // it becomes B, C, C. The caller filters them.
    out.push_back(Entry(*found));
    if (visited.insert(Sprintf("%s@%s", found->Id, found->Version)).second)
      stack.push_back({found, 0});  // `f` is not used after this
  }
  return Error();
}

// Lists a requested package, then for its direct dependencies of the same installer type the tree
// below and the dependency itself. If A needs B, and B needs C of the same type and P of another,
// the result is A, C, B, with P in the CrossBoundary of B.
std::pair<std::vector<Dependency>, Error> KeltEngine::GetDependencies(const EngineParams& params) {
  std::future<AsyncResult> pending;
  if (!params.LocalPkgs) {
    auto util = util_;
    // Starts reading the installed packages while the resolution runs; the result is collected
    // near the end. The task holds its own share of the utility object.
    pending = RunAsync([util] { return util->ReadLocals(); });
  }
  // The independent packages belong to one resolution; those of an earlier one would otherwise
  // reach the next install.
  clearIndependent();
  const ManifestIndex manifest(params.Manifest);
  std::vector<Dependency> result;
  EntrySet inResult;
  bool forced = false;

  // The sites when the manifest cannot answer; the error names the package.
  auto sitesFor = [&](const std::string& label) -> std::pair<SiteList, Error> {
    if (Error e = retrieveRemoteInfo()) {
      return {nullptr, Errorf("keltEngine: error getting remote info: %w", e)};
    }
    SiteList sites = remoteSites();
    // Reading succeeds without a list when distroUri is empty, so null has to be handled apart
    // from the error.
    if (!sites) return {nullptr, Errorf("keltEngine: package %s not found", label)};
    return {sites, Error()};
  };

  for (const auto& r : params.RecipePkgs) {
    if (cancelled()) return {{}, ErrCancelled()};
    // A single forced package makes the whole call forced, which skips the comparison with the
    // installed packages at the end.
    if (r.Force) forced = true;
    const std::string label = IdVersionOf(r.Id, r.Version);
    auto [topFound, terr] = manifest.Closest(r.Id, r.Version);
    Package top;
    if (!terr) {
      top = *topFound;
    } else {
      auto [sites, serr] = sitesFor(label);
      if (serr) return {{}, serr};
      if (!searchRemote(top, r.Id, r.Version, *sites).found) {
        return {{}, Errorf("keltEngine: cannot find archive package '%s' on remotes", label)};
      }
    }
    // Keeps the requested id but takes the version and installer type of the match.
    Dependency self;
    self.Id = r.Id;
    self.Version = top.Version;
    self.InstallerType = top.InstallerType;
    // An index, since the result grows below and a pointer or reference into it could dangle.
    std::optional<size_t> selfIndex;
    if (inResult.Insert(self.Id, self.Version)) {
      result.push_back(self);
      selfIndex = result.size() - 1;
    }
    std::vector<Dependency> selfCross;
    for (const auto& d : top.Dependencies) {
      auto [dpFound, derr] = manifest.Closest(d.Id, d.Version);
      Package dp;
      if (!derr) dp = *dpFound;
      // The versions are compared as text: an empty version, "~" or an exact match stays with the
      // manifest, while a request for "2.1" answered by "2.1.0" goes to the sites.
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
          // Once sites are known, a miss there is an error even if the manifest had offered
          // another version.
          return {{}, Errorf("keltEngine: cannot find archive package '%s' on remotes", dlabel)};
        }
      }
      if (!dp.SubPackage) addIndependent(dp.Id, dp.Version);
      Dependency entry = Entry(dp);
      // Within one installer type the tree is expanded; a package of another type is noted on the
      // requesting package without expansion.
      if (entry.InstallerType == self.InstallerType) {
        // Fresh for this dependency, so that its cross-boundary list is complete even where an
        // earlier one already walked the same packages; inResult keeps the shared ones from being
        // listed twice.
        std::unordered_set<std::string> visited;
        std::vector<Dependency> flat;
        if (Error ferr = buildDependenciesRecursive(manifest, visited, dp, flat)) return {{}, ferr};
        EntrySet inCross;
        for (auto& f : flat) {
          if (f.InstallerType == entry.InstallerType) {
            if (inResult.Insert(f.Id, f.Version)) result.push_back(std::move(f));
          } else if (inCross.Insert(f.Id, f.Version)) {
            entry.CrossBoundary.push_back(std::move(f));
          }
        }
        // Added last, when its CrossBoundary is complete, because the list stores a copy.
        if (inResult.Insert(entry.Id, entry.Version)) result.push_back(entry);
      } else {
        selfCross.push_back(entry);
      }
    }
    // Unset when the package was in the result before; the entry there keeps its own
    // CrossBoundary.
    if (selfIndex) result[*selfIndex].CrossBoundary = selfCross;
  }

  std::vector<LocalPackage> locals = engines_api::InstalledPackagesOf(params, pending);
  // A forced call keeps the resolved list as it is, whatever is installed.
  if (!forced) util_->UpdateDependenciesWithLocalPkgs(result, locals);
  return {result, Error()};
}

}  // namespace kelt::kelt_engines::kelt_engine
