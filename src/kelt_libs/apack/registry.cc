/*
 * Builds, prunes and caches the map from package id to apack descriptors. A scan follows each
 * tools entry to its folder or descriptor file, and the result is kept in apackRegistry_ and
 * written as JSON in the kelt folder. Loading answers from memory when it can; otherwise it reads
 * the file and drops entries whose descriptor is gone. Removing packages edits the stored
 * registry, or scans anew when the rest no longer matches the tools registry. The registry file is
 * read and written with its lock file held, and a lock must be released before another method
 * takes it.
 */
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/atomic_file.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/record_memo.h"
#include "kelt_libs/apack/apack.h"
#include "kelt_libs/logger/logger.h"

namespace kelt::kelt_libs::apack {

using logger::Log;
using logger::LogError;

namespace {

// A folder the operation's record prunes found a moment ago is not looked at again.
std::pair<bool, Error> StatIsDir(const std::string& p) {
  // An empty answer means the look-up failed, with the reason in err. A path that exists but is no
  // folder gives false without an error, and scanForApacks then loads it as a descriptor file.
  int err = 0;
  std::optional<bool> folder = FolderForOperation(p, err);
  if (!folder) return {false, PathError("stat", p, err)};
  return {*folder, Error()};
}

std::pair<std::vector<DirEntry>, Error> ReadDirSorted(const std::string& p) {
  DIR* d = ::opendir(p.c_str());
  if (d == nullptr) return {{}, PathError("open", p, errno)};
  std::vector<DirEntry> out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool dir = e->d_type == DT_DIR;
    // Some file systems do not report the entry type, so it is asked for here. lstat does not
    // follow links, which matches d_type: a link to a folder counts as no folder, and the
    // recursive scan does not go through it.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      dir = ::lstat(path::Join(p, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::move(name), dir});
  }
  ::closedir(d);
  // readdir promises no order. Sorting by name makes the order of the descriptors found in
  // subfolders repeatable.
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return {std::move(out), Error()};
}

// Releases the registry lock when it goes.
struct RegistryUnlock {
  // These are references only, so the unlock function and the path must be declared before this
  // object and outlive it.
  util::UtilAPI& u;
  const util::UnlockFunc& f;
  const std::string& path;
  ~RegistryUnlock() { u.FileMutexUnlock(f, path); }
};

// True only when the path is known not to exist.
bool IsNotExist(const std::string& p) { return !fs::PathExists(p); }

std::pair<std::string, Error> RegistryText(const ApackRegistry& registry) {
  // A throw while marshaling becomes an ordinary Error. WriteRegistry makes the text before it
  // creates the copy, so such a failure leaves the files on disk untouched.
  try {
    if (registry.empty()) return {"{}", Error()};
    std::string text;  // straight from the entries, without a document of them first
    json::AppendMarshal(text, registry, "", " ");
    return {std::move(text), Error()};
  } catch (const std::exception& e) {
    return {"", Error::New(e.what())};
  }
}

}  // namespace

// The scan calls through these variables, so assigning to them redirects it. The files named in
// apack-link.json are the exception: they are loaded with loadApack directly.
std::function<std::pair<bool, Error>(const std::string&)> osStatFunc = StatIsDir;
std::function<std::pair<std::vector<DirEntry>, Error>(const std::string&)> osReadDirFunc =
    ReadDirSorted;
std::function<std::pair<ApackStruct, Error>(const std::string&, const std::string&,
                                            const std::string&)>
    loadapackFunc = loadApack;
std::function<std::pair<ApackStruct, Error>(const std::string&, const std::string&,
                                            const std::string&)>
    loadApackFunc = loadApack;

// A link file that is absent, unreadable or malformed gives nullopt. The folder scan then goes on
// with apack.json alone.
std::optional<ApackLink> Apack::scanApackLink(const std::string& p) {
  if (IsNotExist(p)) return std::nullopt;
  auto [text, read_err] = fs::ReadFile(p);
  if (read_err) {
    LogError("scanApackLink OSReadFile error %s", read_err);
    return std::nullopt;
  }
  ApackLink link;
  if (Error e = json::Unmarshal(text, link)) {
    LogError("scanApackLink Unmarshal error %s", e);
    return std::nullopt;
  }
  // Names are collected up to the first object, and nothing after that object is read. For
  // example, ["a.json", {...}, "b.json"] gives LinkFiles with a.json only and one element in
  // LinkData.
  for (const auto& entry : link.Link) {
    if (entry.is_string()) {
      link.LinkFiles.push_back(entry.get<std::string>());
    } else if (entry.is_object()) {
      // A member of another type than text counts as absent.
      LinkStruct data;
      (void)json::FromValue(entry, data);
      link.LinkData.push_back(std::move(data));
      break;
    }
  }
  return link;
}

