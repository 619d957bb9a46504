// The tools registry (tools.json) and the SDK registry (sdks.json) in the maker's folder.
#include "kelt_core/commands/internal/registries.h"

#include <memory>
#include <string_view>
#include <unordered_set>

#include "base/atomic_file.h"
#include "base/defer.h"
#include "base/filelock.h"
#include "base/path.h"
#include "base/record_memo.h"
#include "kelt_core/commands/internal/core.h"
#include "kelt_core/metadata/version.h"
#include "kelt_libs/logger/logger.h"
#include "kelt_libs/util/localdb.h"

namespace kelt::kelt_core::commands {

using kelt_core::metadata::ToolsPackage;
using kelt_libs::logger::Log;
using kelt_libs::logger::LogError;

namespace {

// A registry, its copy and its lock share one folder, so the copy can be renamed over the registry
// within one file system. The lock has to be a separate file: a write replaces the registry by a
// rename, and a lock on the old file would not hold off those who open the new one.
constexpr const char* kToolsFile = "tools.json";
constexpr const char* kToolsCopyFile = "toolsCopy.json";
constexpr const char* kToolsLockFile = "tools.json.lock";
constexpr const char* kSDKsFile = "sdks.json";
constexpr const char* kSDKsCopyFile = "sdks.json.copy";
constexpr const char* kSDKsLockFile = "sdks.json.lock";

// Letter case ignored (ASCII), as the codec matches keys; paths are mostly equal as they are,
// and a sync compares every installed package's path.
bool asciiEqualFold(std::string_view a, std::string_view b) {
  return a == b || json::detail::KeyEqualFold(a, b);
}

std::string varnelDir(Core& c) { return path::Dir(c.util->KeltDir()); }

}  // namespace

// --- tools.json ---------------------------------------------------------------------------

bool pathEqualFold(std::string_view a, std::string_view b) {
  // Views of the paths without the prefix, never copies of them.
  auto bare = [](std::string_view p) {
    if (p.starts_with(kelt_libs::util::kUncPrefix))
      p.remove_prefix(std::string_view(kelt_libs::util::kUncPrefix).size());
    return p;
  };
  return asciiEqualFold(bare(a), bare(b));
}

namespace {

ToolsPackage toolsEntryOf(const LocalPackage& pkg) {
  ToolsPackage e;
  e.Version = pkg.Version;
  e.Path = pkg.Path;
  e.Type = pkg.PackageType;
  return e;
}

bool isOverwriteRequired(const ToolsPackage& stored, const LocalPackage& pkg) {
  return stored.Version != pkg.Version || !pathEqualFold(stored.Path, pkg.Path) ||
         stored.Type != pkg.PackageType;
}

void addTool(ToolsPackagesMap& reg, const LocalPackage& pkg, bool& changed) {
  auto& list = reg[pkg.Id];
  if (list.empty()) {
    list = {toolsEntryOf(pkg)};
    changed = true;
    return;
  }
  // Compares with the first entry alone. A difference puts this package in place of the whole
  // list; without one, the code goes on to the ordinary search and the other entries stay.
  if (pkg.Overwrite && isOverwriteRequired(list.front(), pkg)) {
    list = {toolsEntryOf(pkg)};
    changed = true;
    return;
  }
  ToolsPackage* found = nullptr;
  for (auto& e : list) {
    if (e.Version == pkg.Version && pathEqualFold(e.Path, pkg.Path)) {
      found = &e;
      break;
    }
  }
  if (found == nullptr) {
    list.push_back(toolsEntryOf(pkg));
    changed = true;
    return;
  }
  // This check is stricter than the search above: the prefix counts, while letter case still does
  // not. If some entry has the package's form already, nothing is rewritten and `changed` is left
  // alone.
  bool sameIgnoringCase = false;
  for (const auto& e : list)
    sameIgnoringCase |= e.Version == pkg.Version && asciiEqualFold(e.Path, pkg.Path);
  if (!sameIgnoringCase) {
    // The stored path differed only by the long-path prefix: keep the package's form.
    found->Path = pkg.Path;
    changed = true;
  }
}

void removeTool(ToolsPackagesMap& reg, const LocalPackage& pkg, bool& changed) {
  auto it = reg.find(pkg.Id);
  if (it == reg.end()) return;
  auto& list = it->second;
  for (auto e = list.begin(); e != list.end(); ++e) {
    if (e->Version == pkg.Version && asciiEqualFold(e->Path, pkg.Path)) {
      list.erase(e);
      changed = true;
      break;
    }
  }
  if (list.empty()) {
    reg.erase(it);
    changed = true;
  }
}

// Removes vanished folders (those in `present` were found a moment ago and are not looked at
// again), then on each folder every version but the highest (the earliest of equal ones).
void pruneTools(ToolsPackagesMap& reg, const std::unordered_set<std::string_view>& present,
                bool& changed) {
  for (auto it = reg.begin(); it != reg.end();) {
    auto& list = it->second;
    // Runs from the back, so an erase moves just entries that were already checked. `i-- > 0` also
    // suits the unsigned index: with two entries the body sees 1, then 0, and the loop ends.
    for (size_t i = list.size(); i-- > 0;) {
      // The disk is asked last, after the cheap tests. `present` is matched by exact text, so a
      // stored path in other letter case is still looked up on disk.
      if (list[i].Path.empty() ||
          (!present.count(list[i].Path) && !PresentForOperation(list[i].Path, false))) {
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        changed = true;
      }
    }
    if (list.empty()) {
      it = reg.erase(it);
      continue;
    }
    if (list.size() > 1) {
      // Each version text is read once per id.
      std::map<std::string, std::optional<metadata::SemVer>> versions;
      // The returned reference stays valid while later calls add versions, since std::map does not
      // move its elements; `mine` below relies on that. A version that cannot be read is stored as
      // an empty optional, so it is not parsed again.
      auto versionOf = [&](const std::string& v) -> const std::optional<metadata::SemVer>& {
        auto f = versions.find(v);
        if (f != versions.end()) return f->second;
        auto [sv, err] = metadata::PkgSemVer(v, "");
        return versions[v] = err ? std::nullopt : std::optional<metadata::SemVer>(sv);
      };
      // Going from the back lets the earliest of equal versions survive. For 1.2.0, 1.10.0, 1.10.0
      // in one folder, i = 2 is dropped for its equal at 1, i = 1 stays because 1.2.0 is lower,
      // and i = 0 is dropped for 1.10.0. Erased entries no longer count, so a folder does not lose
      // its last entry here.
      for (size_t i = list.size(); i-- > 0;) {
        const auto& mine = versionOf(list[i].Version);
        bool drop = false;
        for (size_t j = 0; !drop && j < list.size(); ++j) {
          if (j == i || !asciiEqualFold(list[j].Path, list[i].Path)) continue;
          const auto& other = versionOf(list[j].Version);
          // An entry whose version cannot be read gives way to any other entry of its folder
          // and pushes none out; in a folder of its own it stays, so locate still lists it.
          drop = !mine || (other && semver::Compare(*other, *mine) >= 0);
        }
        if (drop) {
          list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
          changed = true;
        }
      }
    }
    ++it;
  }
}

std::string toolsJSON(const ToolsPackagesMap& reg) {
  if (reg.empty()) return "{}";
  std::string text;  // straight from the entries, without a document of them first
  json::AppendMarshal(text, reg, "", " ");
  return text;
}

}  // namespace

std::pair<ToolsPackagesMap, Error> Core::SyncTools(const std::vector<LocalPackage>& added,
                                                   const std::vector<LocalPackage>& removed) {
  return syncTools(*this, added, removed, false);
}

std::pair<ToolsPackagesMap, Error> syncTools(Core& c, const std::vector<LocalPackage>& added,
                                             const std::vector<LocalPackage>& removed,
                                             bool addedPresent) {
  auto [shared, err] = syncToolsShared(c, added, removed, addedPresent);
  return {shared ? *shared : ToolsPackagesMap{}, err};
}

// Loads the registry, merges the two lists, refreshes the program's own entry, prunes, and writes
// if anything changed. The result may be shared with the memo, so it is const. With an error the
// pointer is null, except after a failed rename, when the new records come along with it.
std::pair<std::shared_ptr<const ToolsPackagesMap>, Error> syncToolsShared(
    Core& c, const std::vector<LocalPackage>& added, const std::vector<LocalPackage>& removed,
    bool addedPresent) {
  const std::string dir = varnelDir(c);
  const std::string file = path::Join(dir, kToolsFile);
  const std::string lockPath = path::Join(dir, kToolsLockFile);
  // A writer holds the lock for one write; one that holds it longer is stopped, and this
  // sync then answers from the records without writing. Without the lock nothing is written:
  // two writers would share the copy file.
  auto [held, lerr] = LockFileWithin(lockPath, ReaderWaitBound());
  if (lerr)
    Log("SyncTools: lock file %s creation error: %s; tools.json is not written", lockPath, lerr);

  ToolsPackagesMap reg;
  std::optional<FileIdentity> id;
  // What the memo holds as read, under `id`, already.
  std::shared_ptr<const ToolsPackagesMap> kept = FindRecord<ToolsPackagesMap>(file, id);
  if (kept) {
    reg = *kept;
  } else if (!c.system->OSIsNotExist(file)) {
    auto [data, rerr] = c.system->OSReadFile(file);
    // Stopping here protects the file: going on with an empty map would write a registry that has
    // lost its entries.
    if (rerr) return {nullptr, rerr};
    if (!data.empty()) {
      // Broken text does not fail the sync as long as the file can be removed. What was decoded so
      // far is cleared, and the registry is built again from `added` and the program's own entry.
      if (Error perr = json::Unmarshal(data, reg)) {
        reg.clear();
        LogError("tools.json parsing error; file will be removed; %s", perr);
        if (Error derr = c.system->OSRemove(file))
          return {nullptr, Errorf("the content of tools.json is corrupted; file cannot be removed, "
                                  "the error: %s",
                                  derr)};
      }
      NoteRecordDecode(file);
    }
  }

  bool changed = false;
  // Additions go first, so a package in both lists has its entry taken out again.
  for (const auto& pkg : added) addTool(reg, pkg, changed);
  for (const auto& pkg : removed) removeTool(reg, pkg, changed);

  const auto& [exePath, eerr] = c.programPath();
  if (eerr) return {nullptr, Errorf("sync tools: failed to get executable path: %s", eerr)};

  if (!isTestEnvironment(exePath)) {
    ToolsPackage self;
    self.Version = c.keltVersion();
    self.Path = exePath;
    self.Type = "system";
    auto& list = reg[std::string(metadata::kToolsSelfId)];
    // Another state, be it several entries, an old version or a different path, is replaced by the
    // one current entry.
    if (list.size() != 1 || !(list.front() == self)) {
      list = {self};
      changed = true;
    }
  }

  std::unordered_set<std::string_view> present;
  if (addedPresent) {
    present.reserve(added.size());
    for (const auto& pkg : added) present.insert(pkg.Path);
  }
  pruneTools(reg, present, changed);

  if (!changed && kept) return {std::move(kept), Error()};
  auto shared = std::make_shared<const ToolsPackagesMap>(std::move(reg));
  // Without the lock the merged records still go to the caller, while the file keeps its old
  // content.
  if (changed && !lerr) {
    AtomicFile out(file, path::Join(dir, kToolsCopyFile));
    if (Error e = out.Create())
      return {nullptr, Errorf("%s creation error: %s", out.copy_path(), e)};
    if (Error e = out.Write(toolsJSON(*shared)))
      return {nullptr, Errorf("%s FileWrite error: %s", out.copy_path(), e)};
    if (Error e = out.Close())
      return {nullptr, Errorf("%s FileWrite error: %s", out.copy_path(), e)};
    if (Error e = out.Rename()) {
      // The new records are returned with the error, but the memo must not go on answering for a
      // file whose replacement failed.
      if (auto memo = RecordMemo::Current()) memo->Forget(file);
      return {shared, e};
    }
    KeepRecord(file, shared);
  } else if (!changed && id && !lerr) {
    // Nothing changed and the memo had no record to return, so the records are kept under `id` as
    // FindRecord left it, while the lock is still held.
    if (auto memo = RecordMemo::Current()) memo->Keep(file, *id, shared);
  }
  return {std::move(shared), Error()};
}

// --- SDK records --------------------------------------------------------------------------

std::vector<std::string> parseSDKArrayString(std::string_view text) {
  auto isBlank = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; };
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  if (text.empty() || text == "[]") return {};
  while (!text.empty() && (text.front() == '[' || text.front() == ']')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '[' || text.back() == ']')) text.remove_suffix(1);
  std::vector<std::string> tags;
  size_t pos = 0;
  while (true) {
    size_t open = text.find('\'', pos);
    if (open == std::string_view::npos) break;
    size_t close = text.find('\'', open + 1);
    if (close == std::string_view::npos) break;
    if (close > open + 1) tags.emplace_back(text.substr(open + 1, close - open - 1));
    pos = close + 1;
  }
  return tags;
}

