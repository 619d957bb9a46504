// Staged unpacking: an archive is extracted into a fresh folder beside its destination (on
// the same file system), checked there, and only then renamed into place. Neither a hostile
// archive nor a kill -9 leaves anything half-made where the installer looks: a folder that
// is in place is one a completed unpack produced.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "vask/v_go/remove_tree.h"

namespace kelt::vask::v_go {

// The prefix of staging folders. Such folders are locked by their owner while in use (through
// a lock file beside each); one found unlocked is left over from a killed process and is
// removed by the next unpack there, with its lock file.
inline constexpr char kStagingPrefix[] = ".kelt-unpack-";

// How the staged tree meets what is already at the destination. Folders are merged (never
// through a link: a link in the way is replaced) and other entries replaced; kReplace also
// replaces the committed `last` entry whole, or the whole destination when `last` is empty.
enum class StageMode { kMerge, kReplace };

struct SwapBegun;
struct SwapWatch;
struct StagedSwap;

class Staging {
 public:
  // A fresh, locked, private staging folder for `dest`: inside it when it exists, else
  // beside it (its parents are made). Stale staging folders there are removed first. A
  // `dest` in the archive cache `cache` (empty: none) that is a link is refused.
  static std::pair<Staging, Error> Create(const std::string& dest, const std::string& cache = "");

  Staging() = default;
  Staging(Staging&& other) noexcept;
  Staging& operator=(Staging&& other) noexcept;
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  // Removes the staging folder with whatever is still in it.
  ~Staging();

  // Where the archive is extracted (a real path).
  const std::string& Root() const { return root_; }

  // Checks the extracted tree: no link (symbolic or hard) that is absolute or resolves
  // outside the root, chains included; no device, fifo or socket; set-id and sticky bits
  // dropped. With `is_cache`, no top-level entry may carry one of the cache's own names, and
  // with an `owned` path (relative, cleaned) every entry must lie on the way to it (folders)
  // or be it or below it: an archive of one package never places anything of another.
  // Refusals read "<who> <dest>/<entry>: illegal file path" (or "illegal file type").
  // `entries`, when given, receives the number of entries in the tree.
  Error Check(const std::string& who, const std::string& dest, bool is_cache,
              const std::string& owned = "", uint64_t* entries = nullptr);

  // Moves the checked tree into `dest`. When `dest` does not exist the whole staging folder
  // becomes it (one rename); otherwise each top-level entry is renamed into it, `last` (a
  // top-level name, may be empty) after all others. What kReplace replaces whole changes
  // places with the new content (SwapInto); a replacement that fails leaves what is there as
  // it was. With `leave`, that replacement is not made: it is left there, with this staging
  // folder, for the caller to make under its intent (SwapStaged), and everything else is in
  // place already.
  Error Commit(const std::string& dest, StageMode mode, const std::string& last,
               std::optional<StagedSwap>* leave = nullptr);
  // The whole staging folder changes places with `place` (see SwapInto); then the folder is
  // the place's, and this one no longer deletes it.
  Error SwapWhole(const std::string& place, SwapBegun begun, SwapWatch* watch);

  // Deletes the staging folder now, while it is still locked, and gives it up; gives what
  // could not be deleted (it stays for a later collection).
  Leftover Remove();

  // Gives the folder up without deleting it, marked so that no collection ever takes it: what
  // it holds could not be put back and is its owner's to recover. Fails when the mark cannot
  // be made (the folder is given up all the same).
  Error Keep();

  // Marks the folder so that no collection takes it even once it is no longer held (its
  // owner's record says what to do with it), and keeps holding it.
  Error MarkKept();
  // Takes the mark away again while the folder is still held: once given up, it is an
  // ordinary staging folder that the next collection takes. Fails when the mark stays.
  Error Unmark();

 private:
  void Release();
  void DropLock();

