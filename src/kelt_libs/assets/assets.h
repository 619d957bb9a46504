// The assets mirror: local copies of the files the maker publishes on its update site (the
// manifest archive, the package-type table, the web interface's content, manifests).
//
// Each asset URL has its own folder, <tool folder>/assets/<16 hex digits of the URL's
// SHA-256>, holding the asset, "<name>.timestamp" with the publisher's time stamp of the
// copy, and "<name>.lock". An asset is fetched again only when the publisher's time stamp is
// newer. A new copy is downloaded (and, for a zip, unpacked) beside the old one and moved
// into place only when complete, and its time stamp is written last, so a failed or killed
// sync leaves the previous copy current and usable. URLs of the scheme "file" and plain
// paths name local files used in place.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "kelt_libs/util/system.h"
#include "kelt_libs/util/util.h"
#include "kelt_libs/util/vaskgo.h"

namespace kelt::kelt_libs::assets {

// Releases a lock taken by FileMutexAPI::Lock.
using UnlockFunc = std::function<void()>;

class FileMutexAPI {
 public:
  virtual ~FileMutexAPI() = default;
  // Opens (creating, mode 0666) `path` and takes an exclusive advisory lock on it, waiting
  // as long as another holder keeps it.
  virtual std::pair<UnlockFunc, Error> Lock(const std::string& path) = 0;
};

class FileMutex : public FileMutexAPI {
 public:
  std::pair<UnlockFunc, Error> Lock(const std::string& path) override;
};

class AssetsAPI {
 public:
  virtual ~AssetsAPI() = default;
  // The local path of the asset that the configuration value of `key` names.
  virtual std::pair<std::string, Error> SyncAssetByType(const std::string& key) = 0;
  // The local path of the asset `assetURL`, downloaded from `downloadURL` (empty: the asset
  // URL) with its time stamp from `timestampDownloadURL` (empty: the download URL followed
  // by ".timestamp"). The local copy belongs to `assetURL`, so a download address signed
  // per request still has one copy.
  virtual std::pair<std::string, Error> SyncAssetByURL(const std::string& assetURL,
                                                       const std::string& downloadURL,
                                                       const std::string& timestampDownloadURL) = 0;
  // The folder that SyncAssetByURL gives for the zip asset `assetURL` mirrored from a web
  // address, without syncing or making anything; empty when this mirror cannot tell.
  virtual std::string MirrorFolder(const std::string& assetURL) {
    (void)assetURL;
    return "";
  }
};

// The mirror; it keeps nothing in memory. Fields left empty use the shared implementations.
class Assets : public AssetsAPI {
 public:
  std::shared_ptr<util::UtilAPI> util;
  std::shared_ptr<util::VaskGoAPI> vask;
  std::shared_ptr<util::SystemAPI> system;
  std::shared_ptr<FileMutexAPI> fileMutex;

  std::pair<std::string, Error> SyncAssetByType(const std::string& key) override;
  std::pair<std::string, Error> SyncAssetByURL(const std::string& assetURL,
                                               const std::string& downloadURL,
                                               const std::string& timestampDownloadURL) override;
  std::string MirrorFolder(const std::string& assetURL) override;

 private:
  util::UtilAPI& Util();
  util::VaskGoAPI& Vask();
  util::SystemAPI& System();
  FileMutexAPI& Mutex();

  // The local path of the asset `assetURL` (as the URL parser writes it), and of its folder.
  std::string assetPath(const std::string& assetURL);
  std::pair<std::string, Error> prepareAssetPath(const std::string& assetURL);
  std::pair<std::string, Error> syncZipAsset(const std::string& downloadURL,
                                             const std::string& assetPath,
                                             const std::string& timestampURL);
  // Whether a new copy was put in place. With `unpackFailed` the asset is a zip that is
  // unpacked before the copy is committed; the flag tells whether that step failed.
  std::pair<bool, Error> syncAsset(const std::string& downloadURL, const std::string& assetPath,
                                   const std::string& timestampURL, bool* unpackFailed);
  std::pair<std::string, Error> useLocalFile(const std::string& path);
  // The previous copy's time stamp; 0 when there is no complete copy.
  std::pair<int64_t, Error> localTimestamp(const std::string& assetPath);
  std::pair<int64_t, Error> remoteTimestamp(const std::string& timestampURL);
  Error unpackZip(const std::string& zipPath, const std::string& folder);
  Error writeTimestamp(const std::string& file, int64_t value);
  // A download through the adapter (plain http allowed, with a warning).
  Error download(const std::string& from, const std::string& to);
  // Moves a finished download over `file`.
  Error Commit(const std::string& part, const std::string& file);
};

// Each less-than, greater-than, colon, double quote, slash, backslash, vertical bar,
// question mark, asterisk (and NUL) becomes "_"; the result is cut to 50 bytes.
std::string sanitizeFilename(const std::string& name);

// The folder name of an asset URL: the first 16 hexadecimal digits of its SHA-256.
std::string AssetFolderName(const std::string& url_text);

// The asset's file name: the last segment of the URL's path, sanitised; "asset" for a path
// that gives none.
std::string AssetFileName(const std::string& url_text);

namespace internal {
// Go's strconv.ParseInt(text, 10, 64), with its error texts.
std::pair<int64_t, Error> ParseInt64(const std::string& text);
}  // namespace internal

}  // namespace kelt::kelt_libs::assets
