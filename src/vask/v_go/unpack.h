// Archive unpacking: zip archives in-process (folders first, then files in parallel), tar
// archives compressed with gzip, bzip2 or xz through the system's tar program. The archive
// kinds of the whole library (ArchiveKind) are declared here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "vask/v_api/download_options.h"
#include "vask/v_go/staging.h"
#include "vask/v_go/unpack_zip.h"

namespace kelt::vask::v_go {

// The kind of an archive, by the name getExtension gives it. Every kind is one row of the
// table in unpack.cc; the lookups below hand out its rows, so a kind outlives every use.
struct ArchiveKind {
  enum Type { kNone, kZip, kTar, kEmz };
  Type type;
  const char* ext;         // "zip", "tar.gz", ..., "emz"; "*" for a package without an archive
  const char* tar_letter;  // a tar's compression for the decompressor (z, j or J); else null

  // Unpacked into its destination (an emz is placed as it is).
  bool Unpacked() const { return type == kZip || type == kTar; }
};

// The kind getExtension names `ext`; null for "" (unsupported) or any text it never gives.
const ArchiveKind* ArchiveKindOf(std::string_view ext);
// The kind a file's name ends in; null when it ends in none.
const ArchiveKind* ArchiveKindOfFile(std::string_view file);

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

class Arrival;

// An archive unpacked into a staging folder of its destination while it downloads. What it
// stages before the archive has passed its check stays within a bound of the bytes received
// (see unpack_stream.h); nothing of it reaches the destination before doUnpack takes it over,
// after the download has completed and passed its check, and goes on from the checked file.
// Dropped before that, it leaves nothing behind.
class ArchiveStream {
 public:
  virtual ~ArchiveStream();
  ArchiveStream(const ArchiveStream&) = delete;
  ArchiveStream& operator=(const ArchiveStream&) = delete;

  // The download's tap (DownloadOptions::tap) for the archive `file` it is to deliver.
  v_api::DownloadTap Tap(const std::string& file);
  // Whether it unpacks archives of `kind`.
  virtual bool Unpacks(const ArchiveKind& kind) const = 0;
  // The whole archive, when the stream already holds all of it (null: it does not).
  virtual const std::string* Whole() const { return nullptr; }
  // `archive` has passed its check: true when it is the file the stream read as it arrived,
  // and the stream then goes on from it. False: the stream is stopped for good.
  bool Settle(const std::string& archive);
  // Stops the extraction for good.
  virtual void Stop() = 0;
  // Waits for the extraction of a settled stream (a cancel sets `cancelled`, no error).
  virtual Error Wait(bool* cancelled) = 0;
  Staging& Stage() { return stage_; }

 protected:
  ArchiveStream(std::shared_ptr<Arrival> arrival, Staging stage);

  std::shared_ptr<Arrival> arrival_;
  Staging stage_;
};

class TarRun;

// A tar archive piped through its decompressor and tar as it arrives.
class TarStream : public ArchiveStream {
 public:
  // Null when `kind` is no tar kind or the programs cannot start; the unpack from the file
  // then goes the usual way and reports any failure. `cache` as in UnpackOptions.
  static std::unique_ptr<TarStream> Start(const ArchiveKind& kind, const std::string& dest,
                                          const std::string& cache,
                                          const v_api::DownloadOptions* work);
  ~TarStream() override;

  bool Unpacks(const ArchiveKind& kind) const override;
  void Stop() override;
  Error Wait(bool* cancelled) override;

 private:
  TarStream(const char* letter, std::shared_ptr<Arrival> arrival, Staging stage,
            std::unique_ptr<TarRun> run);

  const char* letter_;
  std::unique_ptr<TarRun> run_;
};

// A zip archive whose central directory is read with range requests before the download;
// each entry is extracted once its bytes have arrived.
class ZipStream : public ArchiveStream {
 public:
  // Null when the site does not answer range requests or the end of the file does not read
  // as a zip archive; the archive is then unpacked from its file once downloaded.
  static std::unique_ptr<ZipStream> Open(const std::string& url,
                                         const v_api::DownloadOptions* work);
  ~ZipStream() override;

  // The archive's top folder for an install (installTopOf), from the central directory.
  const std::pair<std::string, Error>& TopFolder() const { return top_; }
  // Starts extracting into a staging folder of `dest` (`cache` as in UnpackOptions); false
  // when it cannot.
  bool Start(const std::string& dest, const std::string& cache);

  bool Unpacks(const ArchiveKind& kind) const override;
  const std::string* Whole() const override;
  void Stop() override;
  Error Wait(bool* cancelled) override;

 private:
  ZipStream(std::shared_ptr<Arrival> arrival, const v_api::DownloadOptions* work);

