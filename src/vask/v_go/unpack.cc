#include "vask/v_go/unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <mutex>

#include "base/fd.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/url.h"
#include "vask/v_api/state.h"
#include "vask/v_go/remove_tree.h"
#include "vask/v_go/unpack_internal.h"
#include "vask/v_go/unpack_paths.h"
#include "vask/v_go/unpack_stream.h"
#include "vask/v_go/unpack_zip.h"
#include "vask/v_http/download.h"

namespace kelt::vask::v_go {

namespace {

// Every archive kind, by the ending of a URL path or file name; the first row that fits wins.
// The kind without an archive has no ending.
struct KindRow {
  const char* ending;
  ArchiveKind kind;
};
constexpr KindRow kKinds[] = {
    {".zip", {ArchiveKind::kZip, "zip", nullptr}}, {".tar.bz", {ArchiveKind::kTar, "tar.bz", "j"}},
    {".tbz", {ArchiveKind::kTar, "tbz", "j"}},     {".tar.xz", {ArchiveKind::kTar, "tar.xz", "J"}},
    {".txz", {ArchiveKind::kTar, "txz", "J"}},     {".tar.gz", {ArchiveKind::kTar, "tar.gz", "z"}},
    {".tgz", {ArchiveKind::kTar, "tgz", "z"}},     {".emz", {ArchiveKind::kEmz, "emz", nullptr}},
    {nullptr, {ArchiveKind::kNone, "*", nullptr}},
};

// The first tar kind with the compression `letter`; null for none.
const ArchiveKind* TarKindOf(const std::string& letter) {
  for (const KindRow& r : kKinds) {
    if (r.kind.tar_letter && letter == r.kind.tar_letter) return &r.kind;
  }
  return nullptr;
}

// The top-level entries of a staged tree and whether each is a folder; macOS metadata beside
// what it describes is left out unless `metadata`, which then gives only that.
std::vector<std::pair<std::string, bool>> StagedTop(const Staging& stage, bool metadata) {
  std::vector<std::pair<std::string, bool>> out;
  std::vector<std::string> names;
  Fd fd(::open(stage.Root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || !ReadFolderNames(fd.get(), names)) return out;
  const auto present = [&names](const std::string& n) {
    return std::find(names.begin(), names.end(), n) != names.end();
  };
  for (const std::string& n : names) {
    if (isMacMetadata(n, present) != metadata) continue;
    struct stat st;
    out.emplace_back(
        n, ::fstatat(fd.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode));
  }
  return out;
}

// The one top-level folder of a staged tree, macOS metadata beside it not counted; "" when
// its top holds anything else.
std::string StagedTopFolder(const Staging& stage) {
  const auto top = StagedTop(stage, false);
  return top.size() == 1 && top[0].second ? top[0].first : "";
}

// A tree unpacked straight into the archive cache places only the one folder its package
// owns there (`owned`, relative): the macOS metadata beside it goes, since nothing of the
// cache's top is the package's; a folder of another name is an archive whose top folder is
// not the one its dir names.
Error FitOwnedFolder(const Staging& stage, const std::string& who, const std::string& shown,
                     const std::string& owned) {
  const std::string first = owned.substr(0, owned.find('/'));
  for (const auto& [name, folder] : StagedTop(stage, true)) {
    if (name == first) continue;
    if (Leftover left = DeleteTree(path::Join(stage.Root(), name)))
      return Errorf("%s %s: %v", who, path::Join(shown, name), left.reason);
  }
  for (const auto& [name, folder] : StagedTop(stage, false)) {
    if (folder && name != first)
      return Errorf(
          "%s %s: illegal file path: the archive's top folder is %q, not %q as its dir names it",
          who, path::Join(shown, name), name, first);
  }
  return Error();
}

const char* Who(const ArchiveKind& kind) { return kind.tar_letter ? "doUnpackTar" : "unzip"; }

// Extracts into a fresh staging folder, or takes the one a complete stream filled, into
// `stage`. `cancelled` is set (with no error) when a cancel stopped it.
Error ExtractStaged(const std::string& archive, const std::string& dest, const ArchiveKind& kind,
                    const UnpackOptions& options, Staging* stage, bool* cancelled) {
  *cancelled = false;
  const char* tar_letter = kind.tar_letter;
  ArchiveStream* streamed = options.stream;
  // A stream that did not read this very file as it arrived (a transfer started afresh, a
  // central directory that is not the file's) is no answer: the file is unpacked as it is.
  if (streamed && !(streamed->Unpacks(kind) && streamed->Settle(archive))) {
    streamed->Stop();
    streamed = nullptr;
  }
  if (streamed) {
    Error err = streamed->Wait(cancelled);
    *stage = std::move(streamed->Stage());
    return err;
  }
  auto [fresh, serr] = Staging::Create(dest, options.cache);
  if (serr) {
    if (tar_letter) return Errorf("tar extraction failed: %w", serr);
    return Errorf("unzip: error creating destination directory %s: %w", dest, serr);
  }
  *stage = std::move(fresh);
  return tar_letter ? extractTar(archive, stage->Root(), tar_letter, cancelled, options.work)
                    : unzipArchive(ZipInput{archive, nullptr, 0}, dest, options.cache,
                                   stage->Root(), cancelled, options.work);
}

// Checks the staged tree for `place` and moves it in. `cancelled` is set (with no error) when
// a cancel came first; the destination is then untouched. With `need_entries` an archive that
// gives nothing is refused.
Error PlaceStaged(Staging& stage, const std::string& archive, const ArchiveKind& kind,
                  const UnpackPlace& place, const UnpackOptions& options, bool need_entries,
                  bool* cancelled) {
  const std::string who = Who(kind);
  const std::string shown = path::Clean(place.dest);
  const bool is_cache = isArchiveCache(realPathOr(shown), options.cache);
  if (is_cache && !place.owned.empty()) {
    if (Error e = FitOwnedFolder(stage, who, shown, place.owned)) return e;
  }
  uint64_t entries = 0;
  if (Error e = stage.Check(who, shown, is_cache, is_cache ? place.owned : "", &entries)) return e;
  if (need_entries && entries == 0)
    return Errorf("%s %s: the archive holds no files", who, archive);
  if (v_api::Cancelled(options.work)) {
    *cancelled = true;
    return Error();
  }
  for (const std::string& rel : place.keep) {
    if (Leftover left = DeleteTree(path::Join(stage.Root(), rel)))
      return Errorf("%s %s: %v", who, path::Join(shown, rel), left.reason);
  }
  StageMode mode = place.mode;
  // Other packages' folders in what is replaced whole move into the new copy, under the
  // caller's intent; without a caller to take the replacement the copies are merged.
  if (mode == StageMode::kReplace && !place.keep.empty() && !options.swap) mode = StageMode::kMerge;
  if (Error e = stage.Commit(place.dest, mode, place.last, options.swap)) return e;
  if (options.swap && *options.swap)
    (*options.swap)->carry = CarriedFolders(place.keep, place.last);
  return Error();
}

UnpackPlace PlaceOf(const std::string& dest, const UnpackOptions& options) {
  return UnpackPlace{dest, options.mode, options.last, options.owned, options.keep};
}

// Extracts, checks and moves into `dest`, as the options place it.
Error UnpackStaged(const std::string& archive, const std::string& dest, const ArchiveKind& kind,
                   const UnpackOptions& options, bool need_entries, bool* cancelled) {
  Staging stage;
  if (Error e = ExtractStaged(archive, dest, kind, options, &stage, cancelled)) return e;
  if (*cancelled) return Error();
  return PlaceStaged(stage, archive, kind, PlaceOf(dest, options), options, need_entries,
                     cancelled);
}

}  // namespace

std::vector<std::string> CarriedFolders(const std::vector<std::string>& keep,
                                        const std::string& last) {
  std::vector<std::string> rels;
  const std::string under = last.empty() ? "" : last + "/";
  for (const std::string& k : keep) {
    const std::string rel = path::Clean(k);
    if (rel.size() > under.size() && rel.compare(0, under.size(), under) == 0)
      rels.push_back(rel.substr(under.size()));
  }
  // A folder inside another moves with it.
  std::sort(rels.begin(), rels.end());
  std::vector<std::string> out;
  for (const std::string& r : rels)
    if (out.empty() || !path::IsWithin(out.back(), r)) out.push_back(r);
  return out;
}

ArchiveStream::ArchiveStream(std::shared_ptr<Arrival> arrival, Staging stage)
    : arrival_(std::move(arrival)), stage_(std::move(stage)) {}

ArchiveStream::~ArchiveStream() = default;

v_api::DownloadTap ArchiveStream::Tap(const std::string& file) {
  return [arrival = arrival_, partial = v_http::PartialPath(file)](
             int64_t at, std::string_view bytes) { arrival->Arrived(partial, at, bytes.size()); };
}

bool ArchiveStream::Settle(const std::string& archive) { return arrival_->Settle(archive); }

std::unique_ptr<TarStream> TarStream::Start(const ArchiveKind& kind, const std::string& dest,
                                            const std::string& cache,
                                            const v_api::DownloadOptions* work) {
  if (!kind.tar_letter) return nullptr;
  auto [stage, serr] = Staging::Create(dest, cache);
  if (serr) return nullptr;
  auto arrival = std::make_shared<Arrival>();
  arrival->Follow();
  auto run = std::make_unique<TarRun>();
  if (run->Start("", stage.Root(), kind.tar_letter, work, arrival)) return nullptr;
  return std::unique_ptr<TarStream>(
      new TarStream(kind.tar_letter, std::move(arrival), std::move(stage), std::move(run)));
}

TarStream::TarStream(const char* letter, std::shared_ptr<Arrival> arrival, Staging stage,
                     std::unique_ptr<TarRun> run)
    : ArchiveStream(std::move(arrival), std::move(stage)), letter_(letter), run_(std::move(run)) {}

// The programs go before their staging folder does.
TarStream::~TarStream() { run_.reset(); }

bool TarStream::Unpacks(const ArchiveKind& kind) const {
  return kind.tar_letter && std::string_view(kind.tar_letter) == letter_;
}

void TarStream::Stop() { run_->Stop(); }

Error TarStream::Wait(bool* cancelled) { return run_->Wait(cancelled); }

const ArchiveKind* ArchiveKindOf(std::string_view ext) {
  for (const KindRow& r : kKinds) {
    if (ext == r.kind.ext) return &r.kind;
  }
  return nullptr;
}

const ArchiveKind* ArchiveKindOfFile(std::string_view file) {
  for (const KindRow& r : kKinds) {
    if (r.ending && file.ends_with(r.ending)) return &r.kind;
  }
  return nullptr;
}

namespace {
constexpr const char* kTakenEndings = ".zip, .tar.gz/.tgz, .tar.xz/.txz, .tar.bz/.tbz";
}  // namespace

Error UnsupportedArchive(const std::string& name) {
  return Errorf("unsupported archive %s: kelt takes %s", name, kTakenEndings);
}

std::string UnsupportedEnding(const std::string& url) {
  std::string p = url;
  if (auto [u, err] = url::Parse(url); !err) p = u.PathUnescaped();
  std::string_view base = p;
  if (size_t slash = base.rfind('/'); slash != std::string_view::npos)
    base.remove_prefix(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos || dot == 0)
    return Sprintf("unsupported archive: its name has no ending; kelt takes %s", kTakenEndings);
  // A compressed tar is named by both its endings.
  if (base.substr(0, dot).ends_with(".tar") && dot > 4) dot -= 4;
  return Sprintf("unsupported archive ending %q: kelt takes %s", std::string(base.substr(dot)),
                 kTakenEndings);
}

std::string getExtension(const std::string& text) {
  if (text == "*") return "*";
  std::string p = text;
  if (auto [u, err] = url::Parse(text); !err) p = u.PathUnescaped();
  const ArchiveKind* k = ArchiveKindOfFile(p);
  return k ? k->ext : "";
}

Error Unzip(const std::string& archive, const std::string& dest,
            const v_api::DownloadOptions* work) {
  bool cancelled = false;
  UnpackOptions options;
  options.work = work;
  if (Error e = UnpackStaged(archive, dest, *ArchiveKindOf("zip"), options, false, &cancelled))
    return e;
  return cancelled ? ErrCancelled() : Error();
}

Error doUnpackTar(const std::string& archive, const std::string& dest, const std::string& letter,
                  const v_api::DownloadOptions* work) {
  v_api::Print(work, Sprintf("doUnpackTar tar %s to destDir %s compressionChar: %s\n", archive,
                             dest, letter));
  const ArchiveKind* kind = TarKindOf(letter);
  if (!kind) return Errorf("doUnpackTar %s: unknown compression %q", archive, letter);
  bool cancelled = false;
  UnpackOptions options;
  options.work = work;
  if (Error e = UnpackStaged(archive, dest, *kind, options, false, &cancelled)) return e;
  return cancelled ? ErrCancelled() : Error();
}

namespace {

// UnpackToStage of `kind`; null: the archive is of no kind.
std::pair<Unpacked, Error> ExtractAs(const std::string& archive, const ArchiveKind* kind,
                                     const std::string& dest, bool sharingFolder,
                                     const UnpackOptions& options) {
  Unpacked out;
  if (archive.empty()) {
    out.empty = true;
    return {std::move(out), Error()};
  }
  v_api::Print(options.work, Sprintf("Unpacking %s to %s\n", archive, dest));
  if (!kind || !kind->Unpacked()) return {std::move(out), UnsupportedArchive(archive)};
  out.kind = *kind;

  // The listing reads the archive through its own handle while it is extracted.
  std::future<std::pair<std::vector<std::string>, Error>> listing;
  if (sharingFolder) {
    try {
      listing = std::async(std::launch::async, [&] { return ListZipFiles(archive, dest); });
    } catch (const std::system_error&) {
      listing = std::async(std::launch::deferred, [&] { return ListZipFiles(archive, dest); });
    }
  }

  if (kind->tar_letter)
    v_api::Print(options.work, Sprintf("doUnpackTar tar %s to destDir %s compressionChar: %s\n",
                                       archive, dest, kind->tar_letter));
  Error extract_err = ExtractStaged(archive, dest, *kind, options, &out.stage, &out.cancelled);
  if (extract_err || out.cancelled) {
    if (listing.valid()) listing.wait();
    out.stage = Staging();
    if (extract_err) return {std::move(out), FailedExtraction(archive, extract_err)};
    return {std::move(out), Error()};
  }
  out.top = StagedTopFolder(out.stage);
  if (sharingFolder) {
    auto [files, lerr] = listing.get();
    out.files = std::move(files);
    out.listed = lerr;
  }
  return {std::move(out), Error()};
}

}  // namespace

std::pair<Unpacked, Error> UnpackToStage(const std::string& archive, const ArchiveKind& kind,
                                         const std::string& dest, bool sharingFolder,
                                         const UnpackOptions& options) {
  return ExtractAs(archive, &kind, dest, sharingFolder, options);
}

Error PlaceUnpacked(Unpacked& unpacked, const std::string& archive, const UnpackPlace& place,
                    const UnpackOptions& options) {
  if (unpacked.empty || unpacked.cancelled) return Error();
  Error err = PlaceStaged(unpacked.stage, archive, unpacked.kind, place, options, true,
                          &unpacked.cancelled);
  unpacked.stage = Staging();
  if (err) return FailedExtraction(archive, err);
  // A cancelled unpack moved nothing into place.
  if (!unpacked.cancelled && options.placed && !(options.swap && *options.swap))
    *options.placed = true;
  return Error();
}

namespace {

// doUnpack of `kind`; null: the archive is of no kind.
std::pair<std::vector<std::string>, Error> UnpackAs(const std::string& archive,
                                                    const ArchiveKind* kind,
                                                    const std::string& dest, bool sharingFolder,
                                                    const UnpackOptions& options) {
  auto [unpacked, err] = ExtractAs(archive, kind, dest, sharingFolder, options);
  if (err) return {{}, err};
  if (Error e = PlaceUnpacked(unpacked, archive, PlaceOf(dest, options), options)) return {{}, e};
  if (unpacked.cancelled) return {{}, Error()};
  return {std::move(unpacked.files), unpacked.listed};
}

}  // namespace

Error FailedExtraction(const std::string& archive, const Error& err) {
  if (::unlink(archive.c_str()) != 0)
    return Errorf("extraction failed: %w; also failed to remove archive: %v", err,
                  PathError("remove", archive, errno));
  return Errorf("extraction failed: %w", err);
}

std::pair<std::vector<std::string>, Error> doUnpack(const std::string& archive,
                                                    const ArchiveKind& kind,
                                                    const std::string& dest, bool sharingFolder,
                                                    const UnpackOptions& options) {
  return UnpackAs(archive, &kind, dest, sharingFolder, options);
}

std::pair<std::vector<std::string>, Error> doUnpack(const std::string& archive,
                                                    const std::string& dest, bool sharingFolder,
                                                    const UnpackOptions& options) {
  return UnpackAs(archive, ArchiveKindOfFile(archive), dest, sharingFolder, options);
}

}  // namespace kelt::vask::v_go