// A descriptor or folder that fails is logged and left out, so one bad file does not hide the
// others and the returned error stays empty. The order of the result is linked files, then
// subfolders by name, then the folder's own apack.json.
std::pair<std::vector<ApackStruct>, Error> Apack::doScanApacksRecursively(
    const std::string& packageId, const std::string& packageVersion, const std::string& dir) {
  std::vector<ApackStruct> found;
  std::optional<ApackLink> link = scanApackLink(path::Join(dir, "apack-link.json"));
  if (link && !link->LinkFiles.empty()) {
    for (const auto& name : link->LinkFiles) {
      std::string file = path::Join(dir, name);
      if (IsNotExist(file)) continue;
      auto [apack, err] = loadApack(file, packageId, packageVersion);
      if (err) {
        LogError("doScanApacksRecursively: loadApack for %s error %s", file, err);
        continue;
      }
      found.push_back(std::move(apack));
    }
    // Each subfolder is scanned by the same rules, so the search goes a level deeper only where
    // the subfolder has a link file that asks for it.
    if (!link->LinkData.empty() && link->LinkData.front().Type == "search") {
      auto [entries, err] = osReadDirFunc(dir);
      if (err) {
        LogError("doScanApacksRecursively: os.ReadDir %s: %s", dir, err);
      } else {
        for (const auto& e : entries) {
          if (!e.dir) continue;
          auto [sub, sub_err] =
              doScanApacksRecursively(packageId, packageVersion, path::Join(dir, e.name));
          found.insert(found.end(), sub.begin(), sub.end());
        }
      }
    }
  }
  std::string own = path::Join(dir, "apack.json");
  if (!IsNotExist(own)) {
    auto [apack, err] = loadapackFunc(own, packageId, packageVersion);
    if (err) {
      LogError("doScanApacksRecursively: loadApack.json for %s error %s", own, err);
    } else {
      found.push_back(std::move(apack));
    }
  }
  return {std::move(found), Error()};
}

std::pair<std::vector<ApackStruct>, Error> Apack::scanForApacks(const std::string& packageId,
                                                                const std::string& packageVersion,
                                                                const std::string& p) {
  // The path of a tools entry may be a folder or a single descriptor. A single descriptor that
  // fails to load is an error for the caller, unlike one met inside a folder.
  auto [is_dir, stat_err] = osStatFunc(p);
  if (stat_err) {
    return {{}, Errorf("error getting file info while scanning for apack in %s: %w", p, stat_err)};
  }
  if (is_dir) return doScanApacksRecursively(packageId, packageVersion, p);
  auto [apack, err] = loadapackFunc(p, packageId, packageVersion);
  if (err) return {{}, Errorf("error apack loading at %s: %w", p, err)};
  return {{std::move(apack)}, Error()};
}

// True means the registry was changed, which callers use to decide whether the file must be
// written. An entry already there is kept, and an absent or unloadable engine descriptor is no
// error.
bool Apack::loadConanEngineApack(ApackRegistry& registry) {
  if (registry.count("conan") != 0) return false;
  const engineInfo& conan = installerEnginesMap.at("conan");
  std::string file = path::Join(Util().KeltDir(), "engines", conan.folder, conan.apackFilename);
  if (IsNotExist(file)) return false;
  auto [apack, err] = loadApackFunc(file, "conan", "");
  if (err) {
    LogError("loadConanEngineApack: loadApack for %s error %s", file, err);
    return false;
  }
  registry["conan"] = {std::move(apack)};
  return true;
}

std::string Apack::RegistryPath() { return path::Join(Util().KeltDir(), "apack_registry.json"); }

