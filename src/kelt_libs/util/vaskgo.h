// The package-site adapter: the rest of the system reaches the package-site library only
// through VaskGoAPI. It adds the proxy taken from HTTPS_PROXY (else https_proxy), whether download
// percentages are printed, and the operation its owner runs: a `VaskGo` holds that operation's
// cancel flag and line consumer and hands them to every library call, so cancelling one adapter
// never stops the work of another. The archive cache folder is the caller's: every call that
// works in it is handed it. The library's own process-wide value (root distro URL) is guarded
// there.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/url.h"
#include "vask/v_api/download_options.h"
#include "vask/v_api/records.h"
#include "vask/v_go/local.h"
#include "vask/v_go/pending.h"

namespace kelt::kelt_libs::util {

using vask::v_go::VaskLocalInfo;
using vask::v_go::VaskLocalPackage;

// The operations in slot order.
class VaskGoAPI {
 public:
  virtual ~VaskGoAPI() = default;
  // No percentage lines; an empty hash means no check.
  virtual Error DownloadFileFromURL(const std::string& url, const std::string& destination,
                                    const std::string& hash) = 0;                      // 1
  virtual Error EnsureDirectory(const std::string& path) = 0;                          // 2
  virtual std::pair<std::string, Error> GetFolderFromZip(const std::string& zip) = 0;  // 3
  // Into the archive cache folder `cache`, with percentage lines. Null lists or records: the
  // library reads them itself. With `pending`, a copy that replaced another keeps the old one
  // until the caller finishes or undoes it (SettleByRecord) once its own record is written or
  // not.
  virtual std::pair<std::optional<vask::v_go::VaskLocalPackage>, Error> InstallPackage(
      const std::string& cache, const std::string& id, const std::string& version, bool force_clean,
      const std::vector<std::string>& required_tags,
      const std::vector<vask::v_api::VaskSite>* sites, vask::v_go::VaskLocalInfo* local_info,
      const vask::v_api::VaskPackage* pkg,
      vask::v_go::PendingReplacements* pending = nullptr) = 0;              // 4
  virtual bool PathExists(const std::string& path) = 0;                     // 5
  // The record of the archive cache folder `cache`.
  virtual std::pair<vask::v_go::VaskLocalInfo, Error> ReadLocalInfo(
      const std::string& cache) = 0;  // 6
  // The sites of the distro that the root distro URL names, and that URL.
  virtual std::tuple<std::vector<vask::v_api::VaskSite>, url::Url, Error>
  ReadRemoteInfo() = 0;  // 7
  virtual std::pair<std::optional<vask::v_api::VaskGroup>, Error> SearchClosestCompositePackage(
      const std::string& id, const std::string& version,
      const std::vector<vask::v_api::VaskSite>* sites, bool closest) = 0;  // 8
  // Without required tags or platform override: only this platform's packages.
  virtual std::pair<std::optional<vask::v_api::VaskPackage>, Error> SearchClosestPackage(
      const std::string& id, const std::string& version,
      const std::vector<vask::v_api::VaskSite>* sites, bool closest) = 0;  // 9
  // true stops this adapter's work at the library's next checkpoint; false starts a fresh
  // flag for the next operation (work of the cancelled one keeps the raised flag).
  virtual void SetCancel(bool cancel) = 0;                    // 10
  virtual void SetRootDistroUrl(const std::string& url) = 0;  // 12
  // The maker's folder, created when missing; throws vask::v_api::UnrecoverableError when it
  // cannot be had.
  virtual std::string VarnelDirectory() = 0;  // 13
  // From the archive cache folder `cache`. With `pending`, a removal whose folder stays around
  // other packages' folders keeps its old files until the caller has written its own record,
  // or gives them back with the cache record when it could not (SettleByRecord).
  virtual std::pair<std::optional<vask::v_go::VaskLocalPackage>, Error> UninstallPackage(
      const std::string& cache, const std::string& id, const std::string& version, bool include_deps, bool force,
      vask::v_go::PendingReplacements* pending = nullptr) = 0;                      // 14
  virtual Error Unzip(const std::string& zip, const std::string& destination) = 0;  // 15
  // Where the library's lines of this adapter's work go (empty: the default sink).
  virtual void SetLineConsumer(vask::v_api::LineConsumer) {}
  // A file fetched without a hash by design (a mirrored asset): DownloadFileFromURL without
  // one, whose note that nothing was verified goes to the log only.
  virtual Error DownloadUnhashed(const std::string& url, const std::string& destination) {
    return DownloadFileFromURL(url, destination, "");
  }
  // Removes a copy that the record of the archive cache folder `cache` does not hold (a folder
  // and an archive of that cache, either may be empty) by the removal's own road: aside, then
  // deleted.
  virtual Error RemoveUnrecordedCopy(const std::string& cache, const std::string& folder,
                                     const std::string& archive) = 0;
  // Whether `folder` is, or holds, the install folder of a record other than `id` at
  // `version` (any version when empty).
  virtual bool HoldsOtherInstall(const std::string& folder, const VaskLocalInfo& info,
                                 const std::string& id, const std::string& version) = 0;
  // For readers: waits for the replacements other operations have under way in archive
  // cache `cache`, then puts back the old copy of an update killed between its swap and its
  // records; `toolRecord` is the tool's own record file (its local.json), which settles an
  // update killed after the cache record named the new copy. Not for a process whose own
  // replacement is pending. Waits only for the replacements of `ids` (all when empty), and
  // at most a bounded time: past it, the error names the writer and what to do.
  virtual Error RepairInterruptedSwaps(const std::string& cache, const std::string& toolRecord,
                                       const std::vector<std::string>& ids) = 0;
  // Repairs as above, then removes what removals and unpacks in `cache` set aside and no live
  // process holds; the warning for what still could not go, "" when nothing is left.
  virtual std::string CollectSetAside(const std::string& cache, const std::string& toolRecord) = 0;
};

class VaskGo : public VaskGoAPI {
 public:
  Error DownloadFileFromURL(const std::string& url, const std::string& destination,
                            const std::string& hash) override;
  Error EnsureDirectory(const std::string& path) override;
  std::pair<std::string, Error> GetFolderFromZip(const std::string& zip) override;
  std::pair<std::optional<vask::v_go::VaskLocalPackage>, Error> InstallPackage(
      const std::string& cache, const std::string& id, const std::string& version,
      bool force_clean, const std::vector<std::string>& required_tags,
      const std::vector<vask::v_api::VaskSite>* sites, vask::v_go::VaskLocalInfo* local_info,
      const vask::v_api::VaskPackage* pkg,
      vask::v_go::PendingReplacements* pending = nullptr) override;
  bool PathExists(const std::string& path) override;
  std::pair<vask::v_go::VaskLocalInfo, Error> ReadLocalInfo(const std::string& cache) override;
  std::tuple<std::vector<vask::v_api::VaskSite>, url::Url, Error> ReadRemoteInfo() override;
  std::pair<std::optional<vask::v_api::VaskGroup>, Error> SearchClosestCompositePackage(
      const std::string& id, const std::string& version,
      const std::vector<vask::v_api::VaskSite>* sites, bool closest) override;
  std::pair<std::optional<vask::v_api::VaskPackage>, Error> SearchClosestPackage(
      const std::string& id, const std::string& version,
      const std::vector<vask::v_api::VaskSite>* sites, bool closest) override;
  void SetCancel(bool cancel) override;
  void SetRootDistroUrl(const std::string& url) override;
  std::string VarnelDirectory() override;
  std::pair<std::optional<vask::v_go::VaskLocalPackage>, Error> UninstallPackage(
      const std::string& cache, const std::string& id, const std::string& version,
      bool include_deps, bool force, vask::v_go::PendingReplacements* pending = nullptr) override;
  Error Unzip(const std::string& zip, const std::string& destination) override;

