// Path checks shared by the zip and tar unpackers: nothing an archive holds may make them
// write outside the destination, and the archive cache's own records are never replaced.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>

#include "base/error.h"

namespace kelt::vask::v_go {

// The real path of `p` (links resolved); the cleaned path when it does not resolve.
std::string realPathOr(const std::string& p);

// True when `real_dest` is the archive cache `cache` itself (never for an empty `cache`).
bool isArchiveCache(const std::string& real_dest, const std::string& cache);

// Creates the folder `rel` (cleaned, relative) below the real folder `root`, one level at a
// time with `mode`, never leaving `root`: a link met on the way must resolve inside it.
// Returns the real path of the folder. `escaped` is set when a link leads outside; other
// failures are the mkdir errors of the joined path below `shown_root`.
std::pair<std::string, Error> mkdirWithin(const std::string& root, const std::string& shown_root,
                                          const std::string& rel, mode_t mode, bool* escaped);

// True when a symbolic link with `target`, placed in the real folder `parent`, resolves
// inside `root`: links already on disk are followed, and the part of the path that does not
// exist yet is taken lexically. An absolute target is refused.
bool linkTargetWithin(const std::string& root, const std::string& parent,
                      const std::string& target);

// Why a link that linkTargetWithin refused is refused: "illegal file path: symbolic link to
// the absolute path \"/usr/bin/python3\"", or to a target that leads out of the folder.
std::string LinkRefusal(const std::string& target);

// True for a top-level entry that macOS adds beside what it archives, which does not count
// when the archive's top folder is chosen: the "__MACOSX" folder, ".DS_Store", and an
// AppleDouble "._<name>" when `present` says the archive's top holds <name> too.
bool isMacMetadata(const std::string& name, const std::function<bool(const std::string&)>& present);

}  // namespace kelt::vask::v_go
