#include "vask/v_go/swap_intent.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "base/atomic_file.h"
#include "base/fd.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/path.h"
#include "vask/v_go/local_io.h"
#include "vask/v_go/remove_tree.h"
#include "vask/v_go/rename.h"
#include "vask/v_go/unpack_paths.h"

namespace kelt::vask::v_go {

namespace {

// What one intent file holds.
struct IntentRecord {
  std::string Place;  // the path that was replaced
  int64_t Dev = 0;    // what was there before the swap
  int64_t Ino = 0;
  std::string Aside;  // the kept staging folder: the new copy before the swap, the old after
  std::string Id, Version, InstallPath;
  bool ForceClean = false;
  // Other packages' folders inside the place (relative to it) that move into the new copy.
  std::vector<std::string> Carry;
  // The old copy waits for the caller's record of the new one too.
  bool AwaitsRecord = false;
  // A removal: the record named is the one that goes, and the new copy holds only the other
  // packages' folders that were inside.
  bool Removal = false;
};

KELT_JSON_RECORD(IntentRecord, kelt::json::Field("place", &Self::Place),
                 kelt::json::Field("dev", &Self::Dev), kelt::json::Field("ino", &Self::Ino),
                 kelt::json::Field("aside", &Self::Aside), kelt::json::Field("id", &Self::Id),
                 kelt::json::Field("version", &Self::Version),
                 kelt::json::Field("installPath", &Self::InstallPath),
                 kelt::json::Field("forceClean", &Self::ForceClean),
                 kelt::json::Field("carry", &Self::Carry),
                 kelt::json::Field("awaitsRecord", &Self::AwaitsRecord),
                 kelt::json::Field("removal", &Self::Removal, kelt::json::kOmitEmpty))

// Where the copy the swap did not put in place lies.
std::string SwappedIn(const std::string& aside) { return path::Join(aside, "swapped"); }
// Where the cache record's entries of the id before the new record are kept.
std::string PreviousIn(const std::string& aside) { return path::Join(aside, "previous.json"); }

void SyncFolder(const std::string& dir) {
  if (Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); fd.valid())
    (void)::fsync(fd.get());
}

// Whether `p` is the new copy's record that `r` describes.
bool IsNewRecord(const VaskLocalPackage& p, const IntentRecord& r) {
  return p.Id == r.Id && p.Version == r.Version && p.ForceClean == r.ForceClean &&
         path::Clean(p.InstallPath) == path::Clean(r.InstallPath);
}

bool Names(const VaskLocalInfo& info, const IntentRecord& r) {
  return std::any_of(info.Packages.begin(), info.Packages.end(),
                     [&](const VaskLocalPackage& p) { return IsNewRecord(p, r); });
}

// Whether the cache record is past the intent's change: it names the new copy, or no longer
// names the one a removal takes.
bool Recorded(const VaskLocalInfo& info, const IntentRecord& r) {
  return Names(info, r) != r.Removal;
}

// The cache record as it was before the new copy's record went in: that record goes, the
// entries of the id it replaced come back. True when anything changed.
bool Revert(VaskLocalInfo& info, const IntentRecord& r,
            const std::vector<VaskLocalPackage>& previous) {
  const size_t before = info.Packages.size();
  if (!r.Removal)
    std::erase_if(info.Packages, [&](const VaskLocalPackage& p) { return IsNewRecord(p, r); });
  bool changed = info.Packages.size() != before;
  for (const VaskLocalPackage& old : previous) {
    const bool there =
        std::any_of(info.Packages.begin(), info.Packages.end(), [&](const VaskLocalPackage& p) {
          return p.Id == old.Id && p.Version == old.Version && p.ForceClean == old.ForceClean &&
                 path::Clean(p.InstallPath) == path::Clean(old.InstallPath);
        });
    if (!there) {
      info.Packages.push_back(old);
      changed = true;
    }
  }
  return changed;
}

// A path the intent may name: below the cache, never the cache itself.
bool InCache(const std::string& cache, const std::string& p) {
  return path::IsAbs(p) && path::IsWithin(cache, p) && path::Clean(p) != path::Clean(cache);
}

// A path below a folder, written as the intent writes it: relative, clean, no way up.
bool IsInnerPath(const std::string& rel) {
  return !rel.empty() && !path::IsAbs(rel) && path::Clean(rel) == rel && rel != "." &&
         rel != ".." && rel.rfind("../", 0) != 0;
}

// Whether the swap was made: the aside holds the copy that was at the place before it.
bool HoldsOldCopy(const IntentRecord& r) {
  struct stat in;
  return ::lstat(SwappedIn(r.Aside).c_str(), &in) == 0 &&
         static_cast<int64_t>(in.st_dev) == r.Dev && static_cast<int64_t>(in.st_ino) == r.Ino;
}

// The old copy back at the place: exchanged with what stands there, or moved into a place
// that is gone.
Error PutBack(const IntentRecord& r) { return PutBackPlace(SwappedIn(r.Aside), r.Place, r.Aside); }

std::vector<std::string> IntentFiles(const std::string& cache) {
  std::vector<std::string> out;
  Fd fd(::open(cache.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return out;
  std::vector<std::string> names;
  (void)ReadFolderNames(fd.get(), names);
  for (auto& n : names)
    if (n.rfind(kSwapIntentPrefix, 0) == 0) out.push_back(std::move(n));
  return out;
}

}  // namespace

SwapIntent::SwapIntent(std::string cache, VaskLocalPackage rec, bool awaitsCaller, bool removal)
    : cache_(std::move(cache)), rec_(std::move(rec)), awaits_(awaitsCaller), removal_(removal) {
  watch_.before = [this](const std::string& place, const struct stat& old,
                         const std::string& aside) { return Write(place, old, aside); };
}

Error SwapIntent::SwapIn(StagedSwap& staged) {
  watch_.carry = staged.carry;
  return SwapStaged(staged, &watch_);
}

Error SwapIntent::SwapIn(const std::string& from, const std::string& place,
                         std::vector<std::string> carry) {
  watch_.carry = std::move(carry);
  return SwapInto(from, place, &watch_);
}

SwapIntent::~SwapIntent() {
  if (Swapped()) {
    if (Error e = Undo())
      WarnOnStandardError(Sprintf("Warning: %v; the next kelt operation tries again", e));
  }
  Drop();
}

Error SwapIntent::Write(const std::string& place, const struct stat& old,
                        const std::string& aside) {
  IntentRecord r{place,
                 static_cast<int64_t>(old.st_dev),
                 static_cast<int64_t>(old.st_ino),
                 aside,
                 rec_.Id,
                 rec_.Version,
                 rec_.InstallPath,
                 rec_.ForceClean,
                 watch_.carry,
                 awaits_,
                 removal_};
  const std::string suffix = randomSuffix();
  // Written under a copy name of the record's, and locked before it takes its own name: a
  // reader never finds an intent half-written, nor one whose writer still runs unlocked.
  const std::string copy = path::Join(cache_, kSwapIntentCopyPrefix + suffix);
  const std::string file = path::Join(cache_, kSwapIntentPrefix + suffix);
  auto failed = [&](Error e) {
    std::remove(copy.c_str());
    return Errorf("cannot note the replacement of %s before it is made: %v; it is left as it was",
                  place, e);
  };
  Fd fd(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return failed(PathError("open", copy, errno));
  if (::flock(fd.get(), LOCK_EX) != 0) return failed(LockError(copy, errno));
  if (int err = fs::WriteAll(fd.get(), json::Marshal(r)))
    return failed(PathError("write", copy, err));
  if (::fsync(fd.get()) != 0) return failed(PathError("fsync", copy, errno));
  if (std::rename(copy.c_str(), file.c_str()) != 0) return failed(PathError("rename", copy, errno));
  SyncFolder(cache_);
  fd_ = std::move(fd);
  file_ = file;
  place_ = place;
  return Error();
}

Error SwapIntent::NoteRecord(const VaskLocalInfo& info) {
  if (!awaits_ || !watch_.aside) return Error();
  previous_.clear();
  for (const VaskLocalPackage& p : info.Packages)
    if (p.Id == rec_.Id) previous_.push_back(p);
  const std::string file = PreviousIn(watch_.aside->Root());
  if (Error e = WriteFileAtomic(file, file + ".tmp", json::Marshal(previous_), 0600))
    return Errorf("cannot keep the record of the previous copy of %s: %v", place_, e);
  return Error();
}

void SwapIntent::Drop() {
  if (!fd_.valid()) return;
  std::remove(file_.c_str());
  fd_.reset();
}

void SwapIntent::Finish(const std::string& what) {
  // Every record names the new copy: the old one is an ordinary leftover now. Unmarked, it is
  // collected like any staging folder should a kill stop its deletion, so the intent goes
  // first and readers waiting for it need not wait for the deletion too. Where the mark
  // stays, the intent stays until the old copy is gone, and the next reader takes the rest.
  if (watch_.aside && !watch_.aside->Unmark()) Drop();
  if (watch_.aside) {
    if (Leftover left = watch_.aside->Remove()) WarnOnStandardError(LeftoverWarning(left, what));
    watch_.aside.reset();
  }
  Drop();
}

Error SwapIntent::Undo() {
  if (!watch_.aside) return Error();
  const std::string& aside = watch_.aside->Root();
  Error e = PutBackPlace(SwappedIn(aside), place_, aside);
  if (!e) e = CarryBack(place_, aside, watch_.carry);
  if (!e && recorded_) {
    // The cache record named the new copy already: it takes back what it held of the id.
    IntentRecord r;
    r.Id = rec_.Id;
    r.Version = rec_.Version;
    r.InstallPath = rec_.InstallPath;
    r.ForceClean = rec_.ForceClean;
    r.Removal = removal_;
    auto [written, werr] =
        UpdateLocalInfo(cache_, [&](VaskLocalInfo& info) { (void)Revert(info, r, previous_); });
    if (werr) e = Errorf("its record could not be put back: %v", werr);
  }
  if (e) {
    // Both copies stay, the intent too, for the next reader to try again.
    const std::string kept = watch_.aside->Root();
    (void)watch_.aside->Keep();
    watch_.aside.reset();
    fd_.reset();
    return Errorf("the previous copy of %s could not be put back from %s: %v", place_, kept, e);
  }
  (void)watch_.aside->Remove();
  watch_.aside.reset();
  Drop();
  return Error();
}

void Settle(std::unique_ptr<SwapIntent> intent, const std::string& what, std::function<void()> then,
            PendingReplacements* pending) {
  if (pending && intent->Swapped()) {
    pending->push_back(
        std::make_unique<PendingReplacement>(std::move(intent), what, std::move(then)));
    return;
  }
  intent->Finish(what);
  if (then) then();
}

bool HasSwapIntents(const std::string& cache) { return !IntentFiles(cache).empty(); }

bool WaitForSwaps(const std::string& cache) {
  const std::vector<std::string> intents = IntentFiles(cache);
  for (const std::string& name : intents) {
    Fd fd(::open(path::Join(cache, name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) continue;  // it went meanwhile
    // Held by its writer until every record names one copy; a kill releases it too. A file
    // system that refuses the lock leaves nothing to wait for.
    while (::flock(fd.get(), LOCK_SH) != 0 && errno == EINTR) {
    }
  }
  return !intents.empty();
}

bool Replacements::Cover(const std::string& p) {
  if (!places_) {
    places_.emplace();
    for (const std::string& name : IntentFiles(cache_)) {
      auto [text, err] = fs::ReadFile(path::Join(cache_, name));
      IntentRecord r;
      if (!err && !json::Unmarshal(text, r) && path::IsAbs(r.Place)) places_->push_back(r.Place);
    }
  }
  if (places_->empty()) return false;
  // The intents name real paths.
  const std::string real =
      path::IsWithin(cache_, p)
          ? path::Join(realPathOr(cache_), p.substr(path::Clean(cache_).size()))
          : p;
  return std::any_of(places_->begin(), places_->end(),
                     [&](const std::string& place) { return path::IsWithin(place, real); });
}

namespace {

// The intent file `file`, locked: nothing while its writer still holds it (or it went).
Fd LockDeadIntent(const std::string& file) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return fd;
  struct stat held, now;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(fd.get(), &held) != 0 ||
      ::lstat(file.c_str(), &now) != 0 || held.st_ino != now.st_ino || held.st_dev != now.st_dev)
    return Fd();
  return fd;
}

// The old copy back at the place, then the other packages' folders that had moved into the
// new one.
Error PutBackAll(const IntentRecord& r) {
  Error e = HoldsOldCopy(r) ? PutBack(r) : Error();
  if (!e) e = CarryBack(r.Place, r.Aside, r.Carry);
  return e;
}

}  // namespace

bool RepairSwaps(const std::string& cache, VaskLocalInfo& info, const RecordWriter& write,
                 const RecordedAbove* above) {
  // Copies of intents whose writer was killed before it renamed them: a live writer holds its
  // copy locked from the moment it made it.
  std::vector<std::string> names;
  if (Fd dir(::open(cache.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.valid())
    (void)ReadFolderNames(dir.get(), names);
  for (const std::string& name : names) {
    if (name.rfind(kSwapIntentCopyPrefix, 0) != 0) continue;
    const std::string file = path::Join(cache, name);
    Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.valid() && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) std::remove(file.c_str());
  }
  bool changed = false;
  for (const std::string& name : IntentFiles(cache)) {
    const std::string file = path::Join(cache, name);
    Fd fd = LockDeadIntent(file);
    if (!fd.valid()) continue;  // its writer still runs, or it went meanwhile
    auto [text, rerr] = fs::ReadFile(file);
    IntentRecord r;
    // The intent names real paths; the cache may be reached through a symbolic link.
    const std::string root = realPathOr(cache);
    const bool usable = !rerr && !json::Unmarshal(text, r) && InCache(root, r.Place) &&
                        InCache(root, r.Aside) &&
                        path::Base(r.Aside).rfind(kStagingPrefix, 0) == 0 &&
                        std::all_of(r.Carry.begin(), r.Carry.end(), IsInnerPath);
    // An intent that cannot be used may be the only pointer to an old copy: it stays.
    bool keep = !usable;
    auto cannotPutBack = [&](const Error& e) {
      keep = true;  // the aside holds the old copy or another's folder: never deleted
      WarnOnStandardError(
          Sprintf("Warning: the previous copy of %s %s could not be put back at %s after an "
                  "interrupted update: %v",
                  r.Id, r.Version, r.Place, e));
    };
    if (!usable) {
      WarnOnStandardError(
          Sprintf("Warning: %s, left by an interrupted update, cannot be used and is kept", file));
    } else if (!Recorded(info, r)) {
      if (Error e = PutBackAll(r)) cannotPutBack(e);
    } else if (r.AwaitsRecord) {
      // The cache record is past the change; the caller's record decides: it must name the
      // new copy, or no longer name the one a removal takes.
      VaskLocalPackage rec;
      rec.Id = r.Id;
      rec.Version = r.Version;
      rec.InstallPath = r.InstallPath;
      rec.ForceClean = r.ForceClean;
      const std::optional<bool> named = above && *above ? (*above)(rec) : std::nullopt;
      if (!named) continue;  // for a repair that can read it
      if (*named == r.Removal) {
        auto [prev, perr] = fs::ReadFile(PreviousIn(r.Aside));
        std::vector<VaskLocalPackage> previous;
        Error e = perr ? perr : json::Unmarshal(prev, previous);
        if (!e) e = PutBackAll(r);
        if (!e) {
          VaskLocalInfo reverted = info;
          if (Revert(reverted, r, previous)) e = write(reverted);
          if (!e) {
            info = std::move(reverted);
            changed = true;
          }
        }
        if (e) cannotPutBack(e);
      }
    }
    if (!keep) {
      if (Leftover left = RemoveKept(r.Aside)) WarnOnStandardError(LeftoverWarning(left, r.Aside));
      std::remove(file.c_str());
    }
  }
  return changed;
}

}  // namespace kelt::vask::v_go
