// The local package database, the file lock it uses, and the linking of dependencies to
// installed packages.

#include "kelt_libs/util/localdb.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <tuple>

#include "base/atomic_file.h"
#include "base/filelock.h"
#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "base/record_memo.h"
#include "kelt_libs/logger/logger.h"
#include "kelt_libs/util/system.h"
#include "kelt_libs/util/util.h"
#include "kelt_libs/util/vaskgo.h"

namespace kelt::kelt_libs::util {

using kelt_core::metadata::Dependency;
using kelt_core::metadata::LocalPackage;
using logger::Log;
using logger::LogError;

FileMutexLockFunc fileMutexLockFunc = [](const std::string& path) {
  return Util().FileMutexLock(path);
};

std::function<void(std::chrono::milliseconds)> fileMutexRetrySleep =
    [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };

namespace {

// Releases the lock on every way out of the caller's scope.
struct Unlocker {
  UnlockFunc fn;
  ~Unlocker() {
    if (fn) fn();
  }
};

// `replaced` tells whether a missing path may only be moved for a moment by a replacement in
// the archive cache: the record is not stale then.
bool Vanished(const LocalPackage& p, const std::function<bool(const std::string&)>& replaced) {
  if (p.Path.empty()) return true;
  const std::string content = p.Content.empty() ? p.Path : path::Join(p.Path, p.Content);
  if (PresentForOperation(p.Path, false) &&
      (p.Content.empty() || PresentForOperation(content, false)))
    return false;
  return !replaced(content);
}

// The database in id order, as a read answers it; a file written in that order (as most are)
// is not moved around.
void SortById(std::vector<LocalPackage>& locals) {
  auto byId = [](const LocalPackage& a, const LocalPackage& b) { return a.Id < b.Id; };
  if (std::is_sorted(locals.begin(), locals.end(), byId)) return;
  // The places are sorted and each record is moved once: a record is large, and a sort that
  // moves records would move each of a thousand many times.
  std::vector<size_t> order(locals.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&locals](size_t a, size_t b) { return locals[a].Id < locals[b].Id; });
  std::vector<LocalPackage> sorted;
  sorted.reserve(locals.size());
  for (size_t i : order) sorted.push_back(std::move(locals[i]));
  locals = std::move(sorted);
}

}  // namespace

std::pair<std::shared_ptr<const std::vector<LocalPackage>>, Error> Util::readLocalsShared(
    const std::string& dir, bool& pruned) {
  System sys;
  const std::string file = path::Join(dir, kLocalDbFile);
  pruned = false;
  std::optional<FileIdentity> id;
  if (auto kept = FindRecord<std::vector<LocalPackage>>(file, id)) return {kept, Error()};
  auto [data, rerr] = sys.OSReadFile(file);
  if (rerr) return {nullptr, Errorf("error reading file %s: %w", file, rerr)};
  auto locals = std::make_shared<std::vector<LocalPackage>>();
  if (Error e = json::Unmarshal(data, *locals)) {
    return {nullptr, Errorf("JSON file %s parsing error: %w", file, e)};
  }
  NoteRecordDecode(file);
  const size_t before = locals->size();
  std::function<bool(const std::string&)> inCache;  // made on the first missing path
  auto replaced = [&](const std::string& p) {
    if (!inCache) {
      auto [cache, cerr] = ArchiveCacheFolder(*this);
      inCache = cerr ? [](const std::string&) { return false; } : ReplacementsIn(cache);
    }
    return inCache(p);
  };
  std::erase_if(*locals, [&](const LocalPackage& lp) { return Vanished(lp, replaced); });
  SortById(*locals);
  pruned = locals->size() != before;
  std::shared_ptr<const std::vector<LocalPackage>> read = std::move(locals);
  // A pruned list is kept once it is written back.
  if (!pruned && id)
    if (auto memo = RecordMemo::Current()) memo->Keep(file, *id, read);
  return {std::move(read), Error()};
}

std::pair<std::vector<LocalPackage>, Error> Util::readLocalsUnlocked(const std::string& dir,
                                                                     bool& pruned) {
  auto [read, err] = readLocalsShared(dir, pruned);
  if (err) return {{}, err};
  return {*read, Error()};
}

std::pair<std::vector<LocalPackage>, Error> Util::ReadLocals() {
  auto [read, err] = Util::ReadLocalsShared();  // never null
  return {*read, err};
}

