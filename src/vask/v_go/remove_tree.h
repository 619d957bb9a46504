// Deleting a tree that kelt owns (a staging folder and what was set aside in it).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"

namespace kelt::vask::v_go {

// What a deletion could not take away.
struct Leftover {
  size_t count = 0;   // entries that could not be deleted (not the folders holding them)
  std::string first;  // the first entry that could not be deleted
  Error reason;       // why
  explicit operator bool() const { return count > 0; }
};

// Deletes `root` with everything below it. A folder that cannot be entered or emptied is made
// writable for its owner first (a hook or a program may leave read-only folders); nothing on
// another file system or another mount (a bind mount included) is entered, and links are
// removed, never followed. A missing root is no error.
Leftover DeleteTree(const std::string& root);

// Appends the names in the open folder `fd` ("." and ".." aside) to `names`, from its start;
// false when it cannot be read.
bool ReadFolderNames(int fd, std::vector<std::string>& names);

// The warning line for what a deletion left: it names the first entry and the reason.
std::string LeftoverWarning(const Leftover& left, const std::string& where);

// Writes `line` to the process's standard error (its descriptor, so that it is seen also
// while a front end captures its streams).
void WarnOnStandardError(const std::string& line);

}  // namespace kelt::vask::v_go