  std::string root_;
  Fd fd_;  // the open staging folder
  // Its lock file beside it (kStagingPrefix, its suffix, ".lock"), held while it is in use:
  // a folder cannot be opened for writing, and an NFS client locks nothing else.
  std::string lockFile_;
  Fd lock_;
};

// A replacement whole is made in two steps, so that the one replacement type notes it in its
// intent in between: BeginSwap looks at what is there and makes the folder beside it that holds
// the new content until the swap and the old content after it; SwapInto (or SwapStaged) then
// makes the swap. What was there and the new content change places (in one step where the file
// system exchanges two paths, else in two renames), so that a kill leaves one or the other
// there, or the old content aside for the intent to put back.
struct SwapBegun {
  struct stat old {};  // what `place` was when the swap began
  Staging aside;
};
std::pair<std::optional<SwapBegun>, Error> BeginSwap(const std::string& place);

// What a swap under an intent does besides (null: a swap without one). Once the swap is made,
// `aside` (the old content) is kept from every collection and stays the intent's to delete.
//
// `carry` names folders inside the place (relative to it) that belong to other packages: each
// moves from the old content into the new with one rename, before the swap, so that nothing of
// the old content stays under the new record. Until the new record is written, CarryBack
// returns them to whatever copy is at the place.
//
// `mark` names an empty file made at the top of the old content before anything moves: the
// old copy is known by it wherever a kill leaves it, after a remount or a reboot too, when
// device and inode numbers no longer tell. It goes with the old copy, or is taken away when
// the old copy stays.
struct SwapWatch {
  std::vector<std::string> carry;
  std::string mark;
  std::optional<Staging> aside;  // the folder of the old content, once the swap is made
};

// A replacement that a commit staged and left to its caller (see Staging::Commit): `from`,
// the staging folder itself when `whole`, else one entry of it, is to change places with
// `place`, which exists; `dest` is the folder the rest of the tree went into. `carry`, filled
// in by the unpack, names other packages' folders inside `place` (relative to it) that move
// into the new copy first (see SwapWatch).
struct StagedSwap {
  Staging stage;
  std::string from, place, dest;
  bool whole = false;
  std::vector<std::string> carry;
};

// Makes the replacement `staged` holds, begun on its place, as SwapInto makes it; the staged
// copy is the place's then.
Error SwapStaged(StagedSwap& staged, SwapBegun begun, SwapWatch* watch);

// Moves the `carry` folders that are missing at `place` back there from the copy in `aside`
// (the staging folder beside it) that holds them; the first failure ends it and is given.
Error CarryBack(const std::string& place, const std::string& aside,
                const std::vector<std::string>& carry);

// Removes the staging folders directly in `dir` that no live process holds (an unpack or a
// removal that was killed, or one whose content could not all be deleted), and only those;
// a folder given up by Keep stays. Gives what could not be deleted.
Leftover RemoveStale(const std::string& dir);

// Removes the archives that downloads beside an archive of the same name left in `dir`
// (named kStagingPrefix + "new-" + the archive's name) when they were killed. Only under the
// core lock, before the operation downloads anything itself.
void RemoveStaleDownloads(const std::string& dir);

// 16 random hexadecimal digits, for names that must be unique to their writer.
std::string randomSuffix();

// Replaces `place` (which exists, and on which `begun` began) by `from` (on the same file
// system); see SwapBegun and SwapWatch. Where the file system cannot exchange two paths, the old
// content is renamed aside and the new in, so a kill between the two leaves `place` empty and
// the old content in the aside, for the intent to put back.
Error SwapInto(const std::string& from, const std::string& place, SwapBegun begun,
               SwapWatch* watch);

// The mark of a replaced copy (see SwapWatch): made in `folder`, taken away from it (nothing
// when it is not there), and whether `folder` carries it.
Error MarkCopy(const std::string& folder, const std::string& mark);
Error UnmarkCopy(const std::string& folder, const std::string& mark);
bool CopyMarked(const std::string& folder, const std::string& mark);

// Deletes a staging folder kept by MarkKept, mark and all, once nobody holds it; gives what
// could not be deleted.
Leftover RemoveKept(const std::string& folder);

// True for the names of the archive cache's own files and folders, which no package id,
// Dir value or top-level archive entry may take.
bool isReservedCacheName(const std::string& name);

}  // namespace kelt::vask::v_go
