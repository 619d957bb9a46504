// Zip reading and extraction inside the library (the public entry points are in unpack.h).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "vask/v_api/download_options.h"

struct zip;

namespace kelt::vask::v_go {

class Arrival;
class PreadSource;

// One entry as the archive records it. An archive can hold millions of entries: the name is
// not copied but seen in the handle that listed the entry, valid while that handle is open.
struct ZipEntry {
  uint64_t index = 0;
  // As unzip reads it: "/" separators ("\" too from DOS-family hosts), a name without the
  // UTF-8 flag that is no UTF-8 decoded from CP437.
  std::string_view name;
  bool dir = false;
  bool link = false;
  mode_t perm = 0;  // permission bits only (0777 at most)
};

// The mode of an entry from the creator system and external attributes: Unix-like creators
// give their permission bits and type, DOS-family creators 0666 (0444 read-only, 0777 for
// folders, by attribute or by the trailing "/"), and others 0666 / 0777. Set-id and sticky
// bits are dropped.
ZipEntry ZipEntryMode(std::string_view name, uint8_t opsys, uint32_t attrs);

// A read-only archive handle. libzip handles are not shared between threads: each worker
// opens its own.
class ZipArchive {
 public:
  // The error is the reader's own ("open x.zip: no such file or directory",
  // "zip: not a zip archive"). Opens are serialised; `wanted` is asked when this one's turn
  // has come, and a false answer gives neither archive nor error.
  static std::pair<std::unique_ptr<ZipArchive>, Error> Open(
      const std::string& path, const std::function<bool()>& wanted = {});
  // The same over the `size`-byte archive that `arrival` delivers; reads wait for its bytes.
  static std::pair<std::unique_ptr<ZipArchive>, Error> Open(
      const std::shared_ptr<Arrival>& arrival, int64_t size,
      const std::function<bool()>& wanted = {});
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  std::pair<std::vector<ZipEntry>, Error> Entries();
  zip* handle() { return za_; }

 private:
  explicit ZipArchive(zip* za) : za_(za) {}
  // The name of entry `i` from the creator system `opsys`, valid while the handle is open.
  std::string_view NameOf(uint64_t i, uint8_t opsys, bool* failed);
  // Opens the archive over `reader` (taken over whatever happens); errors name `path`.
  static std::pair<std::unique_ptr<ZipArchive>, Error> OpenSource(PreadSource* reader,
                                                                  const std::string& path);
  zip* za_;
  std::deque<std::string> converted_;  // the names rewritten from what the archive holds
};

// Where an extraction writes: the cleaned destination with a trailing "/", and its real path
// against which every folder on the way is checked.
struct ZipDestination {
  std::string prefix;
  std::string real;
  bool is_cache = false;  // the archive cache: its own records must not be replaced
  // What the extraction may stage before its archive has passed its check (null: no bound).
  Arrival* budget = nullptr;
  // The joined path of `name`, or "" when it leaves the destination.
  std::string Join(std::string_view name) const;
};

// The folders one worker has already made or checked: their real paths by relative path, and
// an open descriptor of the last one used (archives list files folder by folder), so files
// are created relative to it instead of walking the whole path again.
struct FolderCache {
  FolderCache() = default;
  FolderCache(const FolderCache&) = delete;
  FolderCache& operator=(const FolderCache&) = delete;
  ~FolderCache();
  std::unordered_map<std::string, std::string> real;
  std::string open_rel;
  int open_fd = -1;
};

// Writes one non-folder entry (a file, or a symbolic link) below `dest`. `buf` is the
// worker's copy buffer. For a link, `created` receives the real path of the new link.
Error extractZipEntry(ZipArchive& za, const ZipEntry& entry, const ZipDestination& dest,
                      FolderCache& folders, std::span<char> buf, std::string* created = nullptr);

// The archive an extraction reads: its file, or the bytes of the `size`-byte archive that an
// arrival delivers (the extraction then stays within the arrival's staging bound).
struct ZipInput {
  std::string archive;  // the file, or the name shown for an arrival
  std::shared_ptr<Arrival> arrival;
  int64_t size = 0;
  // A handle already open on it and the entries it listed (both or neither): the extraction's
  // first worker reads through it, so that the central directory is not held twice.
  ZipArchive* listed = nullptr;
  const std::vector<ZipEntry>* entries = nullptr;
  std::pair<std::unique_ptr<ZipArchive>, Error> Open(
      const std::function<bool()>& wanted = {}) const;
};

// Extracts the zip archive into the existing folder `root` (a real path); names are checked
// and shown as below `dest`, where the tree will be moved (`cache` as in UnpackOptions). A
// cancel noticed at a checkpoint sets `cancelled` and gives no error unless a file task had
// already failed.
Error unzipArchive(const ZipInput& input, const std::string& dest, const std::string& cache,
                   const std::string& root, bool* cancelled, const v_api::DownloadOptions* work);

// The top-level folder of an archive with these entries (GetFolderFromZip).
std::pair<std::string, Error> topFolderOf(const std::vector<ZipEntry>& entries);
// The top folder an install takes: the one folder that every entry in a folder lies below
// (files at the top beside it do not count, as for GetFolderFromZip); "" when the entries lie
// in several folders (a jar's META-INF beside its packages) or in none, and the install folder
// is then the folder the archive is unpacked into.
std::pair<std::string, Error> installTopOf(const std::vector<ZipEntry>& entries);
// installTopOf the entries of the archive file.
std::pair<std::string, Error> InstallTopFromZip(const std::string& archive);

}  // namespace kelt::vask::v_go
