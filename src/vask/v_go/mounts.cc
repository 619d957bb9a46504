/*
 * Parses the kernel's mount table for a mount point at or below a path, and compares mount ids
 * taken from statx answers.
 */
#include "vask/v_go/mounts.h"

#include <cstdio>
#include <cstdlib>

#include "base/path.h"

namespace kelt::vask::v_go {

std::string MountWithin(const std::string& real) {
  FILE* f = std::fopen("/proc/self/mountinfo", "re");
  if (!f) return "";
  std::string found;
  char* line = nullptr;
  size_t cap = 0;
  while (found.empty() && ::getline(&line, &cap, f) > 0) {
    // "id parent major:minor root mount-point ...", blanks in names written as \040.
    std::string field;
    int n = 0;
    for (const char* c = line; *c && *c != '\n'; ++c) {
      if (*c == ' ') {
        // The fifth blank ends the mount point, so the loop stops before `field` is cleared again.
        if (++n == 5) break;
        field.clear();
        continue;
      }
      // Three octal digits make one byte: \040 gives 0*64 + 4*8 + 0 = 32, a blank.
      if (*c == '\\' && c[1] >= '0' && c[1] <= '3' && c[2] && c[3]) {
        field += static_cast<char>((c[1] - '0') * 64 + (c[2] - '0') * 8 + (c[3] - '0'));
        c += 3;
        continue;
      }
      field += *c;
    }
    if (n >= 4 && path::IsWithin(real, field)) found = field;
  }
  std::free(line);
  std::fclose(f);
  return found;
}

MountId MountIdOf(const struct statx& sx) {
  // The kernel sets this mask bit only when it filled in the id; otherwise the number means
  // nothing.
  return {sx.stx_mnt_id, (sx.stx_mask & STATX_MNT_ID) != 0};
}

bool OnOtherMount(const MountId& entry, const MountId& folder) {
  return entry.known && folder.known && entry.id != folder.id;
}

}  // namespace kelt::vask::v_go
