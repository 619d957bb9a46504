// The tools-registry entries that the apack registry is built from.
//
// Stand-in: the tools-registry records belong with the other shared records of
// kelt_core/metadata; once ToolsPackage lands there, these two names become aliases of it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/json.h"

namespace kelt::kelt_libs::apack {

struct ToolsPackage {
  std::string Id;
  std::string Version;
  std::string Path;
  std::string Type;
};
KELT_JSON_RECORD(ToolsPackage, kelt::json::Field("id", &Self::Id, kelt::json::kOmitEmpty),
                 kelt::json::Field("version", &Self::Version, kelt::json::kOmitEmpty),
                 kelt::json::Field("path", &Self::Path, kelt::json::kOmitEmpty),
                 kelt::json::Field("type", &Self::Type, kelt::json::kOmitEmpty))

using ToolsPackagesMap = std::map<std::string, std::vector<ToolsPackage>>;

}  // namespace kelt::kelt_libs::apack
