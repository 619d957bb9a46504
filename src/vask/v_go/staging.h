// Staged unpacking: an archive is extracted into a fresh folder beside its destination (on
// the same file system), checked there, and only then renamed into place. Neither a hostile
// archive nor a kill -9 leaves anything half-made where the installer looks: a folder that
// is in place is one a completed unpack produced.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/error.h"
#include "vask/v_go/remove_tree.h"

namespace kelt::vask::v_go {

// The prefix of staging folders. Such folders are locked by their owner while in use; one
// found unlocked is left over from a killed process and is removed by the next unpack there.
inline constexpr char kStagingPrefix[] = ".kelt-unpack-";

// How the staged tree meets what is already at the destination. Folders are merged (never
// through a link: a link in the way is replaced) and other entries replaced; kReplace also
// replaces the committed `last` entry whole, or the whole destination when `last` is empty.
enum class StageMode { kMerge, kReplace };

class Staging {
 public:
  // A fresh, locked, private staging folder for `dest`: inside it when it exists, else
  // beside it (its parents are made). Stale staging folders there are removed first.
  static std::pair<Staging, Error> Create(const std::string& dest);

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
  // top-level name, may be empty) after all others.
  Error Commit(const std::string& dest, StageMode mode, const std::string& last);

  // Deletes the staging folder now, while it is still locked, and gives it up; gives what
  // could not be deleted (it stays for a later collection).
  Leftover Remove();

  // Gives the folder up without deleting it, marked so that no collection ever takes it: what
  // it holds could not be put back and is its owner's to recover. Fails when the mark cannot
  // be made (the folder is given up all the same).
  Error Keep();

 private:
  void Release();

  std::string root_;
  int fd_ = -1;  // the open, locked staging folder
};

// Removes the staging folders directly in `dir` that no live process holds (an unpack or a
// removal that was killed, or one whose content could not all be deleted), and only those;
// a folder given up by Keep stays. Gives what could not be deleted.
Leftover RemoveStale(const std::string& dir);

// 16 random hexadecimal digits, for names that must be unique to their writer.
std::string randomSuffix();

// True for the names of the archive cache's own files and folders, which no package id,
// Dir value or top-level archive entry may take.
bool isReservedCacheName(const std::string& name);

}  // namespace kelt::vask::v_go
