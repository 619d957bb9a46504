// Archive unpacking: zip archives in-process (folders first, then files in parallel), tar
// archives compressed with gzip, bzip2 or xz through the system's tar program.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kelt::vask::v_go {

// The archive cache folder, which holds other packages and the library's own records: an
// archive unpacked straight into it may not write its top-level "local.json" or
// "apack-link.json", and a cancel never removes it. The installer sets it; empty: none.
void SetUnpackCacheFolder(std::string folder);
std::string UnpackCacheFolder();

// Extracts the zip `archive` into `dest`, every entry held inside it. A cancel noticed
// before the extraction is complete gives ErrCancelled (unless a file had already failed).
Error Unzip(const std::string& archive, const std::string& dest);

// The archive's top-level folder: the first element of the first folder entry, or of the
// first non-folder entry below the top; "" when there is none.
std::pair<std::string, Error> GetFolderFromZip(const std::string& archive);

// The destination paths of all non-folder entries (links included), in archive order.
std::pair<std::vector<std::string>, Error> ListZipFiles(const std::string& archive,
                                                        const std::string& dest);

// Unpacks `archive` into `dest` by the kind its name ends in; with `sharingFolder` returns
// the zip listing of the files. A failed extraction deletes the archive; a cancel after a
// successful one removes `dest`, unless it is the archive cache (or holds it).
std::pair<std::vector<std::string>, Error> doUnpack(const std::string& archive,
                                                    const std::string& dest, bool sharingFolder);

// Runs tar -x<letter>f on `archive` in `dest`.
Error doUnpackTar(const std::string& archive, const std::string& dest, const std::string& letter);

// The archive kind a package URL names ("zip", "tar.gz", ..., "*"), "" when unsupported.
std::string getExtension(const std::string& url);

}  // namespace kelt::vask::v_go
