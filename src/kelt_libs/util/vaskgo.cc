/*
 * Joins the package-site library to the rest of the program: most methods pass their arguments
 * straight on, while downloads, installs and unpacking first build an options value. For a
 * `VaskGo` those options carry its cancel flag and line consumer, both read under `mu_`, so a call
 * keeps the flag it started with even if the adapter moves to a new one. Replaced or removed
 * copies may stay pending after the library call; the caller writes its own record and then
 * settles them with that outcome. Repair after a killed process consults the tool's record file
 * through a callback that reads it lazily.
 */
#include "kelt_libs/util/vaskgo.h"

#include <algorithm>
#include <cstdlib>

#include "base/filelock.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/http_proxy.h"
#include "base/json.h"
#include "base/path.h"
#include "kelt_core/metadata/package.h"
#include "kelt_libs/logger/logger.h"
#include "vask/v_api/folders.h"
#include "vask/v_api/state.h"
#include "vask/v_go/cache.h"
#include "vask/v_go/claims.h"
#include "vask/v_go/install.h"
#include "vask/v_go/local_io.h"
#include "vask/v_go/staging.h"
#include "vask/v_go/swap_intent.h"
#include "vask/v_go/uninstall.h"
#include "vask/v_go/unpack.h"
#include "vask/v_http/download.h"
#include "vask/v_pkg/remote.h"
#include "vask/v_pkg/search.h"

