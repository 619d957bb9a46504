/*
 * Installs one of the known external engines and returns the package record for the caller to
 * save. InstallEngine looks for an archive in the manifest, given by the caller or read by
 * retrieveManifest, and turns to the remotes when searchEngineInManifest finds none. The archive
 * is downloaded to a temporary folder, unpacked into a staging folder beside the engine's own, and
 * moved into place by renaming. The existing engine folder is not touched before unpacking has
 * succeeded. TempFolder objects clean up on each way out, so the early returns need no cleanup
 * code.
 */
#include "kelt_engines/kelt_engine/engine_installer.h"

#include <dirent.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/format.h"
#include "base/path.h"
#include "base/url.h"
#include "kelt_core/metadata/version.h"
#include "kelt_engines/kelt_engine/kelt_engine.h"
#include "kelt_libs/apack/apack.h"
#include "kelt_libs/apack/descriptor.h"
#include "kelt_libs/logger/logger.h"

namespace kelt::kelt_engines::kelt_engine {

using kelt_core::metadata::IdVersionOf;
using kelt_core::metadata::LocalPackage;
using kelt_core::metadata::Package;
using kelt_core::metadata::SearchManifestClosestPackage;
using kelt_libs::logger::Log;
using kelt_libs::logger::LogError;

namespace {

Error Logged(const Error& e) {
  LogError(e.Message());
  return e;
}

// A new folder "<prefix>XXXXXX"; removed with everything in it when the owner goes.
class TempFolder {
 public:
  // Only a reference is kept, so the system adapter must outlive this object; in InstallEngine the
  // params hold it.
  explicit TempFolder(kelt_libs::util::SystemAPI& system) : system_(system) {}
  ~TempFolder() {
    if (!path_.empty()) (void)system_.OSRemoveAll(path_);
  }
  Error Make(const std::string& prefix) {
    // mkdtemp writes the final name over the X characters, so it needs a writable string. path_ is
    // set only on success, which leaves the destructor nothing to remove after a failure.
    std::string templ = prefix + "XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) return PathError("mkdirtemp", templ, errno);
    path_ = templ;
    return Error();
  }
  // The folder now belongs to someone else.
  void Release() { path_.clear(); }
  const std::string& Path() const { return path_; }

 private:
  kelt_libs::util::SystemAPI& system_;
  std::string path_;
};

// The archive's file name inside the temporary folder: the last element of the URL's path,
// or a plain name when that would not be a file name of its own.
std::string ArchiveFileName(const std::string& archiveUrl, const std::string& engine) {
  // A path ending in "conan-1.2.zip" gives that name, while one ending in ".." gives "conan.zip"
  // for the engine conan. Without this check the joined path could point outside the temporary
  // folder or at the folder itself.
  auto [u, err] = url::Parse(archiveUrl);
  std::string last = err ? path::Base(archiveUrl) : u.LastPathElement();
  if (last.empty() || last == "." || last == ".." || last.find('/') != std::string::npos) {
    return engine + ".zip";
  }
  return last;
}

}  // namespace

// For "conan" this is "kelt/engines/conan" under the varnel directory. InstallEngine replaces this
// folder as a whole.
std::string EngineFolder(kelt_libs::util::VaskGoAPI& vask, const std::string& name) {
  return path::Join(vask.VarnelDirectory(), "kelt", "engines", name);
}

std::pair<EngineArchive, Error> searchEngineInManifest(const std::string& name,
                                                       const std::string& version,
                                                       const std::vector<Package>& manifest) {
  const std::string ref = IdVersionOf(name, version);
  auto [pkg, err] = SearchManifestClosestPackage(manifest, name, version, false);
  if (err) return {{}, Logged(Errorf("cannot find engine %s in manifest: %v", ref, err))};
  for (const auto& a : pkg.Archives) {
    // An archive without an architecture counts as amd64. The first match wins, so the order of
    // the archives in the manifest matters.
    if (a.OS == "linux" && (a.Arch.empty() || a.Arch == "amd64")) {
      return {{a.URL, pkg.Version, a.Signature}, Error()};
    }
  }
  return {{},
          Logged(Errorf("cannot find engine %s in manifest: no URL found for %s-%s", ref, "linux",
                        "amd64"))};
}

// Joins the packages of all ".json" files in the synced asset folder into one list. A single file
// that cannot be read or parsed fails the whole call, so the caller does not work with a partial
// manifest.
std::pair<std::vector<Package>, Error> retrieveManifest(const InstallEngineParams& params,
                                                        kelt_libs::assets::AssetsAPI& assets) {
  auto [folder, err] = assets.SyncAssetByType("assetsManifest");
  if (err) return {{}, err};
  std::vector<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) names.emplace_back(e->d_name);
    closedir(d);
  } else {
    return {{}, PathError("readdirent", folder, errno)};
  }
  // readdir gives names in no fixed order; sorting makes the order of the joined packages the same
  // on each run.
  std::sort(names.begin(), names.end());
  std::vector<Package> all;
  for (const auto& name : names) {
    if (path::Ext(name) != ".json") continue;
    const std::string file = path::Join(folder, name);
    auto [data, rerr] = params.System->OSReadFile(file);
    if (rerr) return {{}, rerr};
    std::vector<Package> pkgs;
    if (Error e = json::Unmarshal(data, pkgs)) {
      return {{}, Errorf("JSON file %s parsing error: %w", file, e)};
    }
    all.insert(all.end(), pkgs.begin(), pkgs.end());
  }
  return {all, Error()};
}