  void SetLineConsumer(vask::v_api::LineConsumer consumer) override;
  Error DownloadUnhashed(const std::string& url, const std::string& destination) override;
  Error RemoveUnrecordedCopy(const std::string& cache, const std::string& folder,
                             const std::string& archive) override;
  bool HoldsOtherInstall(const std::string& folder, const VaskLocalInfo& info,
                         const std::string& id, const std::string& version) override;
  Error RepairInterruptedSwaps(const std::string& cache, const std::string& toolRecord,
                               const std::vector<std::string>& ids) override;
  std::string CollectSetAside(const std::string& cache, const std::string& toolRecord) override;
  // The cancel flag and line consumer of this adapter's current operation.
  vask::v_api::DownloadOptions Work(bool show_percentage) const;
  bool Cancelled() const;

 private:
  // Puts this adapter's cancel flag and consumer into `opts`.
  void withWork(vask::v_api::DownloadOptions& opts) const;
  // The adapter's options for one call (proxy, percentages) with this adapter's operation.
  std::pair<vask::v_api::DownloadOptions, Error> callOptions(bool show_percentage) const;

  mutable std::mutex mu_;  // guards the two fields below
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
  vask::v_api::LineConsumer lines_;
};

// The download options of the adapter: the library's defaults with `show_percentage` and
// the proxy of HTTPS_PROXY, else https_proxy ("http://" when it names no scheme). A value that
// is not a proxy URL gives "error SetProxyFromEnvVar <variable>, ..." without the value, which
// may hold a password.
std::pair<vask::v_api::DownloadOptions, Error> AdapterDownloadOptions(bool show_percentage);

// As VaskGo::DownloadUnhashed, with plain http allowed: for the assets mirror, which reads
// plain-http assets as metadata is read.
Error DownloadFileAllowingHttp(const std::string& url, const std::string& destination);

// The replacements of an operation settled by the tool's record: written (`recorded` is no
// error), their old copies go; not written, the old copies and their cache records come back
// (the error says what could not, which is left for the next operation's repair) and the
// failure joined with it is given.
Error SettleByRecord(const Error& recorded, vask::v_go::PendingReplacements& pending);

// Whether a missing path of the archive cache `cache` may only be moved for a moment by a
// replacement there (or left for its repair), so that a record of it is not stale. The
// replacements are read on the first question.
std::function<bool(const std::string& path)> ReplacementsIn(const std::string& cache);

}  // namespace kelt::kelt_libs::util
