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
#include "vask/v_go/staging.h"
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

// The path of `install` relative to `dest`; "" when `install` is `dest` itself.
std::string Below(const std::string& dest, const std::string& install) {
  const std::string d = path::Clean(dest), i = path::Clean(install);
  if (d == i || !path::IsWithin(d, i)) return "";
  return i.substr(d == "/" ? 1 : d.size() + 1);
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

// The folder of the cache that a recorded copy owns: its side-by-side or single-version
// folder when it lies in one, else its install folder.
std::string OwnedFolder(const VaskLocalPackage& p, const std::string& cache) {
  const std::string install = path::Clean(p.InstallPath);
  for (const std::string& own :
       {path::Join(cache, Sprintf("%s-v%s", p.Id, p.Version)), path::Join(cache, p.Id)}) {
    if (path::IsWithin(own, install)) return own;
  }
  return install;
}

// Whether the cache entry `name` reads as the side-by-side folder "<id>-v<version>" of an id
// other than `id`: a later install of that id would unpack into it.
bool SideBySideOfOther(const std::string& name, const std::string& id) {
  for (size_t at = name.find("-v"); at != std::string::npos; at = name.find("-v", at + 1)) {
    if (name.compare(0, at, id) != 0 || at != id.size()) {
      if (!ParseVersion(name.substr(at + 2)).second) return true;
    }
  }
  return false;
}

// A package installs into a folder of its own: `owned` (below the cache) may not be the folder
// of another recorded package, nor have the side-by-side shape of another id's folder (the
// package's own side-by-side folder aside).
bool ClaimsOthersFolder(const VaskPackage& pkg, const VaskLocalInfo& info, const std::string& cache,
                        const std::string& owned) {
  const std::string own = path::Clean(owned);
  const std::string rel = Below(cache, own);
  const bool sideBySide =
      !pkg.ForceClean && own == path::Join(cache, Sprintf("%s-v%s", pkg.Id, pkg.Version));
  if (!rel.empty() && !sideBySide && SideBySideOfOther(FirstElement(rel), pkg.Id)) return true;
  return std::any_of(info.Packages.begin(), info.Packages.end(), [&](const VaskLocalPackage& p) {
    return p.Id != pkg.Id && !p.InstallPath.empty() &&
           (own == OwnedFolder(p, cache) || own == path::Clean(p.InstallPath));
  });
}

// The folder of the cache the package will own, as far as it is known before its archive is
// read (a single-version zip may still name its own spelling of the id).
std::string OwnedFolderOf(const VaskPackage& pkg, const std::string& cache) {
  if (!pkg.Dir.empty() && pkg.Dir != ".") return path::Join(cache, pkg.Dir);
  return path::Join(cache, pkg.ForceClean ? pkg.Id : Sprintf("%s-v%s", pkg.Id, pkg.Version));
}

Error ClaimRefused(const VaskPackage& pkg) {
  if (!pkg.Dir.empty() && pkg.Dir != ".")
    return Errorf("archive Package %s, version %s, dir %q: illegal file path", pkg.Id, pkg.Version,
                  pkg.Dir);
  return Errorf("archive Package %q, version %s: illegal file path", pkg.Id, pkg.Version);
}

VaskLocalPackage RecordOf(const VaskPackage& pkg) {
  VaskLocalPackage rec = localRecordOf(pkg);
  rec.IndependentPackage = pkg.IndependentPackage;
  rec.CompatibleVersion = pkg.CompatibleVersion;
  return rec;
}

// The top folder of a package: the zip's own for an empty Dir, else the id. A zip stream that
// read this very archive as it arrived knows it already (and the archive need not be opened a
// second time beside the extraction).
std::pair<std::string, Error> TopFolder(const VaskPackage& pkg, const std::string& ext,
                                        const std::string& archive, ZipStream* stream) {
  if (ext != "zip" || !pkg.Dir.empty()) return {pkg.Id, Error()};
  auto [top, err] = stream && stream->Unpacks(archive) && stream->Settle(archive)
                        ? stream->TopFolder()
                        : GetFolderFromZip(archive);
  if (err) {
    // Unusable: the unpacker would drop it too, and a kept copy would only be tried again.
    std::remove(archive.c_str());
    return {"", Errorf("%s error reading .zip %s: %s", pkg.Id, archive, err.Message())};
  }
  return {top.empty() ? pkg.Id : top, Error()};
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

// After a new single-version copy is in place elsewhere (the archive spells the id otherwise):
// the old copy's folder, unless it holds the new one or another package.
Error DropOldFolder(const VaskLocalPackage& old, const std::string& owned,
                    const VaskLocalInfo& info, const std::string& cache) {
  if (old.InstallPath.empty()) return Error();
  const std::string folder = OwnedFolder(old, cache);
  if (!path::IsWithin(cache, folder) || folder == path::Clean(cache) ||
      path::IsWithin(folder, owned) || path::IsWithin(owned, folder) ||
      holdsOtherInstall(folder, info, old.Id, ""))
    return Error();
  return removeAllGuarded(folder, cache);
}

// Records the install in local.json under its lock, from the file as it is by then (another
// process may have installed meanwhile); the caller's list becomes the list written.
Error Record(VaskLocalInfo& localInfo, const std::function<void(VaskLocalInfo&)>& place) {
  auto [written, err] = UpdateLocalInfo(place);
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

// Whether an archive already in the cache can serve again.
bool Reusable(const VaskPackage& pkg, const std::string& ext, const std::string& file) {
  if (ext == "zip" && ZipArchive::Open(file).second) return false;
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
std::pair<Fetched, Error> FetchArchive(const VaskPackage& pkg, const v_api::DownloadOptions* sec,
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
    file = path::Join(GetDownloadCacheDirectory(), name);
  }
  v_api::DownloadOptions opts = sec ? *sec : v_api::DefaultSecurityOptions();
  Fetched f{file, file};
  if (PathExists(file))
    f.got = path::Join(path::Dir(file), std::string(kStagingPrefix) + "new-" + path::Base(file));
  if (stream) opts.tap = stream->Tap(f.got);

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
std::unique_ptr<ZipStream> StreamZip(const VaskPackage& pkg, const v_api::DownloadOptions* sec,
                                     const std::function<std::string(const std::string&)>& destFor,
                                     std::string* streamDest) {
  auto zip = ZipStream::Open(pkg.Url, sec);
  if (!zip || zip->TopFolder().second) return nullptr;
  const std::string& top = zip->TopFolder().first;
  const std::string dest = destFor(top.empty() ? pkg.Id : top);
  if (dest.empty() || !zip->Start(dest)) return nullptr;
  *streamDest = dest;
  return zip;
}

}  // namespace

std::pair<std::string, Error> downloadArchive(const VaskPackage& pkg,
                                              const v_api::DownloadOptions* sec,
                                              const std::string& filename) {
  auto [f, err] = FetchArchive(pkg, sec, filename);
  if (err) return {"", err};
  if (Error e = f.Settle()) {
    f.Drop();
    return {"", e};
  }
  return {f.file, Error()};
}

InstallResult installPkgSingleVersion(VaskLocalInfo& localInfo, const VaskPackage& pkg,
                                      bool forceClean, const VaskVersion& pkgVer,
                                      const std::string& ext, const v_api::DownloadOptions* sec) {
  // The highest recorded single-version copy of the id; a copy at 0.0.0 counts too.
  std::optional<VaskLocalPackage> target;
  VaskVersion best;
  for (const auto& rec : localInfo.Packages) {
    if (rec.Id != pkg.Id) continue;
    auto [v, err] = ParseVersion(rec.Version);
    if (err)
      return {std::nullopt,
              Errorf("archive Local Package %s, version %s: must be semantic version, parsing "
                     "error: %s",
                     rec.Id, rec.Version, err.Message())};
    if (rec.ForceClean == pkg.ForceClean && (!target || v.Compare(best) > 0)) {
      target = rec;
      best = v;
    }
  }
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
  VaskLocalPackage rec = target ? *target : RecordOf(pkg);
  const std::string cache = GetDownloadCacheDirectory();

  const std::string idDir = path::Join(cache, pkg.Id);
  std::string dest, install;
  // The folder of the cache the copy takes: the id's folder, or the entry named in the cache.
  auto owned = [&] { return path::Clean(dest) == path::Clean(cache) ? install : idDir; };
  auto placeAt = [&](const std::string& top) {
    if (ext == "*") {
      install = idDir;
    } else if (pkg.Dir == ".") {
      dest = install = idDir;
    } else if (pkg.Dir.empty()) {
      if (AsciiEqualFold(top, pkg.Id)) {
        dest = cache;
        install = path::Join(cache, top);  // as the archive spells it
      } else {
        dest = idDir;
        install = path::Join(idDir, top);
      }
    } else {
      dest = cache;
      install = path::Join(cache, pkg.Dir);
    }
  };
  // Only a zip names its own top folder; the folders of any other kind are known now. Either
  // kind is unpacked while it downloads, a zip when its central directory can be read first.
  std::unique_ptr<ArchiveStream> stream;
  ZipStream* zipStream = nullptr;  // `stream`, when it is a zip's
  std::string streamDest;
  if (ext != "zip") {
    placeAt(pkg.Id);
    stream = TarStream::Start(ext, dest, sec);
  } else {
    auto zip = StreamZip(
        pkg, sec,
        [&](const std::string& top) {
          placeAt(top);
          return ClaimsOthersFolder(pkg, localInfo, cache, owned()) ? std::string() : dest;
        },
        &streamDest);
    zipStream = zip.get();
    stream = std::move(zip);
  }

  // The installed copy stays as it is until the new one is in place: a failed download or
  // unpack leaves it whole.
  auto [fetched, derr] = FetchArchive(pkg, sec, "", stream.get());
  if (derr) return {std::nullopt, Errorf("archive installer: error downloading archive: %w", derr)};
  const std::string& file = fetched.file;
  if (v_api::Cancelled(sec)) {
    fetched.Drop();
    return {std::nullopt, Error()};
  }

  if (ext == "*") {
    if (Error e = EnsureDirectory(idDir)) return {std::nullopt, e};
  } else if (ext == "zip") {
    auto [top, terr] = TopFolder(pkg, ext, fetched.got, zipStream);
    if (terr) return {std::nullopt, terr};
    placeAt(top);
    if (dest != streamDest) stream.reset(), zipStream = nullptr;
    if (ClaimsOthersFolder(pkg, localInfo, cache, owned())) {
      std::remove(fetched.got.c_str());
      return {std::nullopt, ClaimRefused(pkg)};
    }
  }

  std::vector<std::string> files;
  bool moved = false, placed = false;
  if (ext == "emz") {
    if (Error e = fetched.Settle()) return {std::nullopt, e};
    auto [to, merr] = MoveIntoFolder(file, dest);
    if (merr) return {std::nullopt, merr};
    rec.DownloadFile = rec.InstallPath = to;
    moved = true;
  } else if (ext != "*") {
    UnpackOptions opts;
    opts.work = sec;
    opts.last = TopEntry(dest, install);
    opts.owned = Below(dest, install);
    // The copy's folder is the id's alone: what is there (an older copy, whatever its top
    // folder was called, or one that no record vouches for) is replaced whole once the new
    // copy is complete, unless another package lives inside it.
    const bool oneEntry = opts.owned.find('/') == std::string::npos;
    if ((owned() == idDir || oneEntry) && !holdsOtherInstall(owned(), localInfo, pkg.Id, "")) {
      opts.mode = StageMode::kReplace;
      if (owned() == idDir && path::Clean(dest) == path::Clean(idDir)) opts.last.clear();
    }
    opts.placed = &placed;
    opts.stream = stream.get();
    auto [listed, uerr] = doUnpack(fetched.got, dest, pkg.SaveContent, opts);
    if (uerr) return {std::nullopt, uerr};
    // A cancel stopped the unpack before anything went in: the installed copy at `install`,
    // and the archive it uses, stay as they were.
    if (!placed) {
      fetched.Drop();
      return {std::nullopt, Error()};
    }
    files = std::move(listed);
    if (Error e = fetched.Settle()) return {std::nullopt, e};
  }
  if (v_api::Cancelled(sec)) {
    if (!moved) DropCancelledContent(dest, install, cache, localInfo, pkg.Id, "");
    return {std::nullopt, Error()};
  }
  if (target) {
    if (Error e = DropReplaced(*target, moved ? rec.DownloadFile : file, files, cache))
      return {std::nullopt, e};
    if (Error e = DropOldFolder(*target, owned(), localInfo, cache)) return {std::nullopt, e};
  }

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
  if (!moved) {
    rec.InstallPath = install;
    rec.DownloadFile = file;
  }
  if (pkg.SaveContent) rec.ContentArray = files;

  auto place = [&rec](VaskLocalInfo& info) {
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
  };
  if (Error e = Record(localInfo, place)) return {std::nullopt, e};
  return {rec, Error()};
}

InstallResult installPkgMultiVersion(VaskLocalInfo& localInfo, const VaskPackage& pkg,
                                     bool forceClean, const std::string& ext,
                                     const v_api::DownloadOptions* sec) {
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
  const std::string cache = GetDownloadCacheDirectory();
  const std::string versionDir = path::Join(cache, Sprintf("%s-v%s", pkg.Id, pkg.Version));

  std::string file;
  bool download = false;
  if (ext != "*") {
    file = path::Join(cache, Sprintf("%s-v%s.%s", pkg.Id, pkg.Version, ext));
    if (!PathExists(file)) {
      download = true;
    } else if (forceClean || !Reusable(pkg, ext, file)) {
      download = true;  // replaces the file only once the new one is here
    } else if (ext == "zip") {
      v_api::Print(sec, Sprintf("File %s already exists, skipping downloading\n", file));
    }
  }

  VaskLocalPackage rec = RecordOf(pkg);
  rec.DownloadFile = file;

  std::string dest;
  auto placeAt = [&](const std::string& top) {
    if (ext == "*") {
      rec.InstallPath = versionDir;
    } else if (pkg.Dir == ".") {
      dest = rec.InstallPath = versionDir;
    } else if (pkg.Dir.empty()) {
      dest = versionDir;
      rec.InstallPath = path::Join(versionDir, top);
    } else {
      dest = cache;
      rec.InstallPath = path::Join(cache, pkg.Dir);
    }
  };

  // Content already at the install folder is kept only when it is recorded as this version's
  // own copy. Anything else is another version's (every version of the id shares a fixed
  // folder), or nobody's, which may be a copy left half-made: the new version replaces it.
  const bool fixedDir = !pkg.Dir.empty() && pkg.Dir != ".";
  bool unpack = false, overExisting = false, placed = false;
  std::string kept;  // the content path that stays as it is
  UnpackOptions opts;
  opts.work = sec;
  opts.placed = &placed;
  auto decide = [&] {
    unpack = overExisting = false;
    kept.clear();
    opts.mode = StageMode::kMerge;
    opts.last = TopEntry(dest, rec.InstallPath);
    opts.owned = Below(dest, rec.InstallPath);
    if (ext == "*") return;
    const std::string content = installContentPath(rec);
    if (!PathExists(content)) {
      unpack = true;
    } else if (forceClean || (ext != "emz" && !RecordedHere(localInfo, rec))) {
      // Replaced whole once the new copy is complete, unless packages other than the copies
      // of this id recorded here live inside it (then the unpack overwrites).
      VaskLocalInfo others = localInfo;
      std::erase_if(others.Packages,
                    [&rec](const VaskLocalPackage& p) { return SamePlace(p, rec); });
      if (!holdsOtherInstall(path::Join(dest, opts.last), others, pkg.Id, pkg.Version))
        opts.mode = StageMode::kReplace;
      unpack = overExisting = true;
    } else {
      kept = content;
    }
  };
  // Only a zip names its own top folder; the folders of any other kind are known now. An
  // archive that is to be unpacked is unpacked while it downloads, a zip when its central
  // directory can be read first.
  std::unique_ptr<ArchiveStream> stream;
  ZipStream* zipStream = nullptr;  // `stream`, when it is a zip's
  std::string streamDest;
  if (ext != "zip") {
    placeAt(pkg.Id);
    decide();
    if (download && unpack) stream = TarStream::Start(ext, dest, sec);
  } else if (download) {
    auto zip = StreamZip(
        pkg, sec,
        [&](const std::string& top) {
          placeAt(top);
          decide();
          return unpack ? dest : std::string();
        },
        &streamDest);
    zipStream = zip.get();
    stream = std::move(zip);
  }

  Fetched fetched{file, file};
  if (download) {
    auto [f, derr] = FetchArchive(pkg, sec, file, stream.get());
    if (derr) return {std::nullopt, derr};
    fetched = f;
  }
  if (v_api::Cancelled(sec)) {
    fetched.Drop();
    return {std::nullopt, Error()};
  }

  if (ext == "*") {
    if (Error e = EnsureDirectory(versionDir)) return {std::nullopt, e};
  } else if (ext == "zip") {
    auto [top, terr] = TopFolder(pkg, ext, fetched.got, zipStream);
    if (terr) return {std::nullopt, terr};
    placeAt(top);
    decide();
    if (!unpack || dest != streamDest) stream.reset(), zipStream = nullptr;
  }
  if (!kept.empty())
    v_api::Print(sec, Sprintf("Folder %s already exists, skipping unzipping\n", kept));
  bool moved = false;
  if (ext == "emz" || (!unpack && ext != "*")) {
    if (Error e = fetched.Settle()) return {std::nullopt, e};
  }
  if (ext == "emz") {
    auto [to, merr] = MoveIntoFolder(file, dest);
    if (merr) return {std::nullopt, merr};
    rec.DownloadFile = rec.InstallPath = to;
    unpack = false;
    moved = true;
  }
  if (unpack) {
    opts.stream = stream.get();
    auto [files, uerr] = doUnpack(fetched.got, dest, pkg.SaveContent, opts);
    if (uerr) return {std::nullopt, uerr};
    if (Error e = fetched.Settle()) return {std::nullopt, e};
    if (pkg.SaveContent) rec.ContentArray = std::move(files);
  }
  // Content that went in place of what a fixed folder held is recorded even when a cancel
  // came after it was placed: what it replaced is gone, and the old record would otherwise
  // name the new files.
  const bool tookFolder = unpack && fixedDir && overExisting;
  if (v_api::Cancelled(sec) && !(tookFolder && placed)) {
    if (unpack && !tookFolder)
      DropCancelledContent(dest, rec.InstallPath, cache, localInfo, pkg.Id, pkg.Version);
    return {std::nullopt, Error()};
  }

  if (pkg.Dir.empty() && ext != "*") {
    if (Error e = WriteApackLink(dest)) return {std::nullopt, e};
  }

  const bool fresh = unpack || forceClean || moved;
  // The other versions recorded at a fixed folder that was just unpacked describe nothing
  // that is still there.
  const bool ownsFolder = unpack && fixedDir;
  std::vector<VaskLocalPackage> dropped;
  auto place = [&rec, fresh, ownsFolder, &dropped](VaskLocalInfo& info) {
    dropped.clear();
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
      // Fresh content also brings the package's current description of it.
      if (fresh) {
        p.ContentArray = rec.ContentArray;
        p.Content = rec.Content;
        p.Name = rec.Name;
        p.Tags = rec.Tags;
        p.Build = rec.Build;
        p.ReadmeUrl = rec.ReadmeUrl;
      }
      return;
    }
    info.Packages.push_back(rec);
  };
  if (Error e = Record(localInfo, place)) return {std::nullopt, e};
  DropUnusedArchives(dropped, localInfo, cache);
  return {rec, Error()};
}

InstallResult InstallPackage(const std::string& pkgId, const std::string& version, bool forceClean,
                             const std::vector<std::string>& requiredTags,
                             const v_api::DownloadOptions* sec,
                             const std::vector<v_api::VaskSite>* siteArray,
                             VaskLocalInfo* localInfo, const VaskPackage* installPkg) {
  VaskLocalInfo read;
  if (!localInfo) {
    auto [info, err] = ReadLocalInfo();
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
  const std::string ext = getExtension(pkg.Url);
  if (ext.empty())
    return {std::nullopt, Errorf("archive Package %s, version %s, url: %s - unsupported archive",
                                 pkg.Id, pkg.Version, url::RedactText(pkg.Url))};
  if (pkg.SaveContent && ext != "zip")
    return {std::nullopt,
            Errorf("archive Package %s, version %s, url: %s - saving content is only supported "
                   "for zip archives",
                   pkg.Id, pkg.Version, url::RedactText(pkg.Url))};
  if (Error e = CheckPackagePaths(pkg)) return {std::nullopt, e};
  if (ClaimsOthersFolder(pkg, *localInfo, GetDownloadCacheDirectory(),
                         OwnedFolderOf(pkg, GetDownloadCacheDirectory())))
    return {std::nullopt, ClaimRefused(pkg)};

  if (pkg.ForceClean) return installPkgSingleVersion(*localInfo, pkg, forceClean, ver, ext, sec);
  return installPkgMultiVersion(*localInfo, pkg, forceClean, ext, sec);
}

}  // namespace kelt::vask::v_go
