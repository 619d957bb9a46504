// Installing an archive package into the archive cache and recording it in local.json:
// single-version (one copy per id, replaced by newer installs) for packages with ForceClean,
// side by side (one folder per id and version) for the others. Both layouts run one sequence
// (install.cc); each package owns one folder of the cache, never another package's.
#pragma once

#include <functional>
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
#include "vask/v_go/swap_intent.h"

namespace kelt::vask::v_go {

using ReadRemoteInfoFunc =
    std::function<std::tuple<std::vector<v_api::VaskSite>, url::Url, Error>()>;
using DownloadFileFunc =
    std::function<Error(const std::string& url, const std::string& destination,
                        const v_api::DownloadOptions* options, const std::string& hash)>;

// The installer reaches the package sites and the network only through these; tests swap
// them. Initially v_pkg::ReadRemoteInfo and v_http::GrabDownloadFileFromUrl.
extern ReadRemoteInfoFunc readRemoteInfoFn;
extern DownloadFileFunc downloadFileFromUrlFn;

struct ArchiveKind;  // unpack.h

using InstallResult = std::pair<std::optional<VaskLocalPackage>, Error>;

// Installs `installPkg`, or the package the sites offer for `pkgId` and `version`, into the
// archive cache folder `cache`, whose record it reads and writes. Null
// `sec` uses the default download options, null `siteArray` reads the sites, null
// `localInfo` reads local.json (a given list is updated in place). `forceClean` replaces an
// installed copy. A Dir or single-version id that names another package's folder, and an
// archive that gives nothing, are refused. A cancel noticed at a checkpoint gives neither
// record nor error. With `pending`, a copy that replaced another is recorded in the cache
// record and its old copy waits, under its intent, for the caller's own record: the caller
// finishes or undoes it (see PendingReplacement); without, the old copy goes at once.
InstallResult InstallPackage(const std::string& cache, const std::string& pkgId,
                             const std::string& version, bool forceClean,
                             const std::vector<std::string>& requiredTags,
                             const v_api::DownloadOptions* sec,
                             const std::vector<v_api::VaskSite>* siteArray,
                             VaskLocalInfo* localInfo, const v_api::VaskPackage* installPkg,
                             PendingReplacements* pending = nullptr);

// The two layouts, for an archive of `kind` (the one the package's URL names).
InstallResult installPkgSingleVersion(const std::string& cache, VaskLocalInfo& localInfo,
                                      const v_api::VaskPackage& installPkg, bool forceClean,
                                      const VaskVersion& installPkgSemVer, const ArchiveKind& kind,
                                      const v_api::DownloadOptions* sec,
                                      PendingReplacements* pending = nullptr);
InstallResult installPkgMultiVersion(const std::string& cache, VaskLocalInfo& localInfo,
                                     const v_api::VaskPackage& installPkg, bool forceClean,
                                     const ArchiveKind& kind, const v_api::DownloadOptions* sec,
                                     PendingReplacements* pending = nullptr);

// Downloads the package's archive to `filename` (empty: the cache folder `cache` joined with
// the last element of the URL's path) and returns the file; "" for a package without an archive.
std::pair<std::string, Error> downloadArchive(const std::string& cache,
                                              const v_api::VaskPackage& downloadPkg,
                                              const v_api::DownloadOptions* sec,
                                              const std::string& filename);

// What makes an installed copy present: the first ContentArray entry, else InstallPath
// joined with Content.
std::string installContentPath(const VaskLocalPackage& rec);

}  // namespace kelt::vask::v_go