namespace kelt::kelt_libs::util {

namespace v_api = vask::v_api;
namespace v_go = vask::v_go;

// The options come back filled in even beside an error, so a caller has to test the error before
// using them.
std::pair<v_api::DownloadOptions, Error> AdapterDownloadOptions(bool show_percentage) {
  v_api::DownloadOptions opts = v_api::DefaultSecurityOptions();
  opts.SetShowPercentage(show_percentage);
  // Read as every other request reads it. The texts never quote the value: it may hold a
  // password.
  auto [proxy, perr] = http::HttpsProxyFromEnvironment();
  // Both a failed environment read and a proxy URL that the options reject end here. When no
  // variable was reported, the text falls back to naming HTTPS_PROXY.
  if (perr || opts.SetProxy(proxy.url))
    return {opts,
            Errorf("error SetProxyFromEnvVar %s, %v",
                   proxy.variable.empty() ? "HTTPS_PROXY" : proxy.variable, "invalid proxy URL")};
  return {opts, Error()};
}

// Leaves the proxy environment unread, so unlike callOptions it has no error to report; it suits
// work that stays on the local disk.
v_api::DownloadOptions VaskGo::Work(bool show_percentage) const {
  v_api::DownloadOptions opts = v_api::DefaultSecurityOptions();
  opts.SetShowPercentage(show_percentage);
  withWork(opts);
  return opts;
}

// Copies the shared pointer, not the boolean: a later SetCancel(true) on the same flag reaches
// work already running with these options.
void VaskGo::withWork(v_api::DownloadOptions& opts) const {
  std::lock_guard<std::mutex> l(mu_);
  opts.cancel = cancel_;
  opts.lines = lines_;
}

std::pair<v_api::DownloadOptions, Error> VaskGo::callOptions(bool show_percentage) const {
  auto [opts, err] = AdapterDownloadOptions(show_percentage);
  withWork(opts);
  return {opts, err};
}

// The flag is atomic, but the pointer to it is not: SetCancel may replace it, so the lock is
// needed even for this read.
bool VaskGo::Cancelled() const {
  std::lock_guard<std::mutex> l(mu_);
  return cancel_->load();
}

void VaskGo::SetLineConsumer(v_api::LineConsumer consumer) {
  std::lock_guard<std::mutex> l(mu_);
  lines_ = std::move(consumer);
}

namespace {

// `opts` is lent by address and by the callback's reference, so it must outlive the call; the
// callers below keep it in a local.
Error PlainDownload(const std::string& url, const std::string& destination, const std::string& hash,
                    const v_api::DownloadOptions& opts) {
  return vask::v_http::downloadFileInternal(v_api::DownloadInstruction{url, destination, hash},
                                            &opts,
                                            [&opts](const std::string& line) { opts.Print(line); });
}

}  // namespace

Error VaskGo::DownloadFileFromURL(const std::string& url, const std::string& destination,
                                  const std::string& hash) {
  auto [opts, err] = callOptions(false);
  if (err) return err;
  return PlainDownload(url, destination, hash, opts);
}

namespace {

// Drops one trailing newline at most: "a\n" is logged as "a", "a\n\n" as "a\n". The empty test
// comes first because back() on an empty string is undefined.
void LogNote(const std::string& line) {
  kelt_libs::logger::Log(line.empty() || line.back() != '\n' ? line
                                                             : line.substr(0, line.size() - 1));
}

}  // namespace

Error VaskGo::DownloadUnhashed(const std::string& url, const std::string& destination) {
  auto [opts, err] = callOptions(false);
  if (err) return err;
  opts.unverifiedNote = LogNote;
  return PlainDownload(url, destination, "", opts);
}

// Belongs to no VaskGo, so it takes no adapter's cancel flag or line consumer, and SetCancel on an
// adapter does not reach it.
Error DownloadFileAllowingHttp(const std::string& url, const std::string& destination) {
  auto [opts, err] = AdapterDownloadOptions(false);
  if (err) return err;
  opts.SetAllowHttp(true);
  opts.unverifiedNote = LogNote;
  return PlainDownload(url, destination, "", opts);
}

Error VaskGo::EnsureDirectory(const std::string& path) { return v_api::EnsureDirectory(path); }

std::pair<std::string, Error> VaskGo::GetFolderFromZip(const std::string& zip) {
  return v_go::GetFolderFromZip(zip);
}

std::pair<std::optional<v_go::VaskLocalPackage>, Error> VaskGo::InstallPackage(
    const std::string& cache, const std::string& id, const std::string& version, bool force_clean,
    const std::vector<std::string>& required_tags, const std::vector<v_api::VaskSite>* sites,
    v_go::VaskLocalInfo* local_info, const v_api::VaskPackage* pkg,
    v_go::PendingReplacements* pending) {
  auto [opts, err] = callOptions(true);
  // An invalid proxy setting ends the install before the library is called, leaving `pending` as
  // it was.
  if (err) return {std::nullopt, err};
  return v_go::InstallPackage(cache, id, version, force_clean,
                              required_tags, &opts, sites, local_info, pkg, pending);
}

bool VaskGo::PathExists(const std::string& path) { return v_api::PathExists(path); }

std::pair<v_go::VaskLocalInfo, Error> VaskGo::ReadLocalInfo(const std::string& cache) {
  return v_go::ReadLocalInfo(cache);
}

std::tuple<std::vector<v_api::VaskSite>, url::Url, Error> VaskGo::ReadRemoteInfo() {
  return vask::v_pkg::ReadRemoteInfo();
}

std::pair<std::optional<v_api::VaskGroup>, Error> VaskGo::SearchClosestCompositePackage(
    const std::string& id, const std::string& version, const std::vector<v_api::VaskSite>* sites,
    bool closest) {
  return vask::v_pkg::SearchClosestCompositePackage(id, version, sites, closest);
}

std::pair<std::optional<v_api::VaskPackage>, Error> VaskGo::SearchClosestPackage(
    const std::string& id, const std::string& version, const std::vector<v_api::VaskSite>* sites,
    bool closest) {
  return vask::v_pkg::SearchClosestPackageWithOverride(id, version, {}, closest, sites, "", "");
}

// Cancelling twice just stores true again, and SetCancel(false) on a flag not raised keeps the
// current one, so running work stays cancellable.
void VaskGo::SetCancel(bool cancel) {
  std::lock_guard<std::mutex> l(mu_);
  if (cancel) {
    cancel_->store(true);
  } else if (cancel_->load()) {
    // A new flag is made instead of lowering the old one. If operation A holds flag 1 and is
    // cancelled, flag 1 stays true for A while the next operation gets flag 2, which is false.
    cancel_ = std::make_shared<std::atomic<bool>>(false);
  }
}

void VaskGo::SetRootDistroUrl(const std::string& url) { vask::v_pkg::SetRootDistroUrl(url); }

std::string VaskGo::VarnelDirectory() { return v_api::VarnelDirectory(); }

std::pair<std::optional<v_go::VaskLocalPackage>, Error> VaskGo::UninstallPackage(
    const std::string& cache, const std::string& id, const std::string& version, bool include_deps,
    bool force, v_go::PendingReplacements* pending) {
  return v_go::UninstallPackage(cache, id, version, include_deps, force, pending);
}

Error VaskGo::Unzip(const std::string& zip, const std::string& destination) {
  // Uses Work rather than callOptions, so a malformed proxy variable cannot make unpacking fail.
  const v_api::DownloadOptions work = Work(false);
  return v_go::Unzip(zip, destination, &work);
}

Error VaskGo::RemoveUnrecordedCopy(const std::string& cache, const std::string& folder,
                                   const std::string& archive) {
  return v_go::RemoveUnrecordedCopy(cache, folder, archive);
}

bool VaskGo::HoldsOtherInstall(const std::string& folder, const VaskLocalInfo& info,
                               const std::string& id, const std::string& version) {
  return !v_go::OthersInside(folder, info, id, version).empty();
}

namespace {

// Whether the tool's record file names a copy (as an archive package of that id, version and
// folder); nothing when the file cannot be read. Read once per repair, without its lock: it is
// only ever replaced whole, and the writer of an entry in question is gone.
using kelt_core::metadata::LocalPackage;

v_go::RecordedAbove ToolRecordVerdict(const std::string& file) {
  // Three states are nested here: outer empty means not read yet, inner empty means unreadable,
  // and otherwise the list is held. The shared pointer lets copies of the returned function use
  // one reading.
  auto locals = std::make_shared<std::optional<std::optional<std::vector<LocalPackage>>>>();
  return [file, locals](const v_go::VaskLocalPackage& rec) -> std::optional<bool> {
    if (!*locals) {
      auto [text, err] = fs::ReadFile(file);
      std::vector<LocalPackage> read;
      // A missing file counts as an empty list, so the verdict is a definite false, not unknown.
      if (err && IsNotExist(err)) {
        locals->emplace(std::vector<LocalPackage>{});
      } else if (!err && !json::Unmarshal(text, read)) {
        locals->emplace(std::move(read));
      } else {
        // The failure is remembered too: later questions get "unknown" without another attempt to
        // read.
        locals->emplace(std::nullopt);
      }
    }
    if (!**locals) return std::nullopt;
    const auto& list = ***locals;
    // Paths are compared after cleaning, so spellings that clean to the same text match. An entry
    // with an empty path is ruled out before cleaning and never matches.
    return std::any_of(list.begin(), list.end(), [&](const LocalPackage& p) {
      return p.Id == rec.Id && p.Version == rec.Version && p.InstallerType == "archive" &&
             !p.Path.empty() && path::Clean(p.Path) == path::Clean(rec.InstallPath);
    });
  };
}

}  // namespace

Error VaskGo::RepairInterruptedSwaps(const std::string& cache, const std::string& toolRecord,
                                     const std::vector<std::string>& ids) {
  // With no intent listed there is nothing to repair: one written after the listing is a
  // writer's that began after this reader, and is the next reader's to repair if it dies.
  auto [any, err] = v_go::WaitForSwaps(cache, ids, ReaderWaitBound());
  // A wait that fails or runs past its bound returns here, before any repair is tried.
  if (err) return err;
  if (!any) return Error();
  return v_go::RepairInterruptedSwaps(cache, ToolRecordVerdict(toolRecord));
}

// Call it once the tool's record has been written or has failed. Either way `pending` ends empty,
// so a second call finds nothing to finish or undo.
Error SettleByRecord(const Error& recorded, v_go::PendingReplacements& pending) {
  if (!recorded) {
    for (auto& p : pending) p->Finish();
    pending.clear();
    return Error();
  }
  Error all = recorded;
  // One failed Undo does not stop the rest. With two pending copies and the first Undo failing,
  // the second is still undone, and the result joins the record error with that failure.
  for (auto& p : pending) all = Error::Join(all, p->Undo());
  pending.clear();
  return all;
}

// Repair runs before the removals, and its failure is only a warning on standard error, so the
// clean-up still goes ahead. The returned text covers just what RemoveStale could not remove.
std::string VaskGo::CollectSetAside(const std::string& cache, const std::string& toolRecord) {
  // Under the core lock: any live intent is this process's own.
  if (Error e = v_go::RepairInterruptedSwaps(cache, ToolRecordVerdict(toolRecord)))
    v_go::WarnOnStandardError(Sprintf("Warning: %v", e));
  v_go::RemoveStaleDownloads(cache);
  v_go::Leftover left = v_go::RemoveStale(cache);
  return left ? v_go::LeftoverWarning(left, cache) : "";
}

std::function<bool(const std::string& path)> ReplacementsIn(const std::string& cache) {
  // Held by shared pointer so that copies of the returned function put their questions to the same
  // object.
  auto r = std::make_shared<vask::v_go::Replacements>(cache);
  return [r](const std::string& p) { return r->Cover(p); };
}

}  // namespace kelt::kelt_libs::util
