// Package references as text ("id[/version][@user[/channel]][|qualifier]..."), the records
// that hold them (one reference with its options, a recipe or lock file), the lookups inside
// a recipe and the validators that run before an operation starts.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kelt::kelt_core::metadata {

// One package reference with its options.
struct RecipePackage {
  std::string Id;
  std::string Version;  // a version, a tilde version, a range, or "~" for the newest
  bool PreRelease = false;
  bool Force = false;
  std::string InstallerType;
  std::string PackageType;  // "tools" marks a tool requirement
  std::string User;
  std::string Channel;
  std::string Reference;  // the engine's complete reference
  std::string CompatibleVersion;
  bool Optional = false;

  // The reference text: "id/version" for the archive engine, otherwise with user, channel
  // and qualifiers.
  std::string MakeRef() const;
  std::string IdVersion() const;
  // Installer type and version both set.
  bool IsInstallable() const;
  // Whether the reference pins the package completely for its engine.
  bool IsCompleteReference() const;
  bool Equal(const RecipePackage& other) const { return *this == other; }
  // Go's %+v form: every field with its name.
  std::string GoPlusV() const;

  bool operator==(const RecipePackage&) const = default;
};
KELT_JSON_RECORD(RecipePackage, kelt::json::Field("id", &Self::Id),
                 kelt::json::Field("version", &Self::Version, kelt::json::kOmitEmpty),
                 kelt::json::Field("prerelease", &Self::PreRelease, kelt::json::kOmitEmpty),
                 kelt::json::Field("force", &Self::Force, kelt::json::kOmitEmpty),
                 kelt::json::Field("installer", &Self::InstallerType, kelt::json::kOmitEmpty),
                 kelt::json::Field("type", &Self::PackageType, kelt::json::kOmitEmpty),
                 kelt::json::Field("user", &Self::User, kelt::json::kOmitEmpty),
                 kelt::json::Field("channel", &Self::Channel, kelt::json::kOmitEmpty),
                 kelt::json::Field("ref", &Self::Reference, kelt::json::kOmitEmpty),
                 kelt::json::Field("compatibleVersion", &Self::CompatibleVersion,
                                   kelt::json::kOmitEmpty),
                 kelt::json::Field("optional", &Self::Optional, kelt::json::kOmitEmpty))

// A recipe or lock file.
struct Recipe {
  std::string Version;
  std::vector<std::string> ConanRepos;
  std::vector<std::string> ArchiveRepos;
  std::vector<RecipePackage> Packages;  // in file order
  std::map<std::string, std::string> Settings;
  std::map<std::string, std::string> EngineSettings;  // "<engine>.<setting>" to value

  // A copy of the installable package with the id that fits the version best: an equal
  // version text at once, else the newest (in the tilde range, for a tilde version).
  std::optional<RecipePackage> FindInstallablePackage(std::string_view id,
                                                      std::string_view version) const;
  // The element of Packages with the id that fits the version, of any installer type.
  RecipePackage* FindPackage(std::string_view id, std::string_view version);
  // The value and whether it is there.
  std::pair<std::string, bool> GetSetting(std::string_view name) const;
  // The settings of one engine without the "<engine>." prefix; empty when there are none.
  std::map<std::string, std::string> GetEngineSettings(std::string_view engine) const;
  // Order-independent equality; lists compare as multisets.
  bool Equal(const Recipe& other) const;
  // True when there are packages and every one is a complete reference.
  bool ContainsCompleteReferences() const;
};
KELT_JSON_RECORD(Recipe, kelt::json::Field("version", &Self::Version, kelt::json::kOmitEmpty),
                 kelt::json::Field("conan.repos", &Self::ConanRepos, kelt::json::kOmitEmpty),
                 kelt::json::Field("archive.repos", &Self::ArchiveRepos, kelt::json::kOmitEmpty),
                 kelt::json::Field("dependency", &Self::Packages, kelt::json::kOmitEmpty),
                 kelt::json::Field("settings", &Self::Settings, kelt::json::kOmitEmpty),
                 kelt::json::Field("engine.settings", &Self::EngineSettings,
                                   kelt::json::kOmitEmpty))

// Reads a reference text into a new record; file paths are refused.
std::pair<RecipePackage, Error> MakeRecipeFromRef(std::string_view ref);

// The catalogue search over recipe packages; the result is a copy.
std::pair<RecipePackage, Error> SearchRecipeClosestPackage(const std::vector<RecipePackage>& pkgs,
                                                           std::string_view id,
                                                           std::string_view version, bool closest);

// "[{Id:... } {Id:... }]": recipe packages with field names.
std::string GoPlusV(const std::vector<RecipePackage>& pkgs);

// The first invalid reference's error; "*" and "id[/version]" are valid.
Error ValidateRefs(const std::vector<std::string>& refs);
// A version, a tilde version, or one or two range expressions separated by a single space.
Error ValidateVersionAgainstKeltSpec(std::string_view version);

}  // namespace kelt::kelt_core::metadata
