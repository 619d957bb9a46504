#include "vask/v_go/install.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "base/format.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"
#include "vask/v_api/folders.h"
#include "vask/v_api/state.h"
#include "vask/v_go/cache.h"
#include "vask/v_go/claims.h"
#include "vask/v_go/local_io.h"
#include "vask/v_go/remove_tree.h"
#include "vask/v_go/staging.h"
#include "vask/v_go/swap_intent.h"
#include "vask/v_go/uninstall.h"
#include "vask/v_go/unpack.h"
#include "vask/v_go/unpack_zip.h"
#include "vask/v_http/download.h"
#include "vask/v_http/hash.h"
#include "vask/v_pkg/remote.h"
#include "vask/v_pkg/search.h"

namespace kelt::vask::v_go {

using v_api::VaskPackage;

ReadRemoteInfoFunc readRemoteInfoFn = v_pkg::ReadRemoteInfo;
DownloadFileFunc downloadFileFromUrlFn = v_http::GrabDownloadFileFromUrl;

namespace {

// A single path element that cannot climb or name a folder's own entries.
bool IsPlainName(const std::string& s) {
  return !s.empty() && s != "." && s != ".." &&
         s.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// A relative path that stays inside whatever folder it is joined to.
bool StaysInside(const std::string& rel) {
  if (path::IsAbs(rel) || rel.find('\0') != std::string::npos) return false;
  std::string c = path::Clean(rel);
  return c != ".." && c.rfind("../", 0) != 0;
}

// The first element of a relative path.
std::string FirstElement(const std::string& rel) {
  std::string c = path::Clean(rel);
  return c.substr(0, c.find('/'));
}

// The top-level entry of `dest` that holds `install`; "" when `install` is `dest` itself.
std::string TopEntry(const std::string& dest, const std::string& install) {
  const std::string rel = Below(dest, install);
  return rel.empty() ? "" : FirstElement(rel);
}

// Ids, Dir and Content name folders below the cache: refuse anything that would leave it or
// take one of the cache's own names.
Error CheckPackagePaths(const VaskPackage& pkg) {
  if (!IsPlainName(pkg.Id) || isReservedCacheName(pkg.Id))
    return Errorf("archive Package %q, version %s: illegal file path", pkg.Id, pkg.Version);
  // A named Dir must give a folder of its own strictly below the cache.
  if (!pkg.Dir.empty() && pkg.Dir != "." &&
      (!StaysInside(pkg.Dir) || path::Clean(pkg.Dir) == "." ||
       isReservedCacheName(FirstElement(pkg.Dir))))
    return Errorf("archive Package %s, version %s, dir %q: illegal file path", pkg.Id, pkg.Version,
                  pkg.Dir);
  if (!pkg.Content.empty() && !StaysInside(pkg.Content))
    return Errorf("archive Package %s, version %s, content %q: illegal file path", pkg.Id,
                  pkg.Version, pkg.Content);
  return Error();
}

VaskLocalPackage RecordOf(const VaskPackage& pkg) {
  VaskLocalPackage rec = localRecordOf(pkg);
  rec.IndependentPackage = pkg.IndependentPackage;
  rec.CompatibleVersion = pkg.CompatibleVersion;
  return rec;
}

// The top folder of a package as known before it is unpacked: the zip's own for an empty
// Dir ("" when it has no single one: the install folder is then the one it unpacks into),
// else the id (a tar's own is taken once it is unpacked). A zip stream that read this very
// archive as it arrived knows it already (and the archive need not be opened a second time
// beside the extraction).
std::pair<std::string, Error> TopFolder(const VaskPackage& pkg, const ArchiveKind& kind,
                                        const std::string& archive, ZipStream* stream) {
  if (kind.type != ArchiveKind::kZip || !pkg.Dir.empty()) return {pkg.Id, Error()};
  auto [top, err] = stream && stream->Unpacks(kind) && stream->Settle(archive)
                        ? stream->TopFolder()
                        : InstallTopFromZip(archive);
  if (err) {
    // Unusable: the unpacker would drop it too, and a kept copy would only be tried again.
    std::remove(archive.c_str());
    return {"", Errorf("%s error reading .zip %s: %s", pkg.Id, archive, err.Message())};
  }
  return {top, Error()};
}

// An "emz" archive is installed as itself, moved into its destination.
std::pair<std::string, Error> MoveIntoFolder(const std::string& archive, const std::string& dest) {
  if (Error e = fs::MkdirAll(dest, 0755)) return {"", e};
  std::string moved = path::Join(dest, path::Base(archive));
  if (moved != archive && std::rename(archive.c_str(), moved.c_str()) != 0) {
    return {"", Error::New("rename " + archive + " " + moved + ": " + ErrnoText(errno))};
  }
  return {moved, Error()};
}

// After a cancel, what a package unpacked straight into the cache goes again, unless it
// holds another package.
void DropCancelledContent(const std::string& dest, const std::string& install,
                          const std::string& cache, const VaskLocalInfo& info,
                          const std::string& id, const std::string& version) {
  if (path::Clean(dest) != path::Clean(cache) || !path::IsWithin(cache, install) ||
      path::Clean(install) == path::Clean(cache) || holdsOtherInstall(install, info, id, version))
    return;
  (void)removeAllGuarded(install, cache);
}

Error WriteApackLink(const std::string& folder) {
  const std::string file = path::Join(folder, v_api::kApackLinkFile);
  if (PathExists(file)) return Error();
  Error err = fs::WriteNewFile(file, v_api::kApackLinkJson, 0777);
  if (!err || err.Is(ErrExist())) return Error();
  return Errorf("%s filewrite error :%s", std::string(v_api::kApackLinkJson), err.Message());
}

// After a new single-version copy is in place: the old copy's archive, unless the new one
// took its name, and the old saved content that the new copy did not bring again.
Error DropReplaced(const VaskLocalPackage& old, const std::string& file,
                   const std::vector<std::string>& files, const std::string& cache) {
  const std::string& archive = old.DownloadFile;
  if (!archive.empty() && archive != file && path::IsWithin(cache, archive) &&
      PathExists(archive) && std::remove(archive.c_str()) != 0)
    return Errorf("archive installer: error removing previously downloaded archive %s: %w", archive,
                  PathError("remove", archive, errno));
  for (const auto& entry : old.ContentArray) {
    if (!path::IsWithin(cache, entry) || path::Clean(entry) == path::Clean(cache)) continue;
    if (std::find(files.begin(), files.end(), entry) != files.end()) continue;
    if (PathExists(entry) && std::remove(entry.c_str()) != 0)
      return Errorf("archive installer: error removing previously downloaded content %s: %w", entry,
                    PathError("remove", entry, errno));
  }
  return Error();
}

// After a new single-version copy is recorded elsewhere (the archive spells the id
// otherwise): the old copy's folder, unless it holds the new one or another package. It is no
// longer recorded, and goes by the removal's road (aside first, never through a mount).
Error DropOldFolder(const VaskLocalPackage& old, const std::string& owned,
                    const VaskLocalInfo& info, const std::string& cache) {
  if (old.InstallPath.empty()) return Error();
  const std::string folder = OwnedFolder(old, cache);
  if (!path::IsWithin(cache, folder) || folder == path::Clean(cache) ||
      path::IsWithin(folder, owned) || path::IsWithin(owned, folder) ||
      holdsOtherInstall(folder, info, old.Id, "") || !PathExists(folder))
    return Error();
  return RemoveUnrecordedCopy(cache, folder, "");
}

// Records the install in local.json under its lock, from the file as it is by then (another
// process may have installed meanwhile); the caller's list becomes the list written.
Error Record(const std::string& cache, VaskLocalInfo& localInfo,
             const std::function<void(VaskLocalInfo&)>& place) {
  auto [written, err] = UpdateLocalInfo(cache, place);
  if (err) return err;
  written.Distro = written.Distro ? written.Distro : localInfo.Distro;
  localInfo = std::move(written);
  return Error();
}

// Record for a copy that may have replaced another, through its intent's record step.
Error RecordReplacing(VaskLocalInfo& localInfo, SwapIntent& intent,
                      const std::function<void(VaskLocalInfo&)>& place) {
  auto [written, err] = intent.Record(place);
  if (err) return err;
  written.Distro = written.Distro ? written.Distro : localInfo.Distro;
  localInfo = std::move(written);
  return Error();
}

// Whether `p` is a copy of `rec`'s id recorded at the same content folder.
bool SamePlace(const VaskLocalPackage& p, const VaskLocalPackage& rec) {
  return p.Id == rec.Id && path::Clean(p.InstallPath) == path::Clean(rec.InstallPath) &&
         path::Clean(p.Content) == path::Clean(rec.Content);
}

// Whether the content at `rec`'s folder is recorded as this id and version's own.
bool RecordedHere(const VaskLocalInfo& info, const VaskLocalPackage& rec) {
  return std::any_of(info.Packages.begin(), info.Packages.end(), [&](const VaskLocalPackage& p) {
    return p.Version == rec.Version && SamePlace(p, rec);
  });
}

// Removes the archives of records that went when another version took their folder, unless
// a record still uses them: nothing would remove them later.
void DropUnusedArchives(const std::vector<VaskLocalPackage>& dropped, const VaskLocalInfo& info,
                        const std::string& cache) {
  for (const auto& d : dropped) {
    const std::string archive = path::Clean(d.DownloadFile);
    if (d.DownloadFile.empty() || !path::IsWithin(cache, archive) || archive == path::Clean(cache))
      continue;
    const bool used =
        std::any_of(info.Packages.begin(), info.Packages.end(), [&](const VaskLocalPackage& p) {
          return !p.DownloadFile.empty() && path::Clean(p.DownloadFile) == archive;
        });
    if (!used) std::remove(archive.c_str());
  }
}

// A single-version record into the list: the first record of the id in this layout takes it,
// keeping what the library keeps of it; else it is added.
void MergeSingleVersion(VaskLocalInfo& info, const VaskLocalPackage& rec) {
  for (auto& p : info.Packages) {
    if (p.Id == rec.Id && p.ForceClean == rec.ForceClean) {
      const std::string keepPath = p.Path, keepNotes = p.ReleaseNotesUrl;
      p = rec;
      p.Path = keepPath;
      p.ReleaseNotesUrl = keepNotes;
      return;
    }
  }
  info.Packages.push_back(rec);
}

// A side-by-side record into the list: the record of the id and version takes its place and
// archive (and, with `fresh` content, its description); else it is added. With `ownsFolder`
// the records of other versions at its folder go; they are given back.
std::vector<VaskLocalPackage> MergeMultiVersion(VaskLocalInfo& info, const VaskLocalPackage& rec,
                                                bool fresh, bool ownsFolder) {
  std::vector<VaskLocalPackage> dropped;
  if (ownsFolder) {
    std::erase_if(info.Packages, [&](const VaskLocalPackage& p) {
      if (p.Version == rec.Version || !SamePlace(p, rec)) return false;
      dropped.push_back(p);
      return true;
    });
  }
  for (auto& p : info.Packages) {
    if (p.Id != rec.Id || p.Version != rec.Version) continue;
    p.InstallPath = rec.InstallPath;
    p.DownloadFile = rec.DownloadFile;
    p.IndependentPackage = rec.IndependentPackage;
    p.CompatibleVersion = rec.CompatibleVersion;
    if (fresh) {
      p.ContentArray = rec.ContentArray;
      p.Content = rec.Content;
      p.Name = rec.Name;
      p.Tags = rec.Tags;
      p.Build = rec.Build;
      p.ReadmeUrl = rec.ReadmeUrl;
    }
    return dropped;
  }
  info.Packages.push_back(rec);
  return dropped;
}

// Whether an archive already in the cache can serve again.
bool Reusable(const VaskPackage& pkg, const ArchiveKind& kind, const std::string& file) {
  if (kind.type == ArchiveKind::kZip && ZipArchive::Open(file).second) return false;
  if (!pkg.Hash.empty()) {
    auto [match, err] = v_http::HashFileMatches(file, pkg.Hash);
    if (err || !match) return false;
  }
  return true;
}

}  // namespace

std::string installContentPath(const VaskLocalPackage& rec) {
  if (rec.Content.empty() && rec.ContentArray.empty()) return rec.InstallPath;
  if (!rec.ContentArray.empty()) return rec.ContentArray.front();
  return path::Join(rec.InstallPath, rec.Content);
}

namespace {

// A downloaded archive: where it arrived and the name it is to have.
struct Fetched {
  std::string got, file;
  // Gives the archive its name; until then an archive already at that name, which an
  // installed copy may still use, stays as it was.
  Error Settle() const {
    if (got == file || std::rename(got.c_str(), file.c_str()) == 0) return Error();
    return Error::New("rename " + got + " " + file + ": " + ErrnoText(errno));
  }
  void Drop() const {
    if (got != file) std::remove(got.c_str());
  }
};

// downloadArchive without the last step: a file already at the name is left alone and the
// new archive arrives beside it (keeping its ending, so that it can be unpacked from there).
// `stream`, when there is one, unpacks the archive while it arrives.
std::pair<Fetched, Error> FetchArchive(const std::string& cache, const VaskPackage& pkg,
                                       const v_api::DownloadOptions* sec,
                                       const std::string& filename,
                                       ArchiveStream* stream = nullptr) {
  if (pkg.Url == "*") return {Fetched{}, Error()};
  std::string file = filename;
  if (file.empty()) {
    auto [u, perr] = url::Parse(pkg.Url);
    if (perr)
      return {Fetched{}, Errorf("package %s; parsing URL %s error: %s", pkg.Id,
                                url::RedactText(pkg.Url), perr.Message())};
    const std::string name = u.LastPathElement();
    if (!IsPlainName(name) || isReservedCacheName(name))
      return {Fetched{}, Errorf("package %s; URL %s names the file %q: illegal file path", pkg.Id,
                                u.Redacted(), name)};
    file = path::Join(cache, name);
  }
  v_api::DownloadOptions opts = sec ? *sec : v_api::DefaultSecurityOptions();
  Fetched f{file, file};
  if (PathExists(file))
    f.got = path::Join(path::Dir(file), std::string(kStagingPrefix) + "new-" + path::Base(file));
  if (stream) {
    opts.tap = stream->Tap(f.got);
    opts.fetched = stream->Whole();
  }

  const auto start = std::chrono::steady_clock::now();
  Error err = downloadFileFromUrlFn(pkg.Url, f.got, &opts, pkg.Hash);
  if (!err) {
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    v_api::Print(sec, Sprintf("Package %s downloaded in %.3f seconds\n", pkg.Id, took.count()));
    return {f, Error()};
  }
  // A download that failed early never made the file: that is no second failure.
  if (std::remove(f.got.c_str()) != 0 && errno != ENOENT)
    err = Error::Join(err, PathError("remove", f.got, errno));
  return {Fetched{}, err};
}

// A zip unpacked while it downloads, when the site answers range requests for its central
// directory: `destFor` takes the top folder the directory names and gives the destination
// ("" for no unpack), which `streamDest` receives.
std::unique_ptr<ZipStream> StreamZip(const VaskPackage& pkg, const std::string& cache,
                                     const v_api::DownloadOptions* sec,
                                     const std::function<std::string(const std::string&)>& destFor,
                                     std::string* streamDest) {
  auto zip = ZipStream::Open(pkg.Url, sec);
  if (!zip || zip->TopFolder().second) return nullptr;
  const std::string& top = zip->TopFolder().first;
  const std::string dest = destFor(top);
  if (dest.empty() || !zip->Start(dest, cache)) return nullptr;
  *streamDest = dest;
  return zip;
}

}  // namespace

std::pair<std::string, Error> downloadArchive(const std::string& cache, const VaskPackage& pkg,
                                              const v_api::DownloadOptions* sec,
                                              const std::string& filename) {
  auto [f, err] = FetchArchive(cache, pkg, sec, filename);
  if (err) return {"", err};
  if (Error e = f.Settle()) {
    f.Drop();
    return {"", e};
  }
  return {f.file, Error()};
}

namespace {

// Where one install puts its copy, as its layout decides it from the archive's top folder.
struct Placement {
  std::string dest;     // where the archive is unpacked or an emz moved ("" for no archive)
  std::string install;  // the install folder
  std::string owned;    // the folder of the cache the copy takes
  std::string last;     // the top-level entry of `dest` that holds `install`, placed last
  StageMode mode = StageMode::kMerge;
  std::string kept;  // the content path that stays as it is; "" : the archive is unpacked
  // Content placed over what a fixed folder held is recorded even when a cancel came after
  // it was placed: what it replaced is gone, and the old record would name the new files.
  bool keepOnCancel = false;
  std::string refused;  // the package ("<id> <version>") whose folder it would write into
  // The folders of other packages inside the install folder, which the unpack leaves whole:
  // their paths and their packages ("<id> <version>").
  FolderOwners others;

