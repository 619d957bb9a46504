// A package as the content listing shows it: the catalogue entry with the folders where it is
// installed and its dependencies with theirs.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "kelt_core/metadata/package.h"

namespace kelt::kelt_core::metadata {

// One dependency of a listed package.
struct ListedDependency {
  std::string Id;
  std::string Version;                     // empty: any
  std::vector<std::string> Installations;  // installed folders that satisfy it
};
KELT_JSON_RECORD(ListedDependency, kelt::json::Field("id", &Self::Id),
                 kelt::json::Field("version", &Self::Version, kelt::json::kOmitEmpty),
                 kelt::json::Field("installations", &Self::Installations, kelt::json::kOmitEmpty))

// The catalogue entry (its own dependency list emptied, so the key "dependencies" is always
// the list below), then what is installed of it.
struct ListedPackage : Package {
  std::vector<std::string> Installations;  // folders where this id and version are installed
  std::vector<ListedDependency> ListDependencies;
  bool Virtual = false;
  std::string
      RestrictedAction;  // JSON answers: "login" or "contact-sales" when advertised-restricted
};
KELT_JSON_RECORD(ListedPackage, kelt::json::Embed<Package>(),
                 kelt::json::Field("installations", &Self::Installations, kelt::json::kOmitEmpty),
                 kelt::json::Field("dependencies", &Self::ListDependencies, kelt::json::kOmitEmpty),
                 kelt::json::Field("virtual", &Self::Virtual, kelt::json::kOmitEmpty),
                 kelt::json::Field("restrictedAction", &Self::RestrictedAction,
                                   kelt::json::kOmitEmpty))

}  // namespace kelt::kelt_core::metadata
