// A copy replaced whole before its record is written: the two change places (in one step, or
// in two renames where the file system has no exchange), and a small intent file beside
// local.json says what changed places and which record the new copy is to have. A kill
// between the swap and the record leaves the intent, and the next reader of the record puts
// the old copy back under its old record (the new one goes).
//
// Who repairs, when, under which lock: the writer holds its intent locked (flock on the
// intent file) from before the swap until the record is written or the swap undone. Every
// repair runs under the record's lock (local.lock in the cache): ReadLocalInfo when it finds
// an intent, UpdateLocalInfo before every change, and RepairInterruptedSwaps, which the Core
// calls through its adapter before locate, list and the collection of what was set aside. A
// repair takes only intents, and copies of intents, whose lock is free: their writer is gone.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "vask/v_go/local.h"
#include "vask/v_go/staging.h"

namespace kelt::vask::v_go {

// The name every intent file of the cache begins with.
inline constexpr char kSwapIntentPrefix[] = "local.json.intent-";
// The name of an intent's copy before it takes its own name.
inline constexpr char kSwapIntentCopyPrefix[] = "local.json.intent.tmp.";

class SwapIntent {
 public:
  // `cache` holds the record; `rec` is the new copy's record as far as the swap is concerned
  // (id, version, layout, install path).
  SwapIntent(std::string cache, VaskLocalPackage rec);
  SwapIntent(const SwapIntent&) = delete;
  SwapIntent& operator=(const SwapIntent&) = delete;
  // Not finished: a swap made is undone (the old copy goes back), the intent goes.
  ~SwapIntent();

  // The install path the new copy is to be recorded at, once the placement knows it.
  void Expect(const std::string& installPath) { rec_.InstallPath = installPath; }
  // The watch to hand to the unpack: the intent is written before the swap.
  SwapWatch* Watch() { return &watch_; }
  bool Swapped() const { return watch_.aside.has_value(); }

  // The new record is written: the intent goes, then the old copy (`what` names it in the
  // warning about anything that stays).
  void Finish(const std::string& what);
  // The new record could not be written: the old copy goes back in place.
  Error Undo();

 private:
  Error Write(const std::string& place, const struct stat& old, const std::string& aside);
  void Drop();

  std::string cache_;
  VaskLocalPackage rec_;
  SwapWatch watch_;
  std::string place_, file_;
  int fd_ = -1;  // the intent file, locked while this process may still act on it
};

// Whether `cache` holds intent files.
bool HasSwapIntents(const std::string& cache);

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

// Repairs what killed replacements left in `cache`, `info` being its record as read under
// the record's lock (which the caller holds): a swap made and not recorded is undone; the
// folder that holds the copy not in place and the intent go. Intents of live processes stay.
void RepairSwaps(const std::string& cache, const VaskLocalInfo& info);

}  // namespace kelt::vask::v_go