std::pair<std::shared_ptr<const std::vector<LocalPackage>>, Error> Util::ReadLocalsShared() {
  System sys;
  const std::string dir = KeltDir();
  const std::string lock = path::Join(dir, kLocalDbLockFile);
  auto none = std::make_shared<const std::vector<LocalPackage>>();
  if (sys.OSIsNotExist(path::Join(dir, kLocalDbFile))) return {none, Error()};

  // Written whole by rename: a read needs no lock, only writing back what it pruned does.
  bool pruned = false;
  const std::string file = path::Join(dir, kLocalDbFile);
  const std::optional<FileIdentity> readId = IdentityOf(file);
  auto [read, rerr] = readLocalsShared(dir, pruned);
  if (rerr) return {none, rerr};
  if (!pruned) return {std::move(read), Error()};
  // The lock is held for one write at a time; a holder that keeps it longer is stopped, and
  // the reader answers from what it pruned, for the next one to write back.
  auto [held, lerr] = LockFileWithin(lock, ReaderWaitBound());
  if (lerr) {
    Log("ReadLocals: the pruned records are not written back: %v", lerr);
    return {std::move(read), Error()};
  }
  // Unchanged since it was read: what was pruned is written back as it is.
  std::shared_ptr<const std::vector<LocalPackage>> locals = std::move(read);
  if (!readId || IdentityOf(file) != readId) {
    auto [again, err] = readLocalsShared(dir, pruned);
    if (err) return {none, err};
    locals = std::move(again);
  }
  if (pruned) {
    if (Error e = saveLocalsUnlocked(*locals, dir)) return {locals, e};
    keepWritten(dir, locals);
  }
  return {std::move(locals), Error()};
}

Error Util::SaveLocals(const std::vector<LocalPackage>& locals) {
  const std::string dir = KeltDir();
  const std::string lock = path::Join(dir, kLocalDbLockFile);
  auto [unlock, lerr] = fileMutexLockFunc(lock);
  if (lerr) return Errorf("SaveLocals: lock file %s creation error: %w", lock, lerr);
  Unlocker unlocker{unlock};
  Error e = saveLocalsUnlocked(locals, dir);
  // The list is the caller's, not a pruned read: the next read prunes it.
  keepWritten(dir, nullptr);
  return e;
}

// The caller holds local.lock and has just written `locals` (pruned), or null when the next
// read must read and prune the file.
void Util::keepWritten(const std::string& dir, const std::vector<LocalPackage>* locals) {
  if (!RecordMemo::Current()) return;
  if (!locals) return keepWritten(dir, std::shared_ptr<const std::vector<LocalPackage>>());
  auto sorted = std::make_shared<std::vector<LocalPackage>>(*locals);
  SortById(*sorted);
  keepWritten(dir, std::shared_ptr<const std::vector<LocalPackage>>(std::move(sorted)));
}

// The same for a list already sorted by id, kept without a copy.
void Util::keepWritten(const std::string& dir,
                       std::shared_ptr<const std::vector<LocalPackage>> sorted) {
  auto memo = RecordMemo::Current();
  if (!memo) return;
  const std::string file = path::Join(dir, kLocalDbFile);
  auto id = sorted ? IdentityOf(file) : std::nullopt;
  if (!id) {
    memo->Forget(file);
    return;
  }
  memo->Keep(file, *id, std::move(sorted));
}

Error Util::UpdateLocals(const UpdateLocalsFunc& change) {
  System sys;
  const std::string dir = KeltDir();
  const std::string lock = path::Join(dir, kLocalDbLockFile);
  auto [unlock, lerr] = fileMutexLockFunc(lock);
  if (lerr) return Errorf("UpdateLocals: lock file %s creation error: %w", lock, lerr);
  Unlocker unlocker{unlock};
  std::vector<LocalPackage> locals;
  // Checked under the lock: another process may create the file meanwhile.
  if (!sys.OSIsNotExist(path::Join(dir, kLocalDbFile))) {
    bool pruned = false;
    auto [read, err] = readLocalsUnlocked(dir, pruned);
    if (err) return err;
    locals = std::move(read);
  }
  const bool memo = RecordMemo::Current() != nullptr;
  std::set<std::tuple<std::string, std::string, std::string, std::string>> read;
  if (memo)
    for (const LocalPackage& p : locals) read.emplace(p.Id, p.Version, p.Path, p.Content);
  if (Error e = change(locals)) return e;
  if (Error e = saveLocalsUnlocked(locals, dir)) return e;
  if (!memo) return Error();
  // What was read is pruned already; a record the change brought is kept only when its
  // folder is there, so that the next read of this operation prunes just as a fresh one.
  const bool present = std::none_of(locals.begin(), locals.end(), [&](const LocalPackage& p) {
    return !read.count({p.Id, p.Version, p.Path, p.Content}) &&
           Vanished(p, [](const std::string&) { return false; });
  });
  keepWritten(dir, present ? &locals : nullptr);
  return Error();
}