  const v_api::DownloadOptions* work_;
  std::string shown_;  // the archive as messages name it
  std::pair<std::string, Error> top_;
  // The handle that read the central directory and its entries, until the extraction ends.
  std::unique_ptr<ZipArchive> za_;
  std::vector<ZipEntry> entries_;
  std::string dest_, cache_;
  std::thread driver_;
  Error result_;
  bool cancelled_ = false;
  bool whole_ = false;  // the tail read ahead is the whole archive
};

// Where an unpacked tree goes and how it meets what is there.
struct UnpackPlace {
  std::string dest;
  StageMode mode = StageMode::kMerge;
  std::string last, owned;        // as in UnpackOptions
  std::vector<std::string> keep;  // as in UnpackOptions
};

// How an unpack meets what is already at its destination.
struct UnpackOptions {
  StageMode mode = StageMode::kMerge;
  std::string last;  // the top-level entry moved into place after all others
  // Unpacked into the archive cache: the path (relative to it) of the one entry the package
  // owns there, outside which the archive may place nothing (empty: anything but the cache's
  // own names).
  std::string owned;
  const v_api::DownloadOptions* work = nullptr;
  // The archive cache folder of the operation, which holds other packages and the library's
  // own records: an archive unpacked straight into it may not write a top-level entry with one
  // of the cache's own names, nor go through a link there. Empty: none.
  std::string cache;
  // Set once the unpacked tree is in place: a cancel seen after that no longer undid it. A
  // replacement left in `swap` is not in place yet.
  bool* placed = nullptr;
  // The archive as it was unpacked while it downloaded; taken when it settles on the
  // archive, else the archive is unpacked from its file.
  ArchiveStream* stream = nullptr;
  // What kReplace would replace whole is left here, staged and checked, for the caller to
  // swap in under its intent (see Staging::Commit); null: the unpack replaces it itself.
  std::optional<StagedSwap>* swap = nullptr;
  // Paths below `dest` (relative) that other packages own: what the archive holds there is
  // dropped, so that they stay whole. Where kReplace leaves a copy that replaces another whole
  // to the caller, they move into the new copy first (StagedSwap::carry); without a caller to
  // take it the copy is merged instead.
  std::vector<std::string> keep;
};

// The `keep` paths inside the top-level entry `last` (all of them when it is empty), relative
// to it, without those inside another of them: what a replacement of that entry carries.
std::vector<std::string> CarriedFolders(const std::vector<std::string>& keep,
                                        const std::string& last);

// An unpack, or the replacement it staged, that failed: the archive goes (it may be what
// failed) and the error says "extraction failed: ...".
Error FailedExtraction(const std::string& archive, const Error& err);

// An archive unpacked into a staging folder of its destination and not yet placed: its
// caller, which may place it by its top folder (a tar names it only once unpacked), then
// places it (PlaceUnpacked). Dropped, it leaves nothing behind.
struct Unpacked {
  Staging stage;
  ArchiveKind kind{ArchiveKind::kNone, "*", nullptr};
  std::string top;                 // its one top-level folder; "" when its top holds more
  std::vector<std::string> files;  // the zip listing, with `sharingFolder`
  Error listed;                    // why that listing failed (the unpack stands)
  bool cancelled = false;          // a cancel stopped it: nothing is placed
  bool empty = false;              // no archive was named: nothing is placed
};

// The first half of doUnpack: `archive` extracted into a staging folder of `dest`, the
// listing taken. A failed extraction deletes the archive.
std::pair<Unpacked, Error> UnpackToStage(const std::string& archive, const ArchiveKind& kind,
                                         const std::string& dest, bool sharingFolder,
                                         const UnpackOptions& options);
// The second half: the staged tree checked for `place` and moved there, `options` giving the
// rest (work, placed, swap). A refusal deletes the archive; a cancel places nothing and sets
// `unpacked.cancelled`.
Error PlaceUnpacked(Unpacked& unpacked, const std::string& archive, const UnpackPlace& place,
                    const UnpackOptions& options);

// Unpacks `archive`, of `kind`, into `dest`; with `sharingFolder` returns the zip listing of
// the files. A kind that is not unpacked, and an archive that gives nothing, are refused. A
// failed extraction deletes the archive; a cancel that stops it leaves `dest` as it was and
// gives no error.
std::pair<std::vector<std::string>, Error> doUnpack(const std::string& archive,
                                                    const ArchiveKind& kind,
                                                    const std::string& dest, bool sharingFolder,
                                                    const UnpackOptions& options = {});
// As above, of the kind the archive's name ends in (ArchiveKindOfFile).
std::pair<std::vector<std::string>, Error> doUnpack(const std::string& archive,
                                                    const std::string& dest, bool sharingFolder,
                                                    const UnpackOptions& options = {});

// Unpacks the tar `archive` (compression letter z, j or J) into `dest` through the system's
// tar program. A cancel gives ErrCancelled.
Error doUnpackTar(const std::string& archive, const std::string& dest, const std::string& letter,
                  const v_api::DownloadOptions* work = nullptr);

// The refusal of an archive (a file or URL as shown) of no kind that is unpacked: it names
// what it saw and the endings taken.
Error UnsupportedArchive(const std::string& name);
// The same for the file a package URL names, before anything is downloaded: "unsupported
// archive ending \".tar.bz2\": kelt takes .zip, ...".
std::string UnsupportedEnding(const std::string& url);

// The archive kind a package URL names ("zip", "tar.gz", ..., "*"), "" when unsupported: the
// one reading of a kind from a URL (ArchiveKindOf gives the kind of its text).
std::string getExtension(const std::string& url);

}  // namespace kelt::vask::v_go
