// Archive unpacking: zip archives in-process (folders first, then files in parallel), tar
// archives compressed with gzip, bzip2 or xz through the system's tar program.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "vask/v_api/download_options.h"
#include "vask/v_go/staging.h"

namespace kelt::vask::v_go {

// The archive cache folder, which holds other packages and the library's own records: an
// archive unpacked straight into it may not write a top-level entry with one of the cache's
// own names. The installer sets it; empty: none.
void SetUnpackCacheFolder(std::string folder);
std::string UnpackCacheFolder();

// Every extraction goes into a fresh staging folder beside `dest`, is checked there and is
// then moved into place (see staging.h); a refused or failed one writes nothing to `dest`.

// `work` below carries the operation's cancel flag and line consumer (null: never cancelled,
// lines to the default sink).

// Extracts the zip `archive` into `dest`, every entry held inside it. A cancel noticed
// before the extraction is complete gives ErrCancelled (unless a file had already failed).
Error Unzip(const std::string& archive, const std::string& dest,
            const v_api::DownloadOptions* work = nullptr);

// The archive's top-level folder: the first element of the first folder entry, or of the
// first non-folder entry below the top; "" when there is none.
std::pair<std::string, Error> GetFolderFromZip(const std::string& archive);

// The destination paths of all non-folder entries (links included), in archive order.
std::pair<std::vector<std::string>, Error> ListZipFiles(const std::string& archive,
                                                        const std::string& dest);

class TarRun;

// A tar archive unpacked into a staging folder of its destination while it downloads: the
// download's tap (DownloadOptions::tap) hands it the bytes as they reach the archive file.
// Nothing of it reaches the destination before doUnpack takes it over, after the download
// has completed and passed its check; dropped before that, it leaves nothing behind.
class TarStream {
 public:
  // Null when `kind` (as getExtension names it) is no tar kind or the programs cannot start;
  // the unpack from the file then goes the usual way and reports any failure.
  static std::unique_ptr<TarStream> Start(const std::string& kind, const std::string& dest,
                                          const v_api::DownloadOptions* work);
  ~TarStream();
  TarStream(const TarStream&) = delete;
  TarStream& operator=(const TarStream&) = delete;

  // Takes the bytes at `offset` of the archive file. Anything but the next bytes in order
  // (a transfer started afresh, say) leaves the stream incomplete.
  void Feed(int64_t offset, std::string_view bytes);
  // Whether every byte of the `size`-byte archive went in, in order.
  bool Complete(int64_t size) const;
  // Stops the extraction for good; the stream is incomplete from now on.
  void Stop();

  Staging& Stage() { return stage_; }
  // The compression letter it decompresses with.
  std::string_view Letter() const { return letter_; }
  // Ends the input and waits for the extraction (a cancel sets `cancelled`, no error).
  Error Wait(bool* cancelled);

 private:
  TarStream(const char* letter, Staging stage, std::unique_ptr<TarRun> run);

  const char* letter_;
  Staging stage_;
  std::unique_ptr<TarRun> run_;
  int64_t fed_ = 0;
  bool broken_ = false;
};

// How an unpack meets what is already at its destination.
struct UnpackOptions {
  StageMode mode = StageMode::kMerge;
  std::string last;  // the top-level entry moved into place after all others
  const v_api::DownloadOptions* work = nullptr;
  // Set once the unpacked tree is in place: a cancel seen after that no longer undid it.
  bool* placed = nullptr;
  // The archive as it was unpacked while it downloaded; taken when complete, else the
  // archive is unpacked from its file.
  TarStream* stream = nullptr;
};

// Unpacks `archive` into `dest` by the kind its name ends in; with `sharingFolder` returns
// the zip listing of the files. A failed extraction deletes the archive; a cancel that stops
// it leaves `dest` as it was and gives no error.
std::pair<std::vector<std::string>, Error> doUnpack(const std::string& archive,
                                                    const std::string& dest, bool sharingFolder,
                                                    const UnpackOptions& options = {});

// Unpacks the tar `archive` (compression letter z, j or J) into `dest` through the system's
// tar program. A cancel gives ErrCancelled.
Error doUnpackTar(const std::string& archive, const std::string& dest, const std::string& letter,
                  const v_api::DownloadOptions* work = nullptr);

// The archive kind a package URL names ("zip", "tar.gz", ..., "*"), "" when unsupported.
std::string getExtension(const std::string& url);

}  // namespace kelt::vask::v_go
