// A copy replaced whole before its records are written: the two change places (in one step,
// or in two renames where the file system has no exchange), and a small intent file beside
// local.json says what changed places and which record the new copy is to have. The old copy
// stays aside, under the intent, until every record names the new one: the cache record
// (local.json), and, when the intent says so ("awaitsRecord"), the caller's own record above
// the library (the tool's kelt/local.json). Only then do the old copy and the intent go.
//
// Who repairs, when, under which lock: the writer holds its intent locked (flock on the
// intent file) from before the swap until the records are written or the swap undone. Every
// repair runs under the cache record's lock (local.lock in the cache) and takes only intents,
// and copies of intents, whose lock is free: their writer is gone. ReadLocalInfo (when it
// finds an intent) and UpdateLocalInfo (before every change) repair what the cache record
// alone decides: a swap whose new copy the cache record does not name is undone. An intent
// that awaits the caller's record and whose new copy the cache record names waits for
// RepairInterruptedSwaps with the caller's record (the Core calls it through its adapter
// before locate, list and every operation under the core lock): where the caller's record
// names the new copy the old one goes, else the old copy goes back and the cache record gets
// the entries it had before (kept in the aside as "previous.json"). Readers (locate, list)
// first wait for the intents live writers hold (WaitForSwaps), holding no lock meanwhile, so
// they never see a record whose folder is changing places. Once every record names the new
// copy the writer drops its intent before it deletes the old copy, an ordinary staging
// folder by then, which a kill leaves to the next collection.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "vask/v_go/local.h"
#include "vask/v_go/pending.h"
#include "vask/v_go/staging.h"

namespace kelt::vask::v_go {

// The name every intent file of the cache begins with.
inline constexpr char kSwapIntentPrefix[] = "local.json.intent-";
// The name of an intent's copy before it takes its own name.
inline constexpr char kSwapIntentCopyPrefix[] = "local.json.intent.tmp.";

class SwapIntent {
 public:
  // `cache` holds the record; `rec` is the new copy's record as far as the swap is concerned
  // (id, version, layout, install path). With `awaitsCaller` the old copy waits for the
  // caller's own record too (see PendingReplacement). With `removal`, `rec` is the copy that
  // goes: the records are past the change once they no longer name it, and what replaces it
  // holds only the carried folders.
  SwapIntent(std::string cache, VaskLocalPackage rec, bool awaitsCaller = false,
             bool removal = false);
  SwapIntent(const SwapIntent&) = delete;
  SwapIntent& operator=(const SwapIntent&) = delete;
  // Not finished: a swap made is undone (the old copy goes back, and its cache record too
  // once the new one was written), the intent goes.
  ~SwapIntent();

  // The install path the new copy is to be recorded at, once the placement knows it.
  void Expect(const std::string& installPath) { rec_.InstallPath = installPath; }
  // The staged copy changes places with the one there (SwapStaged), the intent written just
  // before; the old copy then waits aside for Finish or Undo.
  Error SwapIn(StagedSwap& staged);
  // The same for `from`, a folder that replaces `place` whole, carrying `carry` (see
  // SwapWatch).
  Error SwapIn(const std::string& from, const std::string& place, std::vector<std::string> carry);
  // A removal with nothing in its place: the folder `place` moves aside whole, marked, under
  // the intent, and waits there for the records as a replaced copy does.
  Error TakeAway(const std::string& place);
  bool Swapped() const { return watch_.aside.has_value(); }

  // The record step: under the cache record's lock, what the record holds of the id is kept
  // beside the old copy (so that an undo after the write, or the repair of a kill, can give it
  // back), then `change` puts the new record in (or a removal's record out). Nothing changes
  // when that cannot be kept. Gives the record as written.
  std::pair<VaskLocalInfo, Error> Record(const std::function<void(VaskLocalInfo&)>& change);

  // Every record is written: the old copy goes, then the intent (`what` names it in the
  // warning about anything that stays).
  void Finish(const std::string& what);
  // A record could not be written: the old copy goes back in place, and the cache record
  // takes back what it held of the id when the new record was already written.
  Error Undo();