// The list property wins over the single one whenever its text is not empty, even if it gives no
// tags: with "[]" the result is empty and "sdkLtsTag" is not looked at.
std::vector<std::string> sdkLtsTags(const std::map<std::string, std::string>& props) {
  if (auto it = props.find("sdkLtsTags"); it != props.end() && !it->second.empty())
    return parseSDKArrayString(it->second);
  if (auto it = props.find("sdkLtsTag"); it != props.end() && !it->second.empty())
    return {it->second};
  return {};
}

// UserAdded is not set here; ConsolidateZeSDKs takes extensions marked with it from the stored
// records.
SDKPackage SDKPackageFromLocalPackage(const LocalPackage& pkg) {
  SDKPackage s;
  s.Id = pkg.Id;
  s.Version = pkg.Version;
  s.Label = pkg.Label;
  s.Description = pkg.Description;
  if (auto it = pkg.KeltPropertyMap.find("icon"); it != pkg.KeltPropertyMap.end())
    s.Icon = it->second;
  s.PackageType = pkg.PackageType;
  s.KeltPropertyMap = pkg.KeltPropertyMap;
  s.InstallerType = pkg.InstallerType;
  for (const auto& d : pkg.Dependencies) {
    SDKPackage dep;
    dep.Id = d.Id;
    dep.Version = d.Version;
    s.Dependencies.push_back(std::move(dep));
  }
  s.Path = pkg.Path;
  s.SubPackage = pkg.SubPackage;
  s.Hidden = pkg.Hidden;
  s.RestrictedType = pkg.RestrictedType;
  s.ContactUrl = pkg.ContactUrl;
  return s;
}

