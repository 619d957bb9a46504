// The built-in "archive" engine: the engine contract over the package-site library. It lists
// the packages and groups of the remote package sites, resolves dependencies from the
// request's manifest (the sites as fallback), installs archives into the archive cache and
// removes them again.
//
// Each engine manager makes one KeltEngine, with a package-site adapter of its own that
// carries the engine's cancel and progress consumer. Its caches (site URLs, remote sites, the
// independent packages that dependency resolution hands to the next install) sit behind a
// mutex, since the web service runs lookups of one manager in parallel.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "kelt_core/metadata/package.h"
#include "kelt_core/metadata/progress.h"
#include "kelt_engines/engines_api/engines_api.h"
#include "kelt_libs/util/system.h"
#include "kelt_libs/util/util.h"
#include "kelt_libs/util/vaskgo.h"
#include "vask/v_api/records.h"

namespace kelt::kelt_engines::kelt_engine {

using engines_api::EngineOptions;
using engines_api::EngineParams;
using engines_api::RemoteFileLists;
using engines_api::RestrictedURLResolver;
using kelt_core::metadata::Dependency;
using kelt_core::metadata::LocalPackage;
using kelt_core::metadata::Package;
using kelt_core::metadata::ProgressInfo;
using kelt_core::metadata::Ref;
using kelt_libs::util::VaskLocalInfo;
using vask::v_api::VaskGroup;
using vask::v_api::VaskPackage;
using vask::v_api::VaskSite;

// The content of a site list, shared without copying.
using SiteList = std::shared_ptr<const std::vector<VaskSite>>;

// What searchRemote found: a group, or a package, or nothing.
struct RemoteFind {
  bool found = false;
  std::optional<VaskGroup> group;
  std::optional<VaskPackage> pkg;
};

// A composite package waiting for its members.
struct pkgCombo {
  std::shared_ptr<Package> keltPkg;
  std::shared_ptr<VaskPackage> vPkg;
};

// The catalogue of one dependency resolution with its entries found by id: a search looks at
// the entries of one id, in catalogue order, as SearchManifestClosestPackage over the whole
// list would, instead of at every entry.
class ManifestIndex {
 public:
  explicit ManifestIndex(const std::vector<Package>& manifest);
  // SearchManifestClosestPackage with the closest-version flag off; the package found is an
  // entry of the catalogue.
  std::pair<const Package*, Error> Closest(const std::string& id, const std::string& version) const;

 private:
  const std::vector<Package>& manifest_;
  std::unordered_map<std::string_view, std::vector<size_t>> byId_;
};

class KeltEngine : public engines_api::EngineAPI, public std::enable_shared_from_this<KeltEngine> {
 public:
  KeltEngine(std::shared_ptr<kelt_libs::util::UtilAPI> util,
             std::shared_ptr<kelt_libs::util::SystemAPI> system,
             std::shared_ptr<kelt_libs::util::VaskGoAPI> vask)
      : util_(std::move(util)), system_(std::move(system)), vask_(std::move(vask)) {}

  Error Cancel(bool userConsole) override;
  Error ClearAuth(const RemoteFileLists& remoteFiles) override;
  std::pair<std::string, Error> DownloadMetadata(const std::string& ref,
                                                 const std::string& metadataFile,
                                                 const EngineOptions& options) override;
  std::pair<std::vector<Dependency>, Error> GetDependencies(const EngineParams& params) override;
  std::pair<std::string, Error> Initialize() override;
  std::pair<std::vector<LocalPackage>, Error> InstallPackages(const EngineParams& params) override;
  std::pair<std::vector<Package>, Error> List(const std::optional<std::vector<std::string>>& ids,
                                              const RemoteFileLists& remoteFiles) override;
  Error RemoteLogin(const std::vector<std::string>& remoteFiles, const std::string& user,
                    const std::string& password) override;
  std::pair<std::vector<std::string>, Error> Remotes() override;
  void ResetCancel() override;
  // Keeps the record and makes this engine's printProgress the consumer of its adapter.
  void SetProgressInfo(std::shared_ptr<ProgressInfo> info) override;
  std::pair<std::vector<LocalPackage>, Error> UninstallPackages(
      const EngineParams& params) override;
  std::pair<std::string, Error> Version() override;

  // --- steps shared by the operations and the engine installer ---------------------------

  // Reads the remote sites once per process; with distroUri empty they stay unread.
  Error retrieveRemoteInfo();
  // The sites read so far, or none.
  SiteList remoteSites();
  // The group or package of the sites for id and version; fills `pkg` from it.
  RemoteFind searchRemote(Package& pkg, const std::string& id, const std::string& version,
                          const std::vector<VaskSite>& sites);
  Error verifyVaskPkgUrl(const VaskPackage* p);
  // Passes one of the library's lines to the progress consumer, or drops it.
  void printProgress(const std::string& line);
  // The independent packages gathered by the last dependency resolution.
  std::vector<Package> independentPackages();
  bool cancelled() const { return isCancelled_.load(); }