  Placement(std::string d, std::string i)
      : dest(std::move(d)), install(std::move(i)), last(TopEntry(dest, install)) {}
  // Whether an archive of `kind` is unpacked here.
  bool Unpacks(const ArchiveKind& kind) const {
    return kind.Unpacked() && kept.empty() && refused.empty();
  }
};

// What differs between the layouts in the shared steps.
struct Layout {
  std::string file;      // the archive's name in the cache ("": the URL's last element)
  bool download = true;  // false: the archive at `file` serves again
  // Download failures read "archive installer: error downloading archive: ..." (else they
  // are returned as they are).
  bool installerFetchErrors = false;
  // A cancel that stopped the unpack before anything was placed: the fetched archive takes
  // its name (it is this version's own) instead of going.
  bool keepsCancelledArchive = false;
  // The copies of the id that are this one's own, for what a cancel may remove: the records
  // of this version text ("" : every version).
  std::string ownVersion;
  std::function<Placement(const std::string& top)> place;
  // The intent under which a copy that replaces another whole is swapped in; null: such a
  // copy is swapped in by the unpack, and the old one deleted at once.
  SwapIntent* intent = nullptr;
};

// The copy once it is in place.
struct Placed {
  Placement at;
  std::string file;                // the archive the copy uses ("" for none)
  std::vector<std::string> files;  // the unpacked files, when the package saves them
  bool unpacked = false;           // fresh content went to `at.install`
  bool moved = false;              // an emz moved into place: `file` is the install path
};
// No copy and no error: cancelled.
using PlaceResult = std::pair<std::optional<Placed>, Error>;

// The steps both layouts share: the placement by the archive's top folder, the download
// (unpacking while it arrives where the kind allows), the emz move or the unpack, the
// archive's name, and what a cancel leaves.
// An archive unpacked while it downloads.
struct Streaming {
  std::unique_ptr<ArchiveStream> stream;
  ZipStream* zip = nullptr;  // `stream`, when it is a zip's
  std::string dest;          // where it unpacks
  void Reset() { stream.reset(), zip = nullptr; }
};

// A zip names its own top folder before it is unpacked, a tar only once it is (until then
// `at` is placed as for the id); the folders of any other kind are known now. An archive that
// is to be unpacked is unpacked while it downloads, a zip when its central directory can be
// read first (`at` is then placed by the top folder it names).
Streaming StartStream(const VaskPackage& pkg, const ArchiveKind& kind, const Layout& layout,
                      const std::string& cache, const v_api::DownloadOptions* sec,
                      std::optional<Placement>& at) {
  Streaming s;
  if (kind.type != ArchiveKind::kZip) {
    at = layout.place(pkg.Id);
    if (layout.download && at->Unpacks(kind)) {
      s.stream = TarStream::Start(kind, at->dest, cache, sec);
      s.dest = at->dest;
    }
  } else if (layout.download) {
    auto zip = StreamZip(
        pkg, cache, sec,
        [&](const std::string& top) {
          at = layout.place(top);
          return at->Unpacks(kind) ? at->dest : std::string();
        },
        &s.dest);
    s.zip = zip.get();
    s.stream = std::move(zip);
  }
  return s;
}

PlaceResult FetchAndPlace(const VaskPackage& pkg, const ArchiveKind& kind, const Layout& layout,
                          const VaskLocalInfo& info, const std::string& cache,
                          const v_api::DownloadOptions* sec) {
  std::optional<Placement> at;
  Streaming streaming = StartStream(pkg, kind, layout, cache, sec, at);

  Fetched fetched{layout.file, layout.file};
  if (layout.download) {
    auto [f, err] = FetchArchive(cache, pkg, sec, layout.file, streaming.stream.get());
    if (err && layout.installerFetchErrors)
      return {std::nullopt, Errorf("archive installer: error downloading archive: %w", err)};
    if (err) return {std::nullopt, err};
    fetched = f;
  }
  if (v_api::Cancelled(sec)) {
    fetched.Drop();
    return {std::nullopt, Error()};
  }

  if (kind.type == ArchiveKind::kNone) {
    if (Error e = EnsureDirectory(at->install)) return {std::nullopt, e};
  } else if (kind.type == ArchiveKind::kZip) {
    auto [top, terr] = TopFolder(pkg, kind, fetched.got, streaming.zip);
    if (terr) return {std::nullopt, terr};
    at = layout.place(top);
    if (!at->Unpacks(kind) || at->dest != streaming.dest) streaming.Reset();
  }
  if (!at->refused.empty()) {
    if (layout.download) std::remove(fetched.got.c_str());
    return {std::nullopt, ClaimRefused(pkg, at->refused)};
  }
  if (!at->kept.empty())
    v_api::Print(sec, Sprintf("Folder %s already exists, skipping unzipping\n", at->kept));

  Placed out{*at, fetched.file, {}, false, false};
  const bool unpack = at->Unpacks(kind);
  bool placed = false;
  if (kind.type == ArchiveKind::kEmz || (kind.Unpacked() && !unpack)) {
    if (Error e = fetched.Settle()) return {std::nullopt, e};
  }
  if (kind.type == ArchiveKind::kEmz) {
    auto [to, merr] = MoveIntoFolder(fetched.file, at->dest);
    if (merr) return {std::nullopt, merr};
    out.file = to;
    out.moved = true;
  } else if (unpack) {
    UnpackOptions opts;
    opts.work = sec;
    opts.cache = cache;
    opts.placed = &placed;
    opts.stream = streaming.stream.get();
    // A copy that replaces another whole is staged and checked, then swapped in here.
    std::optional<StagedSwap> staged;
    if (layout.intent) opts.swap = &staged;
    // A tar names its top folder only once unpacked: it is placed again by it, with what it
    // keeps there.
    const bool byTop = kind.type == ArchiveKind::kTar && pkg.Dir.empty();
    std::vector<std::string> keep;
    if (!byTop) keep = KeptFolders(at->dest, at->others, sec);
    auto [unpacked, uerr] = UnpackToStage(fetched.got, kind, at->dest, pkg.SaveContent, opts);
    if (uerr) return {std::nullopt, uerr};
    if (byTop && !unpacked.cancelled) {
      at = layout.place(unpacked.top);
      if (!at->refused.empty()) {
        std::remove(fetched.got.c_str());
        return {std::nullopt, ClaimRefused(pkg, at->refused)};
      }
      keep = KeptFolders(at->dest, at->others, sec);
    }
    const UnpackPlace where{at->dest, at->mode, at->last, Below(at->dest, at->install),
                            std::move(keep)};
    if (Error e = PlaceUnpacked(unpacked, fetched.got, where, opts)) return {std::nullopt, e};
    if (unpacked.listed) return {std::nullopt, unpacked.listed};
    std::vector<std::string> files = std::move(unpacked.files);
    // The place: the new copy and the old change places under the intent, which keeps the
    // old copy aside until every record names the new one (the caller's Settle), or puts it
    // back (Undo). A failure here fails as the unpack's own would.
    if (staged) {
      if (Error e = layout.intent->SwapIn(*staged)) {
        staged.reset();
        return {std::nullopt, FailedExtraction(fetched.got, e)};
      }
      staged.reset();
      placed = true;
    }
    // A cancel stopped the unpack before anything went in: the installed copy, and the
    // archive it uses, stay as they were.
    if (!placed && !layout.keepsCancelledArchive) {
      fetched.Drop();
      return {std::nullopt, Error()};
    }
    if (Error e = fetched.Settle()) return {std::nullopt, e};
    out.at = *at;  // a tar's is placed by its own top folder
    out.files = std::move(files);
    out.unpacked = true;
  }
  if (v_api::Cancelled(sec) && !(at->keepOnCancel && placed)) {
    if (unpack && !at->keepOnCancel)
      DropCancelledContent(at->dest, at->install, cache, info, pkg.Id, layout.ownVersion);
    return {std::nullopt, Error()};
  }
  return {std::move(out), Error()};
}

// An install records only a path that is there once its archive is placed. What it unpacked
// into a folder that holds no recorded copy goes again, with its archive unless a record
// names that.
Error CheckInstallPath(const std::string& installPath, const Placed& placed, const VaskPackage& pkg,
                       const VaskLocalInfo& info, const std::string& cache) {
  if (PathExists(installPath)) return Error();
  const std::string owned = path::Clean(placed.at.owned);
  std::string folder, archive;
  if (placed.unpacked && path::IsWithin(cache, owned) && owned != path::Clean(cache) &&
      !holdsOtherInstall(owned, info, "", ""))
    folder = owned;
  const bool named =
      std::any_of(info.Packages.begin(), info.Packages.end(), [&](const VaskLocalPackage& p) {
        return !p.DownloadFile.empty() && path::Clean(p.DownloadFile) == path::Clean(placed.file);
      });
  if (!placed.file.empty() && path::IsWithin(cache, placed.file) && !named) archive = placed.file;
  Error err = Errorf(
      "archive Package %s, version %s: the install path %s does not exist after "
      "unpacking",
      pkg.Id, pkg.Version, installPath);
  if (Error e = RemoveUnrecordedCopy(cache, folder, archive)) return Errorf("%w; %v", err, e);
  return err;
}

// The highest recorded single-version copy of the id (a copy at 0.0.0 counts too).
std::pair<std::optional<VaskLocalPackage>, Error> SingleVersionTarget(const VaskLocalInfo& info,
                                                                      const VaskPackage& pkg,
                                                                      VaskVersion* best) {
  std::optional<VaskLocalPackage> target;
  for (const auto& rec : info.Packages) {
    if (rec.Id != pkg.Id) continue;
    auto [v, err] = ParseVersion(rec.Version);
    if (err)
      return {std::nullopt,
              Errorf("archive Local Package %s, version %s: must be semantic version, parsing "
                     "error: %s",
                     rec.Id, rec.Version, err.Message())};
    if (rec.ForceClean == pkg.ForceClean && (!target || v.Compare(*best) > 0)) {
      target = rec;
      *best = v;
    }
  }
  return {target, Error()};
}

// The single-version folders by the top folder; the id's folder is the copy's alone, so what
// is there (an older copy, whatever its top folder was called, or one that no record vouches
// for) is replaced whole once the new copy is complete; the folders of other packages inside
// move into the new copy first.
Placement SingleVersionPlacement(const VaskPackage& pkg, const ArchiveKind& kind,
                                 const VaskLocalInfo& info, const std::string& cache,
                                 const std::string& top) {
  const std::string idDir = path::Join(cache, pkg.Id);
  Placement at = kind.type == ArchiveKind::kNone ? Placement("", idDir)
                 : pkg.Dir == "."                ? Placement(idDir, idDir)
                 : !pkg.Dir.empty()              ? Placement(cache, path::Join(cache, pkg.Dir))
                 : AsciiEqualFold(top, pkg.Id)
                     ? Placement(cache, path::Join(cache, top))  // as the archive spells it
                     : Placement(idDir, path::Join(idDir, top));
  const bool inCache = path::Clean(at.dest) == path::Clean(cache);
  at.owned = inCache ? at.install : idDir;
  at.refused = FolderOwnerBesides(pkg, info, cache, at.owned);
  // The old copy there goes once the new one is placed: a cancel after that records the new
  // one, or the user would be left with neither.
  at.keepOnCancel = PathExists(at.owned);
  const bool oneEntry = Below(at.dest, at.install).find('/') == std::string::npos;
  at.others = OthersInside(at.owned, info, pkg.Id, "");
  // Other packages' folders inside move into the new copy before it replaces the old whole.
  if (!inCache || oneEntry) {
    at.mode = StageMode::kReplace;
    if (!inCache) at.last.clear();
  }
  return at;
}

}  // namespace

InstallResult installPkgSingleVersion(const std::string& cache, VaskLocalInfo& localInfo,
                                      const VaskPackage& pkg, bool forceClean,
                                      const VaskVersion& pkgVer, const ArchiveKind& kind,
                                      const v_api::DownloadOptions* sec,
                                      PendingReplacements* pending) {
  VaskVersion best;
  auto [target, terr] = SingleVersionTarget(localInfo, pkg, &best);
  if (terr) return {std::nullopt, terr};
  if (target && !forceClean) {
    const int cmp = pkgVer.Compare(best);
    const std::string content = installContentPath(*target);
    if (cmp <= 0 && PathExists(content)) {
      v_api::Print(sec, Sprintf(cmp < 0 ? "Package %s, newer version already installed: %s; %s\n"
                                        : "Package %s, version already installed: %s; %s\n",
                                target->Id, target->Version, content));
      return {target, Error()};
    }
  }
  Layout layout;
  layout.installerFetchErrors = true;
  // An update swaps the new copy in before its record is written; a kill in between is
  // repaired by the next reader of the record.
  VaskLocalPackage expected = RecordOf(pkg);
  expected.ForceClean = pkg.ForceClean;
  auto intent = std::make_unique<SwapIntent>(cache, expected, pending != nullptr);
  layout.intent = intent.get();
  layout.place = [&](const std::string& top) {
    Placement at = SingleVersionPlacement(pkg, kind, localInfo, cache, top);
    intent->Expect(at.install);
    return at;
  };
  // The installed copy stays as it is until the new one is in place: a failed download or
  // unpack leaves it whole.
  auto [placed, err] = FetchAndPlace(pkg, kind, layout, localInfo, cache, sec);
  if (err || !placed) return {std::nullopt, err};

  VaskLocalPackage rec = target ? *target : RecordOf(pkg);
  rec.Name = pkg.Name;
  rec.Os = pkg.Os;
  rec.Arch = pkg.Arch;
  rec.Version = pkg.Version;
  rec.Build = pkg.Build;
  rec.ReadmeUrl = pkg.ReadmeUrl;
  rec.Tags = pkg.Tags;
  rec.ForceClean = pkg.ForceClean;
  rec.IndependentPackage = pkg.IndependentPackage;
  rec.CompatibleVersion = pkg.CompatibleVersion;
  rec.Content = pkg.Content;
  rec.InstallPath = placed->moved ? placed->file : placed->at.install;
  rec.DownloadFile = placed->file;
  if (pkg.SaveContent) rec.ContentArray = placed->files;
  if (Error e = CheckInstallPath(rec.InstallPath, *placed, pkg, localInfo, cache))
    return {std::nullopt, e};
  if (Error e = RecordReplacing(localInfo, *intent,
                                [&rec](VaskLocalInfo& info) { MergeSingleVersion(info, rec); }))
    return {std::nullopt, Error::Join(e, intent->Undo())};
  // What only the old record named goes once every record names the new copy: a failure
  // until then leaves the old copy whole and recorded, one after it only a leftover, said here.
  std::function<void()> dropOld;
  if (target) {
    dropOld = [target = *target, rec, file = placed->file, files = placed->files,
               owned = placed->at.owned, info = localInfo, cache] {
      Error e = DropReplaced(target, file, files, cache);
      if (!e) e = DropOldFolder(target, owned, info, cache);
      if (e)
        WarnOnStandardError(
            Sprintf("Warning: %s %s is installed, but what its previous version "
                    "left could not all be removed: %s",
                    rec.Id, rec.Version, e.Message()));
    };
  }
  Settle(std::move(intent), target ? target->Id + " " + target->Version : rec.InstallPath,
         std::move(dropOld), pending);
  return {rec, Error()};
}

namespace {

// The side-by-side folders by the top folder, and whether what is there stays: content at
// the install folder is kept only when it is recorded as this version's own copy. Anything
// else is another version's (every version of the id shares a fixed folder), or nobody's,
// which may be a copy left half-made: the new version replaces it.
Placement MultiVersionPlacement(const VaskPackage& pkg, const ArchiveKind& kind,
                                const VaskLocalInfo& info, const std::string& cache,
                                bool forceClean, const std::string& top, VaskLocalPackage& rec) {
  const std::string versionDir = path::Join(cache, Sprintf("%s-v%s", pkg.Id, pkg.Version));
  Placement at = kind.type == ArchiveKind::kNone ? Placement("", versionDir)
                 : pkg.Dir == "."                ? Placement(versionDir, versionDir)
                 : pkg.Dir.empty() ? Placement(versionDir, path::Join(versionDir, top))
                                   : Placement(cache, path::Join(cache, pkg.Dir));
  at.owned = pkg.Dir.empty() || pkg.Dir == "." ? versionDir : at.install;
  rec.InstallPath = at.install;
  if (kind.type == ArchiveKind::kNone) return at;
  const std::string content = installContentPath(rec);
  if (!PathExists(content)) return at;
  if (forceClean || (kind.type != ArchiveKind::kEmz && !RecordedHere(info, rec))) {
    // Replaced whole once the new copy is complete; the folders of packages other than the
    // copies of this id recorded here move into it first.
    VaskLocalInfo others = info;
    std::erase_if(others.Packages, [&rec](const VaskLocalPackage& p) { return SamePlace(p, rec); });
    at.others = OthersInside(path::Join(at.dest, at.last), others, pkg.Id, pkg.Version);
    at.mode = StageMode::kReplace;  // other packages' folders inside move into the new copy
    at.keepOnCancel = !pkg.Dir.empty() && pkg.Dir != ".";
  } else {
    at.kept = content;
  }
  return at;
}

}  // namespace

InstallResult installPkgMultiVersion(const std::string& cache, VaskLocalInfo& localInfo,
                                     const VaskPackage& pkg, bool forceClean,
                                     const ArchiveKind& kind, const v_api::DownloadOptions* sec,
                                     PendingReplacements* pending) {
  if (!forceClean) {
    for (const auto& rec : localInfo.Packages) {
      if (rec.Id != pkg.Id || rec.Version != pkg.Version) continue;
      const std::string content = installContentPath(rec);
      if (!PathExists(content)) continue;
      v_api::Print(sec, Sprintf("Package %s, version already installed: %s; %s\n", rec.Id,
                                rec.Version, content));
      return {rec, Error()};
    }
  }
  Layout layout;
  layout.download = false;
  if (kind.type != ArchiveKind::kNone) {
    layout.file = path::Join(cache, Sprintf("%s-v%s.%s", pkg.Id, pkg.Version, kind.ext));
    // A file already there is replaced only once the new one is here.
    layout.download = !PathExists(layout.file) || forceClean || !Reusable(pkg, kind, layout.file);
    if (!layout.download && kind.type == ArchiveKind::kZip)
      v_api::Print(sec, Sprintf("File %s already exists, skipping downloading\n", layout.file));
  }
  layout.keepsCancelledArchive = true;
  layout.ownVersion = pkg.Version;
  VaskLocalPackage rec = RecordOf(pkg);
  // What a new copy replaces whole (another version's at a shared folder) stays aside until
  // the records are written: a failure or a kill before it puts it back.
  auto intent = std::make_unique<SwapIntent>(cache, rec, pending != nullptr);
  layout.intent = intent.get();
  layout.place = [&](const std::string& top) {
    Placement at = MultiVersionPlacement(pkg, kind, localInfo, cache, forceClean, top, rec);
    intent->Expect(at.install);
    return at;
  };
  auto [placed, err] = FetchAndPlace(pkg, kind, layout, localInfo, cache, sec);
  if (err || !placed) return {std::nullopt, err};
  if (pkg.Dir.empty() && kind.type != ArchiveKind::kNone) {
    if (Error e = WriteApackLink(placed->at.dest)) return {std::nullopt, e};
  }

  rec.InstallPath = placed->moved ? placed->file : placed->at.install;
  rec.DownloadFile = placed->file;
  if (placed->unpacked && pkg.SaveContent) rec.ContentArray = placed->files;
  if (Error e = CheckInstallPath(rec.InstallPath, *placed, pkg, localInfo, cache))
    return {std::nullopt, e};
  // Fresh content also brings the package's current description of it; the other versions
  // recorded at a fixed folder that was just unpacked describe nothing that is still there.
  const bool fresh = placed->unpacked || forceClean || placed->moved;
  const bool ownsFolder = placed->unpacked && !pkg.Dir.empty() && pkg.Dir != ".";
  std::vector<VaskLocalPackage> dropped;
  auto place = [&](VaskLocalInfo& info) {
    dropped = MergeMultiVersion(info, rec, fresh, ownsFolder);
  };
  if (Error e = RecordReplacing(localInfo, *intent, place))
    return {std::nullopt, Error::Join(e, intent->Undo())};
  std::function<void()> dropArchives;
  if (!dropped.empty())
    dropArchives = [dropped, info = localInfo, cache] { DropUnusedArchives(dropped, info, cache); };
  Settle(std::move(intent), rec.InstallPath, std::move(dropArchives), pending);
  return {rec, Error()};
}

InstallResult InstallPackage(const std::string& cache, const std::string& pkgId,
                             const std::string& version, bool forceClean,
                             const std::vector<std::string>& requiredTags,
                             const v_api::DownloadOptions* sec,
                             const std::vector<v_api::VaskSite>* siteArray,
                             VaskLocalInfo* localInfo, const VaskPackage* installPkg,
                             PendingReplacements* pending) {
  VaskLocalInfo read;
  if (!localInfo) {
    auto [info, err] = ReadLocalInfo(cache);
    if (err) return {std::nullopt, err};
    read = std::move(info);
    localInfo = &read;
  }

  VaskPackage pkg;
  if (installPkg) {
    pkg = *installPkg;
  } else {
    std::vector<v_api::VaskSite> sites;
    if (!siteArray) {
      auto [got, u, err] = readRemoteInfoFn();
      if (err) return {std::nullopt, err};
      sites = std::move(got);
      siteArray = &sites;
    }
    auto [found, err] = v_pkg::SearchClosestPackageWithOverride(pkgId, version, requiredTags, false,
                                                                siteArray, "", "");
    if (err) return {std::nullopt, err};
    if (!found) return {std::nullopt, Errorf("Package: %s; version: %s not found", pkgId, version)};
    pkg = std::move(*found);
  }
  if (v_api::Cancelled(sec)) return {std::nullopt, Error()};

  auto [ver, verr] = ParseVersion(pkg.Version);
  if (verr)
    return {std::nullopt,
            Errorf("archive Package %s, version %s: must be semantic version, parsing error: %s",
                   pkg.Id, pkg.Version, verr.Message())};
  const ArchiveKind* kind = ArchiveKindOf(getExtension(pkg.Url));
  if (!kind)
    return {std::nullopt,
            Errorf("archive Package %s, version %s, url: %s - %s", pkg.Id, pkg.Version,
                   url::RedactText(pkg.Url), UnsupportedEnding(pkg.Url))};
  if (pkg.SaveContent && kind->type != ArchiveKind::kZip)
    return {std::nullopt,
            Errorf("archive Package %s, version %s, url: %s - saving content is only supported "
                   "for zip archives",
                   pkg.Id, pkg.Version, url::RedactText(pkg.Url))};
  if (Error e = CheckPackagePaths(pkg)) return {std::nullopt, e};
  if (Error e = CheckFolderClaim(pkg, *localInfo, cache)) return {std::nullopt, e};

  if (pkg.ForceClean)
    return installPkgSingleVersion(cache, *localInfo, pkg, forceClean, ver, *kind, sec, pending);
  return installPkgMultiVersion(cache, *localInfo, pkg, forceClean, *kind, sec, pending);
}

}  // namespace kelt::vask::v_go
