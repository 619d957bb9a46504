/*
 * Formats, matches, looks up and orders package records; a site's index-based Less defers to the
 * free PackageLess, so both give one order.
 */
#include "vask/v_api/records.h"

#include <algorithm>
#include <utility>

#include "base/format.h"

namespace kelt::vask::v_api {

std::string VaskPackage::Label() const {
  std::string platform;
  // One field is enough for the suffix: Os "linux" without an Arch gives " (linux/)".
  if (!Os.empty() || !Arch.empty()) platform = Sprintf(" (%v/%v)", Os, Arch);
  return Sprintf("%v %v+%v%v: %v", Id, Version, Build, platform, Name);
}

bool VaskPackage::TagsMatch(const std::vector<std::string>& required) const {
  for (const auto& tag : required) {
    if (std::find(Tags.begin(), Tags.end(), tag) == Tags.end()) return false;
  }
  return true;
}

// Arch is never compared with the build's: linux/arm64 matches here, while an Arch with an empty
// Os does not.
bool VaskPackage::ArchMatches() const { return (Os.empty() && Arch.empty()) || Os == kPlatformOs; }

// The pointer leads into Packages: growing the vector can leave it dangling.
const VaskPackage* VaskSite::Package(const std::string& id) const {
  for (const auto& p : Packages) {
    if (p.Id == id) return &p;
  }
  return nullptr;
}

bool PackageLess(const VaskPackage& a, const VaskPackage& b) {
  if (a.Os != b.Os) return a.Os < b.Os;
  if (a.Arch != b.Arch) return a.Arch < b.Arch;
  if (a.Id != b.Id) return a.Id < b.Id;
  if (a.Version != b.Version) return a.Version < b.Version;
  return a.Build < b.Build;
}

bool VaskSite::Less(size_t i, size_t j) const { return PackageLess(Packages[i], Packages[j]); }

void VaskSite::Swap(size_t i, size_t j) { std::swap(Packages[i], Packages[j]); }

}  // namespace kelt::vask::v_api
