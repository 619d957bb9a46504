#include "vask/v_go/local.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <vector>

#include "base/atomic_file.h"
#include "base/fd.h"
#include "base/filelock.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/record_memo.h"
#include "vask/v_go/cache.h"
#include "vask/v_go/local_io.h"
#include "vask/v_go/remove_tree.h"
#include "vask/v_go/staging.h"
#include "vask/v_go/swap_intent.h"

namespace kelt::vask::v_go {

std::string VaskLocalPackage::Label() const {
  std::string platform;
  if (!Os.empty() || !Arch.empty()) platform = Sprintf(" (%v/%v)", Os, Arch);
  return Sprintf("%v %v+%v%v: %v", Id, Version, Build, platform, Name);
}

bool VaskLocalPackage::IsSameAs(const VaskLocalPackage& other) const {
  return Id == other.Id && Version == other.Version && Build == other.Build && Tags == other.Tags;
}

VaskLocalPackage localRecordOf(const v_api::VaskPackage& pkg) {
  VaskLocalPackage rec;
  rec.Id = pkg.Id;
  rec.Name = pkg.Name;
  rec.Os = pkg.Os;
  rec.Arch = pkg.Arch;
  rec.Version = pkg.Version;
  rec.Build = pkg.Build;
  rec.Content = pkg.Content;
  rec.ReadmeUrl = pkg.ReadmeUrl;
  rec.Tags = pkg.Tags;
  return rec;
}

VaskLocalPackage VaskLocalInfo::AddDownload(const v_api::VaskPackage& pkg,
                                            const std::string& downloadFile,
                                            const std::string& installPath) {
  VaskLocalPackage rec = localRecordOf(pkg);
  rec.Path = pkg.Path;
  rec.DownloadFile = downloadFile;
  rec.InstallPath = installPath;
  Packages.push_back(rec);
  return rec;
}

void VaskLocalInfo::RemovePackage(const std::string& id) {
  std::erase_if(Packages, [&](const VaskLocalPackage& p) { return p.Id == id; });
}

void VaskLocalInfo::RemoveVersionedPackage(const std::string& id, const std::string& version) {
  std::erase_if(Packages, [&](const VaskLocalPackage& p) {
    return p.Id == id && (version.empty() || p.Version == version);
  });
}

std::string LocalJsonFile(const std::string& cache) { return path::Join(cache, "local.json"); }
std::string LocalLockFile(const std::string& cache) { return path::Join(cache, "local.lock"); }

std::string MarshalLocalInfo(const VaskLocalInfo& info) {
  if (!info.Packages.empty()) {
    // Written straight from the records: the cache's record holds every installed archive.
    std::string text;
    json::AppendMarshal(text, info, "", "  ");
    return text;
  }
  json::Value v = json::ToValue(info);
  if (v["packages"].is_null()) v["packages"] = json::Value::array();
  return json::Dump(v, "", "  ");
}

namespace {

// The name of a copy of local.json while it is written.
constexpr char kRecordCopyPrefix[] = "local.json.tmp.";

// The file as it is, its level checked; records are not looked at.
std::pair<VaskLocalInfo, Error> ReadFile(const std::string& file) {
  VaskLocalInfo info;
  info.MetaFile = file;
  // A writer replaces the file by rename; a FUSE home can still answer the name's old file,
  // now gone, with "no such file" for a moment. The name is then looked up again.
  for (int attempt = 0; attempt < 3 && fs::PathExists(file); ++attempt) {
    auto [data, rerr] = fs::ReadFile(file);
    if (rerr && IsNotExist(rerr) && attempt < 2) continue;
    if (rerr) return {VaskLocalInfo{}, Errorf("failed to read %s: %w", file, rerr)};
    if (Error perr = json::Unmarshal(data, info))
      return {VaskLocalInfo{}, Errorf("failed to parse local.json: %w", perr)};
    break;
  }
  if (info.FeatureLevel > kLocalFeatureLevel) {
    return {VaskLocalInfo{},
            Errorf("%v has feature level %v but your client feature level is %v. Please upgrade "
                   "your client!",
                   file, info.FeatureLevel, kLocalFeatureLevel)};
  }
  info.FeatureLevel = kLocalFeatureLevel;
  return {std::move(info), Error()};
}

// Drops records whose install path is gone and repeats of the same id, version and install
// path; true when any went. A path that a replacement in `cache` may have moved for a moment
// (or a killed one left for its repair) is not gone.
bool DropStale(VaskLocalInfo& info, const std::string& cache) {
  Replacements replacements(cache);
  auto gone = [&](const std::string& p) {
    return p.empty() || (!PresentForOperation(p, true) && !replacements.Cover(p));
  };
  std::set<std::string> seen;
  std::vector<VaskLocalPackage> kept;
  kept.reserve(info.Packages.size());
  for (auto& p : info.Packages) {
    if (gone(p.InstallPath)) continue;
    if (!seen.insert(Sprintf("%s-%s-%s", p.Id, p.Version, p.InstallPath)).second) continue;
    kept.push_back(std::move(p));
  }
  const bool dropped = kept.size() != info.Packages.size();
  info.Packages = std::move(kept);
  return dropped;
}

// The copies that writers killed mid-write left: every copy is written under the lock, which
// the caller holds, so none of them is anyone's any longer.
void DropDeadCopies(const std::string& cache) {
  std::vector<std::string> names;
  if (Fd dir(::open(cache.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.valid())
    (void)ReadFolderNames(dir.get(), names);
  for (const std::string& name : names)
    if (name.rfind(kRecordCopyPrefix, 0) == 0) std::remove(path::Join(cache, name).c_str());
}

// Writers hold the lock; each has a copy file of its own, so one that died mid-write can
// never leave a half-written copy for another to rename into place.
Error WriteLockedIn(const std::string& cache, const VaskLocalInfo& info) {
  const std::string file = path::Join(cache, "local.json");
  DropDeadCopies(cache);
  return WriteFileAtomic(file, path::Join(cache, kRecordCopyPrefix + randomSuffix()),
                         MarshalLocalInfo(info), 0666);
}

// The writer a repair under the held lock uses.
RecordWriter LockedWriterIn(const std::string& cache) {
  return [cache](const VaskLocalInfo& info) { return WriteLockedIn(cache, info); };
}

}  // namespace

Error WriteLocalInfo(const std::string& cache, const VaskLocalInfo& info) {
  auto [lock, lerr] = LockFile(LocalLockFile(cache));
  if (lerr) return lerr;
  return WriteLockedIn(cache, info);
}

namespace {

// The record as this operation pruned it already, while the file is unchanged and no
// replacement was interrupted (a repair comes first and reads the file itself).
std::optional<VaskLocalInfo> KeptRecord(const std::string& file, const std::string& cache) {
  std::optional<FileIdentity> id;
  auto kept = FindRecord<VaskLocalInfo>(file, id);
  if (!kept || HasSwapIntents(cache)) return std::nullopt;
  return *kept;
}

// Keeps the record just written for the rest of the operation; a record `change` brought
// is kept only when its install path is there, so that the next read prunes as a fresh one.
void KeepWritten(const std::string& file, const VaskLocalInfo& info,
                 const std::set<std::string>& before) {
  for (const auto& p : info.Packages)
    if (!before.count(p.InstallPath) && (p.InstallPath.empty() || !fs::PathExists(p.InstallPath))) {
      if (auto memo = RecordMemo::Current()) memo->Forget(file);
      return;
    }
  KeepRecord(file, info);
}

}  // namespace

std::pair<VaskLocalInfo, Error> UpdateLocalInfo(const std::string& cache,
                                                const std::function<void(VaskLocalInfo&)>& change) {
  auto [lock, lerr] = LockFile(LocalLockFile(cache));
  if (lerr) return {VaskLocalInfo{}, lerr};
  const std::string file = LocalJsonFile(cache);
  VaskLocalInfo info;
  if (auto kept = KeptRecord(file, cache)) {
    info = std::move(*kept);
  } else {
    auto [read, rerr] = ReadFile(file);
    if (rerr) return {VaskLocalInfo{}, rerr};
    NoteRecordDecode(file);
    info = std::move(read);
    (void)RepairSwaps(cache, info, LockedWriterIn(cache));
    DropStale(info, cache);
  }
  std::set<std::string> before;
  for (const auto& p : info.Packages) before.insert(p.InstallPath);
  change(info);
  if (Error werr = WriteLockedIn(cache, info)) {
    if (auto memo = RecordMemo::Current()) memo->Forget(file);
    return {std::move(info), werr};
  }
  KeepWritten(file, info, before);
  return {std::move(info), Error()};
}

std::pair<VaskLocalInfo, Error> ReadLocalInfo(const std::string& cache) {
  const std::string file = LocalJsonFile(cache);
  if (auto kept = KeptRecord(file, cache)) return {std::move(*kept), Error()};
  const auto id = RecordMemo::Current() ? IdentityOf(file) : std::nullopt;
  auto [info, err] = ReadFile(file);
  if (!err) NoteRecordDecode(file);
  // Only what a dead writer left is this reader's to repair; a live writer's replacement is
  // covered by its intent, and waiting for its lock would hold the reader for as long as the
  // writer is stopped.
  const bool interrupted = !err && HasDeadSwapIntents(cache);
  if (!err && !interrupted && !DropStale(info, cache)) {
    // Written whole by rename, so the file read is the one of that identity unless it was
    // replaced meanwhile, which the next look at its identity shows.
    if (auto memo = RecordMemo::Current();
        memo && id && IdentityOf(file) == id && !HasSwapIntents(cache))
      memo->Keep(file, *id, info);
    return {std::move(info), err};
  }
  if (err) return {std::move(info), err};
  // Something is stale, or a replacement was interrupted: repaired under the lock, from the
  // file as it is by then. A writer holds the lock for one write only; one that holds it for
  // longer is stopped, and the reader does not wait for it without end.
  auto [lock, lerr] = LockFileWithin(LocalLockFile(cache), ReaderWaitBound());
  if (lerr) return {VaskLocalInfo{}, Errorf("error updating local info for archives: %w", lerr)};
  auto [fresh, ferr] = ReadFile(file);
  if (ferr) return {VaskLocalInfo{}, ferr};
  if (interrupted) (void)RepairSwaps(cache, fresh, LockedWriterIn(cache));
  if (DropStale(fresh, cache)) {
    if (Error werr = WriteLockedIn(cache, fresh))
      return {VaskLocalInfo{}, Errorf("error updating local info for archives: %w", werr)};
  }
  if (!interrupted && !HasSwapIntents(cache)) KeepRecord(file, fresh);
  return {std::move(fresh), Error()};
}

Error RepairInterruptedSwaps(const std::string& cache, const RecordedAbove& above) {
  if (cache.empty() || !HasDeadSwapIntents(cache)) return Error();
  auto [lock, lerr] = LockFileWithin(path::Join(cache, "local.lock"), ReaderWaitBound());
  if (lerr) return Errorf("cannot repair an interrupted replacement: %w", lerr);
  auto [info, err] = ReadFile(path::Join(cache, "local.json"));
  if (!err) (void)RepairSwaps(cache, info, LockedWriterIn(cache), above ? &above : nullptr);
  return Error();
}

std::optional<VaskLocalPackage> findLocalPackageInInfo(const std::string& id,
                                                       const std::string& version,
                                                       const VaskLocalInfo& localInfo,
                                                       const std::vector<std::string>& tags) {
  struct Candidate {
    const VaskLocalPackage* rec;
    semver::Version ver;
  };
  std::vector<Candidate> candidates;
  for (const auto& p : localInfo.Packages) {
    if (p.Id != id || (!version.empty() && p.Version != version)) continue;
    auto [ver, err] = semver::Parse(p.Version);
    if (err) ver = semver::Version{};
    size_t times = 1;
    if (!tags.empty()) {
      times = static_cast<size_t>(std::count_if(tags.begin(), tags.end(), [&](const auto& t) {
        return std::find(p.Tags.begin(), p.Tags.end(), t) != p.Tags.end();
      }));
    }
    for (size_t i = 0; i < times; ++i) candidates.push_back({&p, ver});
  }
  if (candidates.empty()) return std::nullopt;
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return semver::Compare(b.ver, a.ver) < 0; });
  return *candidates.front().rec;
}

bool holdsOtherInstall(const std::string& folder, const VaskLocalInfo& info, const std::string& id,
                       const std::string& version) {
  for (const auto& p : info.Packages) {
    const bool own = p.Id == id && (version.empty() || p.Version == version);
    if (!own && !p.InstallPath.empty() && path::IsWithin(folder, p.InstallPath)) return true;
  }
  return false;
}

int VaskVersion::Compare(const VaskVersion& other) const {
  if (isLatest || other.isLatest) return int(isLatest) - int(other.isLatest);
  return semver::Compare(ver.value_or(semver::Version{}), other.ver.value_or(semver::Version{}));
}

std::pair<VaskVersion, Error> ParseVersion(const std::string& version) {
  if (version == "latest") return {VaskVersion{true, std::nullopt}, Error()};
  auto [v, err] = semver::Parse(version);
  if (err) return {VaskVersion{}, err};
  return {VaskVersion{false, std::move(v)}, Error()};
}

}  // namespace kelt::vask::v_go