std::pair<std::shared_ptr<LocalPackage>, Error> InstallEngine(const InstallEngineParams& params) {
  const std::string& name = params.EngineName;
  const std::string& version = params.EngineVersion;
  // The name becomes a folder that is emptied and refilled: only the known engines qualify.
  if (kelt_libs::apack::installerEnginesMap.count(name) == 0) {
    return {nullptr, Logged(Errorf("cannot install engine %q: not a known engine", name))};
  }
  if (!params.Vask || !params.System || !params.Util) {
    return {nullptr, Error::New("InstallEngine: adapters are missing")};
  }
  std::vector<Package> manifest;
  // A manifest that is given but empty still counts as given: the assets are not read, and the
  // search goes on to the remotes.
  if (params.Manifest) {
    manifest = *params.Manifest;
  } else {
    Log("manifest is not provided, retrieving it via assets");
    std::shared_ptr<kelt_libs::assets::AssetsAPI> assets = params.Assets;
    if (!assets) {
      auto own = std::make_shared<kelt_libs::assets::Assets>();
      own->util = params.Util;
      own->vask = params.Vask;
      own->system = params.System;
      assets = own;
    }
    auto [read, err] = retrieveManifest(params, *assets);
    if (err) return {nullptr, Logged(Errorf("cannot retrieve manifest: %v", err))};
    manifest = std::move(read);
  }

  auto [found, serr] = searchEngineInManifest(name, version, manifest);
  // Remembered because only manifest URLs may need a base address below; a URL from the remotes is
  // used as it comes.
  const bool fromManifest = !serr;
  if (serr) {
    Log("cannot find %s engine version %s in manifest: %v, let's try to find it on remotes", name,
        version, serr);
    auto [distroUri, cerr] = params.Util->GetConfigVal("distroUri");
    // A setting that cannot be read is treated like an empty one, so both end in the same error
    // below.
    if (cerr) {
      LogError("error getting distroURI: %v", cerr);
      distroUri.clear();
    }
    if (distroUri.empty()) {
      return {nullptr,
              Logged(Errorf("distroURI is not set, cannot find %s engine version %s on remotes",
                            name, version))};
    }
    // The root address has to be set before ReadRemoteInfo, and the sites it returns are what the
    // search goes through.
    params.Vask->SetRootDistroUrl(distroUri);
    auto [sites, distroUrl, rerr] = params.Vask->ReadRemoteInfo();
    if (rerr) {
      return {nullptr, Logged(Errorf("installEngine error while reading remote url %s: %v",
                                     url::RedactText(distroUrl.String()), rerr))};
    }
    auto [pkg, perr] = params.Vask->SearchClosestPackage(name, version, &sites, false);
    // A search may end with neither a package nor an error. That case becomes an error here, so
    // pkg can be dereferenced below.
    if (!pkg && !perr) perr = Errorf("package %s not found", IdVersionOf(name, version));
    if (perr) {
      return {nullptr, Logged(Errorf("InstallEngine: engine %s not found on remotes: %v",
                                     IdVersionOf(name, version), perr))};
    }
    found = {pkg->Url, pkg->Version, pkg->Hash};
  }
  // rfind with position 0 matches only at the start, so this asks whether the URL does not begin
  // with "http". A relative "engines/conan.zip" is completed; a full URL is left alone.
  if (fromManifest && found.url.rfind("http", 0) != 0) {
    std::vector<std::string> sources;
    // The same search is repeated because EngineArchive carries no SourceUrl. If it fails,
    // makeUrlFromBase gets an empty source list.
    auto [entry, eerr] = SearchManifestClosestPackage(manifest, name, version, false);
    if (!eerr) sources.push_back(entry.SourceUrl);
    auto [full, merr] = makeUrlFromBase(found.url, *params.Util, sources);
    if (merr)
      return {nullptr, Errorf("package %s: cannot make URL for %s: %w", name,
                              url::RedactText(found.url), merr)};
    found.url = full;
  }
  // The tool runs what it unpacks here: an archive that cannot be checked is not taken.
  if (found.signature.empty()) {
    return {nullptr, Logged(Errorf("engine %s archive %s has no hash or signature; not installed",
                                   IdVersionOf(name, found.version), url::RedactText(found.url)))};
  }

  // A TMPDIR that is set but empty counts as unset. For conan the folder is then "/tmp/conan" plus
  // six random characters.
  const char* tmpEnv = std::getenv("TMPDIR");
  const std::string tmpRoot = (tmpEnv != nullptr && *tmpEnv != '\0') ? tmpEnv : "/tmp";
  TempFolder tmp(*params.System);
  if (Error e = tmp.Make(path::Join(tmpRoot, name))) return {nullptr, e};
  const std::string archive = path::Join(tmp.Path(), ArchiveFileName(found.url, name));
  if (Error e = params.Vask->DownloadFileFromURL(found.url, archive, found.signature)) {
    return {nullptr, e};
  }

  // Unpack beside the engine folder and swap only a complete copy into place, so that a
  // failed or cancelled update leaves the engine that was there usable.
  const std::string engineDir = EngineFolder(*params.Vask, name);
  const std::string enginesDir = path::Dir(engineDir);
  if (Error e = params.Vask->EnsureDirectory(enginesDir)) return {nullptr, e};
  // Staging is in the engines folder and not under the temporary root because a rename cannot
  // cross file systems, and the two may be on different ones.
  TempFolder staging(*params.System);
  if (Error e = staging.Make(path::Join(enginesDir, "." + name + ".new-"))) return {nullptr, e};
  if (Error e = params.Vask->Unzip(archive, staging.Path())) return {nullptr, e};

  TempFolder old(*params.System);
  const bool hadEngine = !params.System->OSIsNotExist(engineDir);
  if (hadEngine) {
    // Make leaves an empty folder, and POSIX rename lets a folder take the place of an empty one.
    // If this rename fails, the engine is still where it was.
    if (Error e = old.Make(path::Join(enginesDir, "." + name + ".old-"))) return {nullptr, e};
    if (Error e = params.System->OSRename(engineDir, old.Path())) return {nullptr, e};
  }
  // Between the two renames there is no engine folder. If this one fails, the previous engine is
  // moved back, and the staging folder is removed by its destructor.
  if (Error e = params.System->OSRename(staging.Path(), engineDir)) {
    if (hadEngine) (void)params.System->OSRename(old.Path(), engineDir);
    return {nullptr, e};
  }
  staging.Release();
  // The runner reads the new descriptor at the next run.
  kelt_libs::apack::ForgetEngineApack(name);

  // The record is only returned, not stored. Its version is the one found: a request with an empty
  // version that finds 1.4.0 is recorded as 1.4.0.
  auto rec = std::make_shared<LocalPackage>();
  rec->Id = name;
  rec->InstallerType = engines_api::kArchiveEngine;
  rec->Version = found.version;
  rec->Path = engineDir;
  rec->Hidden = true;
  return {rec, Error()};
}

}  // namespace kelt::kelt_engines::kelt_engine