// Writes the registry file through its copy; the caller holds the registry lock.
Error Apack::WriteRegistry(const ApackRegistry& registry, bool afterCleanup) {
  // The flag chooses only the wording of errors; the text written is the same for both callers.
  const std::string what = afterCleanup ? "LoadApackRegistry" : "CreateApackRegistry";
  auto [text, marshal_err] = RegistryText(registry);
  if (marshal_err) {
    return afterCleanup
               ? Errorf("LoadApackRegistry - JSON marshaling error after cleanup: %w", marshal_err)
               : Errorf("CreateApackRegistry - JSON marshaling error: %w", marshal_err);
  }
  std::string file = RegistryPath();
  // The text goes to a ".copy" file first and is renamed over the registry at the end, so a failed
  // write leaves the old registry in place.
  AtomicFile out(file, file + ".copy");
  if (Error e = out.Create()) {
    return Errorf("%s - File create error %s: %w", what, out.copy_path(), e);
  }
  Error e = out.Write(text);
  // Close is tried only after a good write, and its error counts as a write error, because data
  // can still fail to reach the file at that point. The rename must not happen after either
  // failure.
  if (!e) e = out.Close();
  if (e) return Errorf("%s - File write error %s: %w", what, out.copy_path(), e);
  if (Error r = out.Rename()) {
    return Errorf("error renaming apack registry copy %s to %s: %w", out.copy_path(), file, r);
  }
  return Error();
}

std::pair<ApackRegistry, Error> Apack::CreateApackRegistry(const ToolsPackagesMap& toolsPkgsMap) {
  ApackRegistry registry;
  for (const auto& [id, entries] : toolsPkgsMap) {
    // The conan descriptor comes from the engines folder instead, after this loop.
    if (id == "kelt-cli" || id == "conan") continue;
    for (const auto& entry : entries) {
      if (entry.Type != "apack" && entry.Type != "tools") continue;
      // Several tools entries may share an id and version. Once one of them has given descriptors
      // the rest are skipped; one that gave none leaves no trace, so the next path is still tried.
      auto known = registry.find(id);
      if (known != registry.end() &&
          std::any_of(known->second.begin(), known->second.end(),
                      [&](const ApackStruct& a) { return a.PackageVersion == entry.Version; })) {
        continue;
      }
      auto [found, err] = scanForApacks(id, entry.Version, entry.Path);
      if (err) {
        LogError("error apack scanning for %s: %s", entry.Path, err);
        continue;
      }
      // Checked before registry[id], which would otherwise create an empty list for the id.
      if (found.empty()) continue;
      auto& list = registry[id];
      list.insert(list.end(), found.begin(), found.end());
    }
  }
  loadConanEngineApack(registry);
  // Kept in memory before the file is locked and written. If either step fails, the caller gets
  // the error together with the full registry, and later loads by this object still answer from
  // memory.
  apackRegistry_ = registry;

  std::string file = RegistryPath();
  // Cuts the five characters of ".json", so apack_registry.json is guarded by apack_registry.lock
  // beside it.
  std::string lock_path = file.substr(0, file.size() - 5) + ".lock";
  auto [unlock, lock_err] = Util().FileMutexLock(lock_path);
  if (lock_err) {
    return {registry, Errorf("error creating file mutex for %s: %v", lock_path, lock_err)};
  }
  Error e = WriteRegistry(registry, false);
  Util().FileMutexUnlock(unlock, lock_path);
  return {std::move(registry), e};
}

