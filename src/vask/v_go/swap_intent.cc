#include "vask/v_go/swap_intent.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/atomic_file.h"
#include "base/fd.h"
#include "base/filelock.h"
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
  // The name of the empty file that marks the old copy (see SwapWatch); none in intents of
  // earlier versions, which know it by its device and inode numbers only.
  std::string Mark;
  // The writer, for a reader that waits for it to say whom it waits for.
  int64_t Pid = 0;
  // A removal that puts nothing in the old copy's place.
  bool TakeAway = false;
};

KELT_JSON_RECORD(IntentRecord, kelt::json::Field("place", &Self::Place),
                 kelt::json::Field("dev", &Self::Dev), kelt::json::Field("ino", &Self::Ino),
                 kelt::json::Field("aside", &Self::Aside), kelt::json::Field("id", &Self::Id),
                 kelt::json::Field("version", &Self::Version),
                 kelt::json::Field("installPath", &Self::InstallPath),
                 kelt::json::Field("forceClean", &Self::ForceClean),
                 kelt::json::Field("carry", &Self::Carry),
                 kelt::json::Field("awaitsRecord", &Self::AwaitsRecord),
                 kelt::json::Field("removal", &Self::Removal, kelt::json::kOmitEmpty),
                 kelt::json::Field("mark", &Self::Mark, kelt::json::kOmitEmpty),
                 kelt::json::Field("pid", &Self::Pid, kelt::json::kOmitEmpty),
                 kelt::json::Field("takeAway", &Self::TakeAway, kelt::json::kOmitEmpty))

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
bool RevertRecord(VaskLocalInfo& info, const IntentRecord& r,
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
bool IsMarkName(const std::string& m) {
  return m.rfind(".kelt-replaced-", 0) == 0 && m.find('/') == std::string::npos && m.size() < 64;
}

bool InCache(const std::string& cache, const std::string& p) {
  return path::IsAbs(p) && path::IsWithin(cache, p) && path::Clean(p) != path::Clean(cache);
}

// A path below a folder, written as the intent writes it: relative, clean, no way up.
bool IsInnerPath(const std::string& rel) {
  return !rel.empty() && !path::IsAbs(rel) && path::Clean(rel) == rel && rel != "." &&
         rel != ".." && rel.rfind("../", 0) != 0;
}

// Where the old copy is: still (or again) at the place, aside (the swap was made, or its
// fallback is half-way), or neither (not marked yet, or already being deleted).
enum class OldAt { kPlace, kAside, kNowhere };

OldAt FindOldCopy(const IntentRecord& r) {
  if (r.Mark.empty()) {
    // An intent of an earlier version knows the old copy by its numbers only.
    struct stat in;
    const bool aside = ::lstat(SwappedIn(r.Aside).c_str(), &in) == 0 &&
                       static_cast<int64_t>(in.st_dev) == r.Dev &&
                       static_cast<int64_t>(in.st_ino) == r.Ino;
    return aside ? OldAt::kAside : OldAt::kPlace;
  }
  if (CopyMarked(r.Place, r.Mark)) return OldAt::kPlace;
  if (CopyMarked(SwappedIn(r.Aside), r.Mark)) return OldAt::kAside;
  return OldAt::kNowhere;
}

// The copies the aside holds, other than the old one: the new copy before it went in (as
// "swapped"), or on its way in (a fallback's "incoming-"), or what a put-back moved out of the
// place ("undone-").
std::vector<std::string> CopiesAside(const IntentRecord& r, bool oldAside) {
  std::vector<std::string> out;
  std::vector<std::string> names;
  if (Fd dir(::open(r.Aside.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.valid())
    (void)ReadFolderNames(dir.get(), names);
  for (const std::string& n : names) {
    if (n == "swapped" && oldAside) continue;
    if (n == "swapped" || n.rfind("incoming-", 0) == 0 || n.rfind("undone-", 0) == 0)
      out.push_back(path::Join(r.Aside, n));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The new copy, where the aside still holds it.
std::optional<std::string> NewCopyAside(const IntentRecord& r, bool oldAside) {
  for (const std::string& c : CopiesAside(r, oldAside)) {
    const std::string n = path::Base(c);
    if (n == "swapped" || n.rfind("incoming-", 0) == 0) return c;
  }
  return std::nullopt;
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
    : cache_(std::move(cache)),
      rec_(std::move(rec)),
      awaits_(awaitsCaller),
      removal_(removal),
      suffix_(randomSuffix()) {
  watch_.mark = ".kelt-replaced-" + suffix_;
}

std::pair<std::optional<SwapBegun>, Error> SwapIntent::Begin(const std::string& place,
                                                            std::vector<std::string> carry) {
  auto [begun, err] = BeginSwap(place);
  if (err) return {std::nullopt, err};
  watch_.carry = std::move(carry);
  if (Error e = Write(place, begun->old, begun->aside.Root())) return {std::nullopt, e};
  return {std::move(begun), Error()};
}

Error SwapIntent::SwapIn(StagedSwap& staged) {
  auto [begun, err] = Begin(staged.place, staged.carry);
  if (err) return err;
  return SwapStaged(staged, std::move(*begun), &watch_);
}

Error SwapIntent::SwapIn(const std::string& from, const std::string& place,
                         std::vector<std::string> carry) {
  auto [begun, err] = Begin(place, std::move(carry));
  if (err) return err;
  return SwapInto(from, place, std::move(*begun), &watch_);
}

Error SwapIntent::TakeAway(const std::string& place) {
  struct stat old;
  if (::lstat(place.c_str(), &old) != 0) return PathError("lstat", place, errno);
  if (!S_ISDIR(old.st_mode)) return Errorf("cannot remove %s: it is no folder", place);
  takeAway_ = true;
  auto [begun, err] = Begin(place, {});
  if (err) return err;
  Staging& aside = begun->aside;
  auto undone = [&](Error e) {
    if (Error u = UnmarkCopy(place, watch_.mark)) e = Errorf("%v; %v", e, u);
    Drop();
    return e;
  };
  if (Error e = aside.MarkKept()) return undone(e);
  if (Error e = MarkCopy(place, watch_.mark))
    return undone(
        Errorf("cannot mark %s before it is removed: %v; it is left as it was", place, e));
  const std::string held = SwappedIn(aside.Root());
  // A folder moves to another parent only when it is writable itself.
  Error moved = WritableWhile(place, [&] {
    if (::rename(place.c_str(), held.c_str()) != 0) return PathError("rename", place, errno);
    return Error();
  });
  if (moved) return undone(moved);
  replacementStep("aside");
  watch_.aside = std::move(aside);
  return Error();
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
                 removal_,
                 watch_.mark,
                 static_cast<int64_t>(::getpid()),
                 takeAway_};
  const std::string& suffix = suffix_;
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
  // Kept for every replacement: an undo after the write, or the repair of a kill, gives the
  // record back from it.
  if (!watch_.aside) return Error();
  previous_.clear();
  for (const VaskLocalPackage& p : info.Packages)
    if (p.Id == rec_.Id) previous_.push_back(p);
  const std::string file = PreviousIn(watch_.aside->Root());
  if (Error e = WriteFileAtomic(file, file + ".tmp", json::Marshal(previous_), 0600))
    return Errorf("cannot keep the record of the previous copy of %s: %v", place_, e);
  return Error();
}

std::pair<VaskLocalInfo, Error> SwapIntent::Record(
    const std::function<void(VaskLocalInfo&)>& change) {
  Error noted;
  auto [written, err] = UpdateLocalInfo(cache_, [&](VaskLocalInfo& info) {
    noted = NoteRecord(info);
    if (!noted) change(info);
  });
  if (!err) err = noted;
  if (!err) recorded_ = true;
  return {std::move(written), err};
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
    auto [written, werr] = UpdateLocalInfo(
        cache_, [&](VaskLocalInfo& info) { (void)RevertRecord(info, r, previous_); });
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
  // The new copy goes before the old one loses its mark: a kill in between leaves a marked
  // copy at the place, which the repair recognises.
  (void)watch_.aside->Remove();
  watch_.aside.reset();
  if (Error u = UnmarkCopy(place_, watch_.mark)) WarnOnStandardError(Sprintf("Warning: %v", u));
  Drop();
  return Error();
}

PendingReplacements::PendingReplacements() = default;
PendingReplacements::PendingReplacements(PendingReplacements&&) noexcept = default;
PendingReplacements& PendingReplacements::operator=(PendingReplacements&&) noexcept = default;
PendingReplacements::~PendingReplacements() = default;
void PendingReplacements::push_back(Item item) { items_.push_back(std::move(item)); }
void PendingReplacements::clear() { items_.clear(); }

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

bool HasDeadSwapIntents(const std::string& cache) {
  std::vector<std::string> names;
  if (Fd dir(::open(cache.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.valid())
    (void)ReadFolderNames(dir.get(), names);
  for (const std::string& n : names) {
    const bool intent = n.rfind(kSwapIntentPrefix, 0) == 0;
    if (!intent && n.rfind(kSwapIntentCopyPrefix, 0) != 0) continue;
    // Open for writing: an NFS client locks nothing else. Its writer creates it locked, so a
    // lock had here for a moment is never one a writer waits for.
    Fd fd(::open(path::Join(cache, n).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK) return true;  // refused locks: the repair says so
  }
  return false;
}

std::pair<bool, Error> WaitForSwaps(const std::string& cache, const std::vector<std::string>& ids,
                                    std::chrono::milliseconds bound) {
  using Clock = std::chrono::steady_clock;
  const std::vector<std::string> intents = IntentFiles(cache);
  const Clock::time_point until = Clock::now() + bound;
  for (const std::string& name : intents) {
    const std::string file = path::Join(cache, name);
    Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) continue;  // it went meanwhile
    // Written whole before it took its name: what it says is there to read.
    auto [text, rerr] = fs::ReadFile(file);
    IntentRecord r;
    const bool read = !rerr && !json::Unmarshal(text, r);
    if (read && !ids.empty() && std::find(ids.begin(), ids.end(), r.Id) == ids.end())
      continue;  // another package's: its records are not this reader's question
    // Held by its writer until every record names one copy; a kill releases it too. A file
    // system that refuses the lock leaves nothing to wait for.
    auto delay = std::chrono::milliseconds(5);
    bool said = false;
    const Clock::time_point began = Clock::now();
    for (;;) {
      if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) break;
      if (errno != EWOULDBLOCK && errno != EINTR) break;
      const Clock::time_point now = Clock::now();
      const std::string who =
          r.Pid > 0 ? Sprintf("kelt (pid %d)", r.Pid) : std::string("another kelt process");
      const std::string what = read ? Sprintf("%s %s", r.Id, r.Version) : r.Place;
      if (now >= until)
        return {true,
                Errorf("%s is replacing %s and has not finished within %d s; let it "
                       "finish (if it is stopped, resume it with fg or kill -CONT %d) or "
                       "end it, then run this command again",
                       who, what, std::chrono::duration_cast<std::chrono::seconds>(bound).count(),
                       r.Pid)};
      if (!said && now - began >= std::chrono::seconds(1)) {
        said = true;
        WarnOnStandardError(Sprintf("Waiting for %s, which is replacing %s...", who, what));
      }
      std::this_thread::sleep_for(
          std::min(delay, std::chrono::duration_cast<std::chrono::milliseconds>(until - now)));
      delay = std::min(delay * 2, std::chrono::milliseconds(200));
    }
  }
  return {!intents.empty(), Error()};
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
  // Open for writing: an NFS client grants an exclusive lock on nothing else.
  Fd fd(::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return fd;
  struct stat held, now;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(fd.get(), &held) != 0 ||
      ::lstat(file.c_str(), &now) != 0 || held.st_ino != now.st_ino || held.st_dev != now.st_dev)
    return Fd();
  return fd;
}

// What the cache record held of the id before the new record, as the aside keeps it; nothing
// when it was not kept, and so the record was not written either.
std::optional<std::vector<VaskLocalPackage>> Previous(const IntentRecord& r) {
  auto [text, err] = fs::ReadFile(PreviousIn(r.Aside));
  std::vector<VaskLocalPackage> previous;
  if (err || json::Unmarshal(text, previous)) return std::nullopt;
  return previous;
}

// One interrupted replacement, its intent locked, put right: the verdict is taken from where
// the mark finds the old copy and from whether the records are past the change. The aside goes
// only once the place holds the copy that the records name; whatever cannot be told or done
// keeps it, and says so.
class Repair {
 public:
  Repair(const IntentRecord& r, VaskLocalInfo& info, const RecordWriter& write)
      : r_(r), info_(info), write_(write) {}

  // True when the intent and its aside may go.
  bool Run(bool committed) {
    const OldAt old = FindOldCopy(r_);
    struct stat st;
    const bool placeThere = ::lstat(r_.Place.c_str(), &st) == 0;
    switch (old) {
      case OldAt::kAside:
        return committed ? Forward(placeThere) : Back();
      case OldAt::kPlace:
        if (!placeThere) return Kept("the package's folder is empty");
        if (committed && !SameAsBefore()) return Forward(true);
        return Stay();
      case OldAt::kNowhere:
        // Not marked yet (nothing moved), or the old copy's deletion was under way.
        if (CopiesAside(r_, false).empty()) return committed || Revert();
        if (committed && placeThere) return true;
        return Kept("neither copy can be told from the other");
    }
    return false;
  }

  bool changed() const { return changed_; }

 private:
  // The records name the new copy: it goes in place (it may be on its way there), the old
  // one aside goes.
  bool Forward(bool placeThere) {
    const bool oldAside = FindOldCopy(r_) == OldAt::kAside;
    if (r_.TakeAway) {
      // Nothing goes in its place: the old copy aside goes, or the one still at the place is
      // taken away now.
      if (oldAside) return true;
      Error e = WritableWhile(r_.Place, [&] { return MoveToFresh(r_.Place, SwappedIn(r_.Aside)); });
      if (e) return Kept(e.Message());
      return true;
    }
    if (!placeThere || !oldAside) {
      const std::optional<std::string> next = NewCopyAside(r_, oldAside);
      if (!next) return Kept("the new copy is not there to put in place");
      Error e = placeThere ? PutBackPlace(*next, r_.Place, r_.Aside) : MoveToFresh(*next, r_.Place);
      if (e) return Kept(e.Message());
    }
    // What a kill left of the carried folders in the old copy joins the new one.
    if (Error e = CarryBack(r_.Place, r_.Aside, r_.Carry)) return Kept(e.Message());
    return true;
  }
  // The records do not name the new copy: the old one goes back, with the folders carried into
  // the new one, and the cache record takes back its entries.
  bool Back() {
    Error e = PutBack(r_);
    if (!e) e = CarryBack(r_.Place, r_.Aside, r_.Carry);
    if (e) return Kept(e.Message());
    return Stay();
  }
  // The old copy is at the place: the carried folders come back to it, the record too, and
  // it loses its mark once the aside is gone (see Done).
  bool Stay() {
    if (Error e = CarryBack(r_.Place, r_.Aside, r_.Carry)) return Kept(e.Message());
    if (!Revert()) return false;
    unmark_ = true;
    return true;
  }
  // The cache record as it was, when it went past the change and its entries were kept.
  bool Revert() {
    if (!Recorded(info_, r_)) return true;
    const std::optional<std::vector<VaskLocalPackage>> previous = Previous(r_);
    if (!previous) return true;  // kept before it was written: the record never changed
    VaskLocalInfo reverted = info_;
    if (!RevertRecord(reverted, r_, *previous)) return true;
    if (Error e = write_(reverted)) return Kept(e.Message());
    info_ = std::move(reverted);
    changed_ = true;
    return true;
  }
  // A reinstall of what was there: the old copy is what the records name.
  bool SameAsBefore() const {
    if (r_.Removal) return false;
    const std::optional<std::vector<VaskLocalPackage>> previous = Previous(r_);
    return previous && std::any_of(previous->begin(), previous->end(),
                                   [&](const auto& p) { return IsNewRecord(p, r_); });
  }
  bool Kept(const std::string& why) {
    WarnOnStandardError(
        Sprintf("Warning: an interrupted replacement of %s %s at %s is kept as it is, in %s: %s; "
                "the next kelt operation tries again",
                r_.Id, r_.Version, r_.Place, r_.Aside, why));
    return false;
  }

 public:
  // After the aside went: the copy at the place loses its mark.
  void Done() {
    if (unmark_) (void)UnmarkCopy(r_.Place, r_.Mark);
  }

 private:
  const IntentRecord& r_;
  VaskLocalInfo& info_;
  const RecordWriter& write_;
  bool changed_ = false;
  bool unmark_ = false;
};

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
    Fd fd(::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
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
                        std::all_of(r.Carry.begin(), r.Carry.end(), IsInnerPath) &&
                        (r.Mark.empty() || IsMarkName(r.Mark));
    // An intent that cannot be used may be the only pointer to an old copy: it stays.
    if (!usable) {
      WarnOnStandardError(
          Sprintf("Warning: %s, left by an interrupted update, cannot be used and is kept", file));
      continue;
    }
    // Past the change: the cache record names the new copy (or no longer the one a removal
    // takes), and so does the caller's record when the intent waits for it.
    bool committed = Recorded(info, r);
    if (committed && r.AwaitsRecord) {
      VaskLocalPackage rec;
      rec.Id = r.Id;
      rec.Version = r.Version;
      rec.InstallPath = r.InstallPath;
      rec.ForceClean = r.ForceClean;
      const std::optional<bool> named = above && *above ? (*above)(rec) : std::nullopt;
      if (!named) continue;  // for a repair that can read it
      committed = *named != r.Removal;
    }
    Repair repair(r, info, write);
    const bool done = repair.Run(committed);
    changed = changed || repair.changed();
    if (!done) continue;
    if (Leftover left = RemoveKept(r.Aside)) {
      WarnOnStandardError(LeftoverWarning(left, r.Aside));
      continue;  // the intent stays with what is left of the aside
    }
    repair.Done();
    std::remove(file.c_str());
  }
  return changed;
}

}  // namespace kelt::vask::v_go