 private:
  Error preparePkgUrl(Package& pkg, const RestrictedURLResolver& resolver);
  // Into the archive cache folder `cache`, whose record `localInfo` is. `pending`, when
  // given, receives the replacements whose old copies wait for the record.
  Error doInstall(std::vector<LocalPackage>& result, const VaskPackage* vPkg, const Ref& ref,
                  bool forced, const std::string& cache, VaskLocalInfo& localInfo,
                  const Package& manifestPkg, vask::v_go::PendingReplacements* pending);
  // True when a cancel stopped it before its end.
  bool doInstallCompositePkgs(std::vector<pkgCombo>& composites, std::vector<LocalPackage>& result,
                              bool forced, const std::string& cache, VaskLocalInfo& localInfo,
                              std::string& issues, const EngineParams& params);
  void installPostProcessing(const std::vector<pkgCombo>& composites,
                             std::vector<LocalPackage>& result);
  // What the catalogue, else the package sites, make of one ref of an install: a package to
  // install, a composite to wait for its members, a cancel, or the failure that ends the call.
  struct ResolvedRef {
    enum class Then { kInstall, kComposite, kStopped, kFailed } then = Then::kInstall;
    Package pkg;
    std::shared_ptr<VaskPackage> vPkg;
    Error err;
  };
  ResolvedRef resolveRef(const std::string& id, const std::string& version, bool forced,
                         const EngineParams& params);
  // Appends the dependency tree of `pkg` to `out`, depth first, each dependency before its
  // own; `visited` stops a package from being expanded twice.
  Error buildDependenciesRecursive(const ManifestIndex& manifest,
                                   std::unordered_set<std::string>& visited, const Package& pkg,
                                   std::vector<Dependency>& out);
  std::pair<std::string, Error> cacheFolder();
  // The version text of the record of archive cache `cache` of the copy installed at the
  // entry's folder.
  std::optional<std::string> cachedVersionAt(const std::string& cache, const LocalPackage& entry);
  // Removes a copy the library has no record of (`info`), by the library's road.
  Error tryAnotherUninstall(const LocalPackage& entry, const std::string& cache,
                            const std::vector<LocalPackage>& installed, const VaskLocalInfo& info);
  // One ref of an uninstall: the package the library removes (or the record that goes where
  // another version holds the folder), settled with the caller's record; what failed is added
  // to `issues`.
  void uninstallRef(const std::string& id, const std::string& version, const std::string& ref,
                    const EngineParams& params, const std::vector<LocalPackage>& installed,
                    const std::string& cache, std::vector<LocalPackage>& removed,
                    std::string& issues);
  void addIndependent(const std::string& id, const std::string& version);
  void clearIndependent();

  std::shared_ptr<kelt_libs::util::UtilAPI> util_;
  std::shared_ptr<kelt_libs::util::SystemAPI> system_;
  std::shared_ptr<kelt_libs::util::VaskGoAPI> vask_;

  std::mutex mu_;  // guards the fields below
  std::optional<std::vector<std::string>> remotesURL_;
  SiteList remoteInfo_;
  std::shared_ptr<ProgressInfo> progressInfo_;
  std::vector<Package> independentPkgs_;
  std::mutex readMu_;  // one read of the remote sites at a time

  std::atomic<bool> isCancelled_{false};
};

// The URL of `filePath` in the folder of the base: the first source URL when one is given
// and not empty, else the configuration value assetsManifest. A host-relative file path is
// put on the base's host.
std::pair<std::string, Error> makeUrlFromBase(const std::string& filePath,
                                              kelt_libs::util::UtilAPI& util,
                                              const std::vector<std::string>& sourceUrls);

// Completes a relative URL against the document it was read from: "*" and URLs with a scheme
// are kept, host-relative ones go on the base's host, others into the base's folder (an
// empty one is the folder itself).
std::string completeUrl(const std::string& ref, const std::string& base);

// The package database's entry for a copy the library recorded: what install and uninstall
// both take from the record.
LocalPackage localFromRecord(const kelt_libs::util::VaskLocalPackage& rec);

// Free steps of List.
std::pair<std::vector<Package>, Error> prepareCompositePackages(
    const std::optional<std::vector<std::string>>& ids, const VaskSite& site);
void proceedPackages(const std::optional<std::vector<std::string>>& ids, const VaskSite& site,
                     const std::string& siteUrl, std::vector<Package>& result);
void proceedCompositePkgs(const std::vector<Package>& composites, std::vector<Package>& result);
bool isSubPackage(const VaskSite& site, const VaskPackage* pkg);

// The site-library package made from a manifest package.
std::pair<std::shared_ptr<VaskPackage>, Error> toVaskPkg(const std::vector<Package>& independent,
                                                         bool forced, const Package& pkg);
// The version of a newer single-version copy of the member that this call installed.
std::string checkForTheNewerVersion(const std::vector<LocalPackage>& result, const Package& member);

}  // namespace kelt::kelt_engines::kelt_engine
