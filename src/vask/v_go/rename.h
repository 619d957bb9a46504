// Renames that use a renameat2 flag where the file system has it, and keep the same promise
// with plain rename(2) where it refuses the flag: NFS, 9p, eCryptfs and FUSE home folders
// answer EINVAL to RENAME_NOREPLACE and RENAME_EXCHANGE. The fallback is taken only for that
// refusal, never for another error, so a local disk keeps its one-step road.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace kelt::vask::v_go {

// A folder moves to another parent only when it is writable itself (its ".." changes), and
// takes or gives up entries only when it is writable: one its owner made read-only is made
// writable for `moves` and gets its mode back afterwards, whatever they did and wherever they
// left it. Any other folder is left as it is.
Error WritableWhile(const std::string& folder, const std::function<Error()>& moves);

// True when `err` is a refusal of the rename's flag itself, not of the rename.
bool RenameFlagRefused(int err);

// Moves `from` to `to`, a name nobody else can hold (fresh and random, or inside a folder
// private to the caller): it never replaces what is there. Without the no-replace flag, a
// `to` that exists is refused (EEXIST) before the plain rename.
Error MoveToFresh(const std::string& from, const std::string& to);

// Gives `place` what is at `held` and `held` what was at `place`. `held` lies in `aside`, a
// folder private to the caller, which also takes a spare name for the fallback: `held` moves
// to the spare name, `place` to `held`, the spare to `place`. A kill between the last two
// leaves `place` empty and its old content at `held`, where a put-back (below) finds it.
Error SwapPlaces(const std::string& held, const std::string& place, const std::string& aside);

// Puts what is at `held` (in the private folder `aside`) back at `place`: exchanged with what
// stands there, or moved into a `place` that is gone. Without the exchange, what stands at
// `place` moves into `aside` first, so a kill between the two renames leaves `place` empty and
// `held` still full: the state a put-back starts from again.
Error PutBackPlace(const std::string& held, const std::string& place, const std::string& aside);

// Called at each step of a replacement ("carried", "aside", "swapped"): tests stop a process
// there.
extern std::function<void(const char* step)> replacementStep;

}  // namespace kelt::vask::v_go