 private:
  // The swap's first step, then the intent written: the old copy's folder is known to it
  // before anything moves.
  std::pair<std::optional<SwapBegun>, Error> Begin(const std::string& place,
                                                   std::vector<std::string> carry);
  Error Write(const std::string& place, const struct stat& old, const std::string& aside);
  Error NoteRecord(const VaskLocalInfo& info);
  void Drop();

  std::string cache_;
  VaskLocalPackage rec_;
  bool awaits_ = false;
  bool removal_ = false;
  bool takeAway_ = false;
  bool recorded_ = false;
  std::string suffix_;                      // the intent file's own, which its mark shares
  std::vector<VaskLocalPackage> previous_;  // the cache record's entries of the id before
  SwapWatch watch_;
  std::string place_, file_;
  Fd fd_;  // the intent file, locked while this process may still act on it
};

// A replacement whose cache record is written and whose old copy waits for the caller's own
// record of the new one. Finish once that record is written; Undo (or letting it go) when it
// could not be: the old copy and its cache record come back.
class PendingReplacement {
 public:
  PendingReplacement(std::unique_ptr<SwapIntent> intent, std::string what,
                     std::function<void()> then)
      : intent_(std::move(intent)), what_(std::move(what)), then_(std::move(then)) {}
  void Finish() {
    if (!intent_) return;
    intent_->Finish(what_);
    intent_.reset();
    if (then_) then_();
  }
  Error Undo() {
    if (!intent_) return Error();
    Error e = intent_->Undo();
    intent_.reset();
    return e;
  }

 private:
  std::unique_ptr<SwapIntent> intent_;
  std::string what_;
  std::function<void()> then_;  // what goes once the old copy went (its archive, ...)
};

// After the cache record: with `pending`, a replacement waits there for the caller's record;
// else (or when nothing was replaced) the old copy goes now, then `then` runs.
void Settle(std::unique_ptr<SwapIntent> intent, const std::string& what, std::function<void()> then,
            PendingReplacements* pending);

// Whether `cache` holds intent files; and intent files that no live writer holds (a killed
// one's, for a repair to take).
bool HasSwapIntents(const std::string& cache);
bool HasDeadSwapIntents(const std::string& cache);

// Waits until no live process holds an intent of `cache`: a reader then finds the records
// and the folders of a replacement settled, old or new, never a record whose folder is
// changing places. Holding no lock of its own while it waits, it never stands in a writer's
// way. The writer's own process must not call it while its replacement is pending. Gives
// whether there were any intents (none: nothing to repair either, from one listing).
//
// Waits at most `bound` (ReaderWaitBound, base/filelock.h) for the live intents of the packages
// `ids` (all when empty): another package's replacement never holds the reader. Says on standard
// error whom it waits for once the wait is long enough to notice; past the bound, gives the
// sentence that names the writer (pid), what it replaces and what to do.
std::pair<bool, Error> WaitForSwaps(const std::string& cache, const std::vector<std::string>& ids,
                                    std::chrono::milliseconds bound);

// The places that the intents in `cache` name: while a replacement runs, or until a killed
// one is repaired, a path at or below one of them may be missing for a moment, and a record of
// it is not stale. The intents are read on the first question only.
class Replacements {
 public:
  explicit Replacements(std::string cache) : cache_(std::move(cache)) {}
  // Whether `p` (a path in the cache, which may be reached through a link) lies at or below
  // such a place.
  bool Cover(const std::string& p);

 private:
  std::string cache_;
  std::optional<std::vector<std::string>> places_;  // real paths
};

// The caller's own record: whether it names `rec` (id, version, install path); nothing when
// it cannot be told.
using RecordedAbove = std::function<std::optional<bool>(const VaskLocalPackage& rec)>;

// Writes the cache record whole, under the lock its caller holds.
using RecordWriter = std::function<Error(const VaskLocalInfo& info)>;

// Repairs what killed replacements left in `cache`, `info` being its record as read under
// the record's lock (which the caller holds): a swap made and not recorded is undone; the
// folder that holds the copy not in place and the intent go. With `above`, an intent awaiting
// the caller's record is settled by it too (a record taken back is written with `write`
// before anything of the intent goes). Intents of live processes stay. True when `info`
// changed, as written.
bool RepairSwaps(const std::string& cache, VaskLocalInfo& info, const RecordWriter& write,
                 const RecordedAbove* above = nullptr);

}  // namespace kelt::vask::v_go