// Builds one record per version of the root package in a single pass, whatever the order of the
// list. Extensions that come before their root wait in `parked` under their tags. An extension
// tagged v2.6 and v2.7 goes to both records; if no root of version v2.7 turns up, that copy is
// dropped at the end.
std::vector<ZeSDK> CreateZeSDKs(const std::vector<SDKPackage>& pkgs, const std::string& rootId) {
  std::map<std::string, ZeSDK> records;
  std::map<std::string, std::vector<SDKPackage>> parked;
  for (const auto& p : pkgs) {
    auto tags = sdkLtsTags(p.KeltPropertyMap);
    // A root without tags makes no record either. Beyond that a root's tags play no part: its
    // Version names the record.
    if (tags.empty()) continue;
    if (p.Id == rootId && p.PackageType == "sdk") {
      auto existing = records.find(p.Version);
      if (existing != records.end()) {
        // A second root of the same version: keep what was gathered for the first.
        existing->second.Extensions.front() = p;
        continue;
      }
      ZeSDK rec;
      rec.Id = p.Version;
      rec.Label = "Zendrel SDK " + p.Version;
      rec.Description = "Varnel Zendrel SDK " + p.Version;
      // The root goes in first, as the branch for a second root of this version replaces
      // `Extensions.front()`.
      rec.Extensions.push_back(p);
      if (auto pk = parked.find(p.Version); pk != parked.end()) {
        for (auto& ext : pk->second) rec.Extensions.push_back(std::move(ext));
        parked.erase(pk);
      }
      records.emplace(p.Version, std::move(rec));
      continue;
    }
    for (const auto& tag : tags) {
      if (auto r = records.find(tag); r != records.end())
        r->second.Extensions.push_back(p);
      else
        parked[tag].push_back(p);
    }
  }
  std::vector<ZeSDK> out;
  // Map order is text order, so "v2.10.0" comes before "v2.9.0".
  for (auto& [version, rec] : records) out.push_back(std::move(rec));
  return out;
}

