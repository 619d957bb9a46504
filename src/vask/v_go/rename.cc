/*
 * Exchanges, restores and moves paths with one renameat2 call, and turns to a series of plain
 * renames only when the flag is refused. The two public swaps run their inner versions through
 * WritableWhile, so a read-only folder can change parents and still get its mode back. Each
 * fallback step depends on the one before it having emptied its target name.
 */
#include "vask/v_go/rename.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "base/fd.h"
#include "base/format.h"
#include "base/path.h"
#include "vask/v_go/staging.h"

namespace kelt::vask::v_go {

std::function<void(const char* step)> replacementStep = [](const char*) {};

namespace {

Error Renamed(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return PathError("rename", from + " to " + to, errno);
  return Error();
}

// The exchange of two paths; 0, or the errno it failed with.
int Exchange(const std::string& a, const std::string& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
}

Error ExchangeError(const std::string& a, const std::string& b, int err) {
  return PathError("exchange", a + " with " + b, err);
}

}  // namespace

Error WritableWhile(const std::string& folder, const std::function<Error()>& moves) {
  // The mode is restored through this descriptor because after the moves the path may name other
  // content, while the descriptor still refers to the same folder.
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  // Only a folder of this user without the owner write bit is changed: 0555 becomes 0755 for the
  // moves, then 0555 again.
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid() ||
      (st.st_mode & S_IWUSR) || ::fchmod(fd.get(), (st.st_mode & 07777) | S_IWUSR) != 0)
    return moves();
  Error e = moves();
  // The mode goes back even after failed moves, whose own error takes precedence over a failed
  // chmod.
  if (::fchmod(fd.get(), st.st_mode & 07777) != 0 && !e) e = PathError("chmod", folder, errno);
  return e;
}

bool RenameFlagRefused(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

Error MoveToFresh(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return Error();
  const int err = errno;
  if (!RenameFlagRefused(err)) return PathError("rename", from + " to " + to, err);
  // Nobody else can make `to`: what is there now was there before, and is never replaced.
  struct stat st;
  // lstat makes a dangling link count as present too.
  if (::lstat(to.c_str(), &st) == 0) return PathError("rename", from + " to " + to, EEXIST);
  return Renamed(from, to);
}

namespace {

Error SwapPlacesAsTheyAre(const std::string& held, const std::string& place,
                          const std::string& aside) {
  const int err = Exchange(held, place);
  if (err == 0) return Error();
  if (!RenameFlagRefused(err)) return ExchangeError(held, place, err);
  // With new content N at `held` and old content O at `place`, the renames give spare=N, then
  // held=O, then place=N.
  const std::string spare = path::Join(aside, "incoming-" + randomSuffix());
  if (Error e = MoveToFresh(held, spare)) return e;
  if (Error e = Renamed(place, held)) {
    (void)::rename(spare.c_str(), held.c_str());
    return e;
  }
  replacementStep("aside");
  // The undo runs in reverse: O must leave `held` before N can return there.
  if (Error e = Renamed(spare, place)) {
    // The old content goes back; failing that it stays at `held` for a put-back.
    if (Error back = MoveToFresh(held, place))
      return Errorf("%v; the previous content stays at %s: %v", e, held, back);
    (void)::rename(spare.c_str(), held.c_str());
    return e;
  }
  return Error();
}

Error PutBackAsTheyAre(const std::string& held, const std::string& place,
                       const std::string& aside) {
  struct stat at;
  // An exchange needs both paths to exist, so a missing `place` takes a plain move.
  if (::lstat(place.c_str(), &at) != 0) {
    if (errno != ENOENT) return PathError("lstat", place, errno);
    return MoveToFresh(held, place);
  }
  const int err = Exchange(held, place);
  if (err == 0) return Error();
  if (!RenameFlagRefused(err)) return ExchangeError(held, place, err);
  if (Error e = MoveToFresh(place, path::Join(aside, "undone-" + randomSuffix()))) return e;
  return MoveToFresh(held, place);
}

}  // namespace

Error SwapPlaces(const std::string& held, const std::string& place, const std::string& aside) {
  return WritableWhile(place, [&] { return SwapPlacesAsTheyAre(held, place, aside); });
}

Error PutBackPlace(const std::string& held, const std::string& place, const std::string& aside) {
  return WritableWhile(held, [&] { return PutBackAsTheyAre(held, place, aside); });
}

}  // namespace kelt::vask::v_go
