// The extractors behind the public unpack operations; each writes into a staging root.
#pragma once

#include <string>

#include "base/error.h"
#include "vask/v_api/download_options.h"

namespace kelt::vask::v_go {

// Decompresses `archive` (compression letter z, j or J) into tar run in `root`. A cancel
// stops it and sets `cancelled` with no error.
Error extractTar(const std::string& archive, const std::string& root, const std::string& letter,
                 bool* cancelled, const v_api::DownloadOptions* work);

}  // namespace kelt::vask::v_go