std::vector<ZeSDK> CreateZeSDKsFromLocalPackages(const std::vector<LocalPackage>& pkgs,
                                                 const std::string& rootId) {
  std::vector<SDKPackage> sdkPkgs;
  sdkPkgs.reserve(pkgs.size());
  for (const auto& p : pkgs) sdkPkgs.push_back(SDKPackageFromLocalPackage(p));
  return CreateZeSDKs(sdkPkgs, rootId);
}

// Carries over user-added extensions and nothing else from the stored records, so an uninstalled
// package disappears. A stored record without a fresh one of the same Id is dropped together with
// its user-added extensions.
std::vector<ZeSDK> ConsolidateZeSDKs(std::vector<ZeSDK> fresh, const std::vector<ZeSDK>& stored) {
  for (const auto& old : stored) {
    for (auto& rec : fresh) {
      if (rec.Id != old.Id) continue;
      for (const auto& ext : old.Extensions)
        if (ext.UserAdded) rec.Extensions.push_back(ext);
      break;
    }
  }
  return fresh;
}

// --- sdks.json ----------------------------------------------------------------------------

namespace {

std::string sdksFile(Core& c) { return path::Join(varnelDir(c), kSDKsFile); }

// A missing or empty file counts as no records, but broken text is an error and the file stays.
// Unlike tools.json it cannot simply be built again from the installed packages, because the
// user-added extensions are read from here.
std::pair<std::vector<ZeSDK>, Error> readRegisteredZeSDKs(Core& c) {
  const std::string file = sdksFile(c);
  if (c.system->OSIsNotExist(file)) return {{}, Error()};
  auto [data, err] = c.system->OSReadFile(file);
  if (err) return {{}, Errorf("could not read sdks.json file with error: %w", err)};
  if (data.empty()) return {{}, Error()};
  std::vector<ZeSDK> stored;
  if (Error perr = json::Unmarshal(data, stored))
    return {{}, Errorf("unable to read and parse sdks.json %s with error: %w", file, perr)};
  return {stored, Error()};
}

// The records as sdks.json holds them: every field written, a package's own dependencies as a
// list even when it has none.
std::string sdksJSON(const std::vector<ZeSDK>& records) {
  if (records.empty()) return "[]";
  json::Value v = json::ToValue(records);
  for (auto& rec : v) {
    if (!rec["extensions"].is_array()) continue;
    for (auto& ext : rec["extensions"])
      if (ext["dependencies"].is_null()) ext["dependencies"] = json::Value::array();
  }
  return json::Dump(v, "", " ");
}

Error saveZeSDKs(Core& c, const std::vector<ZeSDK>& records) {
  const std::string dir = varnelDir(c);
  const std::string lockPath = path::Join(dir, kSDKsLockFile);
  auto [release, lerr] = createLock(lockPath);
  if (lerr) return Errorf("SyncSDKs: lock file %s creation error: %w", lockPath, lerr);
  // Declared before `out`, so the file object is destroyed first and the lock is released after
  // it.
  Defer unlock([&release = release, &lockPath] { cleanupLock(release, lockPath); });

  std::string text = sdksJSON(records);
  AtomicFile out(path::Join(dir, kSDKsFile), path::Join(dir, kSDKsCopyFile));
  if (Error e = out.Create())
    return Errorf("could not create sdks.json copy file with error: %w", e);
  if (Error e = out.Write(text))
    return Errorf("could not write sdks.json copy file with error: %w", e);
  if (Error e = out.Close()) return Errorf("could not close sdks.json copy file with error: %w", e);
  if (Error e = out.Rename()) return Errorf("could not replace sdks.json file with error: %w", e);
  Log("wrote zesdks to sdks.json file: %s", out.path());
  return Error();
}

}  // namespace