// The caller holds local.lock. Any failure leaves local.json as it was and no copy behind.
Error Util::saveLocalsUnlocked(const std::vector<LocalPackage>& locals, const std::string& dir) {
  const std::string file = path::Join(dir, kLocalDbFile);
  AtomicFile out(file, path::Join(dir, kLocalDbCopyFile));
  if (Error e = out.Create()) {
    return Errorf("SaveLocals: failed to create temp file %s: %w", out.copy_path(), e);
  }
  // An empty database is written as [] (readers take null the same way). The text is written
  // straight from the records, not through a document of a thousand records' values.
  std::string text = "[]";
  if (!locals.empty()) {
    text.clear();
    json::AppendMarshal(text, locals, "", " ");
  }
  if (Error e = out.Write(text)) {
    return Errorf("SaveLocals: failed to write to %s: %w", out.copy_path(), e);
  }
  if (Error e = out.Close())
    return Errorf("SaveLocals: failed to close %s: %w", out.copy_path(), e);
  if (Error e = out.Rename()) {
    return Errorf("SaveLocals: failed to rename %s to %s: %w", out.copy_path(), file, e);
  }
  return Error();
}

std::pair<UnlockFunc, Error> Util::FileMutexLock(const std::string& lock_path) {
  System sys;
  const std::string dir = path::Dir(lock_path);
  if (sys.OSIsNotExist(dir)) {
    Log("FileMutexLock: directory %s does not exist", dir);
    if (Error e = sys.OSMkdirAll(dir, 0755)) {
      LogError("FileMutexLock: failed to create directory %s: %v", dir, e);
      return {nullptr, e};
    }
  }
  if (lock_path.empty()) return {nullptr, Error::New("FileMutexLock: empty lock file path")};

  Error last;
  for (int attempt = 1; attempt <= kFileMutexAttempts; ++attempt) {
    // Waits without limit while another holder keeps the lock; only open and lock errors
    // come back here.
    auto [lock, err] = LockFile(lock_path);
    if (!err) {
      auto held = std::make_shared<FileLock>(std::move(lock));
      return {[held] { held->Unlock(); }, Error()};
    }
    last = err;
    LogError("FileMutexLock: error locking file %s: %v", lock_path, err);
    LogError("FileMutexLock: retrying... (attempt %d of %d)", attempt, kFileMutexAttempts);
    fileMutexRetrySleep(std::chrono::milliseconds(100 * attempt));
  }
  return {nullptr, last};
}

void Util::FileMutexUnlock(const UnlockFunc& unlock, const std::string&) {
  if (unlock) unlock();
}

namespace {

// The installed records by reference, and by id and version, viewed in the caller's list.
using LocalIndex = std::map<std::string_view, const LocalPackage*>;
using IdVersionIndex = std::map<std::pair<std::string_view, std::string_view>, const LocalPackage*>;
// The copy each linked record gets, made once and only for a record a dependency links to.
using LinkedCopies = std::map<const LocalPackage*, std::shared_ptr<LocalPackage>>;

void LinkDependencies(std::vector<Dependency>& deps, const LocalIndex& by_ref,
                      const IdVersionIndex& by_id, LinkedCopies& copies) {
  for (Dependency& d : deps) {
    if (d.InstallerType == "archive" || !d.Path.empty()) {
      const LocalPackage* record = nullptr;
      if (!d.Reference.empty()) {
        if (auto it = by_ref.find(d.Reference); it != by_ref.end()) record = it->second;
      } else if (auto it = by_id.find({d.Id, d.Version}); it != by_id.end()) {
        record = it->second;
      }
      if (record) {
        auto& found = copies[record];
        if (!found) found = std::make_shared<LocalPackage>(*record);
        d.LocalPackage = found;
        if (d.Path.empty()) d.Path = found->Path;
        if (d.Reference.empty()) d.Reference = found->Reference;
        if (d.PackageType.empty()) d.PackageType = found->PackageType;
      }
    }
    LinkDependencies(d.CrossBoundary, by_ref, by_id, copies);
  }
}

}  // namespace

void Util::UpdateDependenciesWithLocalPkgs(std::vector<Dependency>& deps,
                                           const std::vector<LocalPackage>& locals) {
  LocalIndex by_ref;
  IdVersionIndex by_id;
  for (const LocalPackage& p : locals) {
    if (!p.Reference.empty()) {
      by_ref.emplace(p.Reference, &p);  // the first entry for a key wins
    } else {
      by_id.emplace(std::make_pair(std::string_view(p.Id), std::string_view(p.Version)), &p);
    }
  }
  LinkedCopies copies;
  LinkDependencies(deps, by_ref, by_id, copies);
}

std::string Util::ConvertToFromUnc(bool use_prefix, const std::string& p) {
  const std::string_view prefix = kUncPrefix;
  const bool has = std::string_view(p).starts_with(prefix);
  if (use_prefix) return has ? p : std::string(prefix) + p;
  return has ? p.substr(prefix.size()) : p;
}

}  // namespace kelt::kelt_libs::util
