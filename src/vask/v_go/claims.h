// Folder claims: which recorded package's folder of the archive cache an install would write
// into. One package, one folder, judged by the records alone, never by the shape of a name.
// An install whose folder is another recorded package's, holds one, or lies inside one at a
// path that exists already is refused before anything is written ("... would write into the
// folder of <id> <version>"); a folder the id already owns is its own to update, and a new
// folder inside another's is allowed. The folders of other packages inside an install folder
// are kept whole.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "vask/v_api/download_options.h"
#include "vask/v_api/records.h"
#include "vask/v_go/local.h"

namespace kelt::vask::v_go {

// Folders and the packages ("<id> <version>") recorded there.
using FolderOwners = std::vector<std::pair<std::string, std::string>>;

// The path of `inner` relative to `folder`; "" when `inner` is `folder` itself or lies
// outside it.
std::string Below(const std::string& folder, const std::string& inner);

// The folder of the cache that a recorded copy owns: its side-by-side or single-version
// folder when it lies in one, else its install folder.
std::string OwnedFolder(const VaskLocalPackage& p, const std::string& cache);

// The recorded package (as "<id> <version>") whose folder an install into `owned` would
// write into: one whose folder is `owned`, lies inside a folder that is the whole cache, or
// holds it at a path that exists already (it would be written over). A folder the id already
// owns is its own to update; a new folder inside another's, where nothing is yet, is allowed,
// and so is one around another's, which is kept as it is. "": none.
std::string FolderOwnerBesides(const v_api::VaskPackage& pkg, const VaskLocalInfo& info,
                               const std::string& cache, const std::string& owned);

// Refuses (ClaimRefused) an install of `pkg` whose folder, as far as it is known before its
// archive is read, FolderOwnerBesides gives an owner.
Error CheckFolderClaim(const v_api::VaskPackage& pkg, const VaskLocalInfo& info,
                       const std::string& cache);

// The install folders of the records other than `id`'s (of `version`, every version when
// empty) at or inside `folder`, with their packages.
FolderOwners OthersInside(const std::string& folder, const VaskLocalInfo& info,
                          const std::string& id, const std::string& version);

// The folders of `others` inside `dest` (relative to it), each said as kept: what an archive
// unpacked into `dest` holds there is not placed.
std::vector<std::string> KeptFolders(const std::string& dest, const FolderOwners& others,
                                     const v_api::DownloadOptions* sec);

// The refusal of an install of `pkg` into the folder of `owner` ("<id> <version>").
Error ClaimRefused(const v_api::VaskPackage& pkg, const std::string& owner);

}  // namespace kelt::vask::v_go