std::pair<std::vector<ZeSDK>, Error> Core::GetSDKs(
    const std::optional<std::vector<LocalPackage>>& pkgs, const std::string& rootId) {
  // The caller's list, else the database as read: only looked at, never copied.
  std::shared_ptr<const std::vector<LocalPackage>> read;
  // No value means the database is read; an empty list is taken as it is, as no packages. `read`
  // keeps the shared list alive after this block.
  if (!pkgs) {
    auto [shared, err] = util->ReadLocalsShared();
    if (err) return {{}, Errorf("GetSDKs: failed to read local packages: %w", err)};
    read = std::move(shared);
  }
  auto fresh = CreateZeSDKsFromLocalPackages(pkgs ? *pkgs : *read, rootId);
  auto [stored, serr] = readRegisteredZeSDKs(*this);
  // A failed read ends the call, so a sync does not write records that lack the user's extensions.
  if (serr) return {{}, serr};
  return {ConsolidateZeSDKs(std::move(fresh), stored), Error()};
}

// Takes no core lock of its own, and saveZeSDKs locks just the write. The caller has to hold the
// core lock, as SyncSDKs does, to keep another sync from writing between the read and the write.
std::pair<std::vector<ZeSDK>, Error> syncSDKsUnlocked(
    Core& c, const std::optional<std::vector<LocalPackage>>& pkgs, const std::string& rootId) {
  auto [records, err] = c.GetSDKs(pkgs, rootId);
  if (err) return {{}, err};
  if (Error e = saveZeSDKs(c, records)) return {{}, e};
  return {records, Error()};
}

std::pair<std::vector<ZeSDK>, Error> Core::SyncSDKs(
    const std::optional<std::vector<LocalPackage>>& pkgs, const std::string& rootId) {
  // A safety net once the lock is released; a failure is on the progress already.
  Defer cleanup([this] { (void)lockCleanUp(); });
  auto [release, lerr] = steps.lockCore();
  if (lerr) return {{}, Errorf("SyncSDKs: core lock error: %w", lerr)};
  // Defers run in reverse order, so this release comes before `cleanup`. If locking failed,
  // `cleanup` still runs. `release` may be empty, hence the check.
  Defer unlock([&release = release] {
    if (release) release();
  });
  return syncSDKsUnlocked(*this, pkgs, rootId);
}

}  // namespace kelt::kelt_core::commands
