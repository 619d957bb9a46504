// What the removal asks about mounts. A package is removed by renaming its folder aside and
// deleting the tree there, and neither step may reach into another mount: what a mount shows
// (another file system, or a bind mount of a folder of this one) is not the package's to
// delete. Each question is answered where the kernel tells it: the mount table for what lies
// at or below a path, statx's mount id for the entry at hand.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace kelt::vask::v_go {

// A mount point at or below `real` (a real path), from the kernel's table (mountinfo); empty
// when there are none or the table cannot be read. Asked before a folder is moved aside: one
// that is or holds a mount point is refused, never moved nor deleted in place.
std::string MountWithin(const std::string& real);

// The mount an entry is reached through, as statx gives it; unknown where statx or its mount
// id is missing (then only the device tells file systems apart).
struct MountId {
  uint64_t id = 0;
  bool known = false;
};

// The statx mask bit that asks for the mount id, and the id read from statx's answer.
inline constexpr unsigned kStatxMountId = STATX_MNT_ID;
MountId MountIdOf(const struct statx& sx);

// Whether `entry` is reached through another mount than `folder` (a bind mount of a folder of
// the same file system included); false when either is unknown. Asked for every folder the
// tree deletion would enter, so that it never crosses into a mount.
bool OnOtherMount(const MountId& entry, const MountId& folder);

}  // namespace kelt::vask::v_go