std::pair<ApackRegistry, Error> Apack::DropFromApackRegistry(
    const std::vector<std::pair<std::string, std::string>>& removed,
    const ToolsPackagesMap& toolsPkgsMap) {
  std::string file = RegistryPath();
  std::string lock_path = file.substr(0, file.size() - 5) + ".lock";
  auto [unlock, lock_err] = Util().FileMutexLock(lock_path);
  if (lock_err) return {{}, Errorf("error creating file mutex for %s: %v", lock_path, lock_err)};
  // An empty optional stands for "scan anew" from here on: the file was unreadable or malformed,
  // or its content cannot be kept.
  std::optional<ApackRegistry> registry;
  bool dirty = false;
  {
    // The lock lives in this inner block because CreateApackRegistry below takes the same lock
    // itself and must find it free.
    RegistryUnlock release{Util(), unlock, lock_path};
    if (auto [text, read_err] = fs::ReadFile(file); !read_err) {
      registry.emplace();
      if (Error e = json::Unmarshal(text, *registry)) registry.reset();
    }
    // What is left must still be what a scan would find: an id and version the tools registry
    // holds as a tool, and a descriptor file in place. Anything else is a stale file.
    auto held = [&toolsPkgsMap](const ApackStruct& a) {
      // These two ids follow the scan's own rules: conan comes from the engines folder and needs
      // no tools entry, while kelt-cli is left out of a scan.
      if (a.PackageId == "conan") return true;
      if (a.PackageId == "kelt-cli") return false;
      auto it = toolsPkgsMap.find(a.PackageId);
      return it != toolsPkgsMap.end() &&
             std::any_of(it->second.begin(), it->second.end(), [&a](const ToolsPackage& t) {
               return t.Version == a.PackageVersion && (t.Type == "apack" || t.Type == "tools");
             });
    };
    // Returns false at the first list that holds a stale descriptor. The registry is then only
    // partly edited, so the caller must discard it.
    auto drop = [&](ApackRegistry& reg) {
      for (auto it = reg.begin(); it != reg.end();) {
        auto& list = it->second;
        const size_t before = list.size();
        std::erase_if(list, [&](const ApackStruct& a) {
          return std::any_of(removed.begin(), removed.end(), [&a](const auto& r) {
            return r.first == a.PackageId && r.second == a.PackageVersion;
          });
        });
        dirty = dirty || list.size() != before;
        if (std::any_of(list.begin(), list.end(), [&](const ApackStruct& a) {
              return !held(a) || a.ApackFileName.empty() || IsNotExist(a.ApackFileName);
            }))
          return false;
        it = list.empty() ? reg.erase(it) : std::next(it);
      }
      return true;
    };
    // A removed id and version the tools registry still holds elsewhere is scanned for anew.
    const bool stillHeld = std::any_of(removed.begin(), removed.end(), [&](const auto& r) {
      // A probe with only the id and version filled in, which is all that held looks at.
      ApackStruct a;
      a.PackageId = r.first;
      a.PackageVersion = r.second;
      return held(a);
    });
    // With stillHeld true the registry is not edited at all, since it is thrown away in any case.
    if (stillHeld || (registry && !drop(*registry))) registry.reset();
    if (registry) {
      if (loadConanEngineApack(*registry)) dirty = true;
      // An unchanged registry is not rewritten. A failed write returns before apackRegistry_ is
      // set, so memory keeps its former content.
      if (dirty) {
        if (Error e = WriteRegistry(*registry, false)) return {{}, e};
      }
    }
  }
  if (!registry) {
    Log("the apack registry %s is not what the tools registry holds; it is created anew", file);
    return CreateApackRegistry(toolsPkgsMap);
  }
  apackRegistry_ = registry;
  return {std::move(*registry), Error()};
}

std::pair<ApackRegistry, Error> Apack::LoadApackRegistry() {
  // Once loaded, the registry is handed out as a copy without looking at the file again.
  if (apackRegistry_) return {*apackRegistry_, Error()};
  std::string file = RegistryPath();
  if (IsNotExist(file)) return {{}, Errorf("LoadApackRegistry - File does not exist: %s", file)};
  std::string lock_path = file.substr(0, file.size() - 5) + ".lock";
  auto [unlock, lock_err] = Util().FileMutexLock(lock_path);
  if (lock_err) return {{}, Errorf("error creating file mutex for %s: %v", lock_path, lock_err)};
  RegistryUnlock release{Util(), unlock, lock_path};

  auto [text, read_err] = fs::ReadFile(file);
  if (read_err) return {{}, Errorf("LoadApackRegistry - File read error %s: %w", file, read_err)};
  ApackRegistry registry;
  if (Error e = json::Unmarshal(text, registry)) {
    return {{}, Errorf("LoadApackRegistry - JSON unmarshaling error: %w", e)};
  }
  bool dirty = false;
  for (auto it = registry.begin(); it != registry.end();) {
    auto& list = it->second;
    for (auto a = list.begin(); a != list.end();) {
      // A descriptor without a file name is treated like one whose file is gone.
      if (!a->ApackFileName.empty() && !IsNotExist(a->ApackFileName)) {
        ++a;
        continue;
      }
      Log("LoadApackRegistry - Removing non-existent apack file: %s", a->ApackFileName);
      a = list.erase(a);
      dirty = true;
    }
    it = list.empty() ? registry.erase(it) : std::next(it);
  }
  // Runs after the clean-up, so a conan entry just dropped as stale is replaced if the engine's
  // descriptor is in place.
  if (loadConanEngineApack(registry)) dirty = true;
  if (dirty) {
    if (Error e = WriteRegistry(registry, true)) return {{}, e};
  }
  // Set only after any needed write has worked; after a failure the next call starts from the file
  // again.
  apackRegistry_ = registry;
  return {std::move(registry), Error()};
}

}  // namespace kelt::kelt_libs::apack
