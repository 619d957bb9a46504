// The engine contract: what an install engine is to the rest of the system, the records
// that travel with its operations, and the engine manager's interface.
//
// Two kinds of engine implement EngineAPI: the built-in "archive" engine over the
// package-site library, and the adapter that drives an external engine ("conan", "p2",
// "gitengine") through its apack functions. The engine manager hands them out by name.
#pragma once

#include <functional>
#include <future>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async.h"
#include "base/error.h"
#include "base/json.h"
#include "kelt_core/metadata/package.h"
#include "kelt_core/metadata/progress.h"
#include "kelt_core/metadata/recipe.h"

namespace kelt::kelt_engines::engines_api {

using kelt_core::metadata::Dependency;
using kelt_core::metadata::LocalPackage;
using kelt_core::metadata::Package;
using kelt_core::metadata::ProgressInfo;
using kelt_core::metadata::RecipePackage;

// The name of the built-in engine, equal to the installer type of its packages.
inline constexpr const char* kArchiveEngine = "archive";

// The catalogue of one operation, read once and shared by its steps (the dependency graph,
// the engines, the engine lookups) without a copy: a 10,000-entry catalogue costs more to copy
// than the install it serves. Null means absent (an engine lookup then reads its own); an
// absent catalogue reads as empty. Built from a vector it takes the vector's entries over.
class Catalogue {
 public:
  Catalogue() = default;
  Catalogue(std::nullopt_t) {}  // NOLINT: absent, as for std::optional
  Catalogue(std::shared_ptr<const std::vector<Package>> shared) : p_(std::move(shared)) {}
  Catalogue(std::vector<Package>&& own)  // NOLINT: takes the entries over
      : p_(std::make_shared<const std::vector<Package>>(std::move(own))) {}
  explicit Catalogue(const std::vector<Package>& copy)  // NOLINT: one deliberate copy
      : p_(std::make_shared<const std::vector<Package>>(copy)) {}
  Catalogue(std::initializer_list<Package> own)
      : p_(std::make_shared<const std::vector<Package>>(own)) {}

  bool has_value() const noexcept { return p_ != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }
  const std::vector<Package>& operator*() const noexcept { return p_ ? *p_ : empty(); }
  const std::vector<Package>* operator->() const noexcept { return &**this; }
  operator const std::vector<Package>&() const noexcept { return **this; }  // NOLINT

 private:
  static const std::vector<Package>& empty() {
    static const std::vector<Package> none;
    return none;
  }
  std::shared_ptr<const std::vector<Package>> p_;
};

// The engine options of one request. Values with a meaning of their own: a truth value, a
// list of texts, and a map from engine name to a list of texts; any other value is used in
// its natural text form.
struct EngineOptions {
  std::optional<std::map<std::string, json::Value>> Options;  // absent: no map

  // Each option as an argument text for the engine `engineName`: true gives "true" (false
  // gives no entry), a list its texts joined by `delimiter` (one blank when it is empty), a
  // map by engine name the list of `engineName` joined likewise (no entry without one),
  // anything else its natural text form.
  std::map<std::string, std::string> EngineOptionsToCmdMapping(const std::string& delimiter,
                                                               const std::string& engineName) const;
};

// Turns the link of a restricted archive into a download URL.
using RestrictedURLResolver = std::function<std::pair<std::string, Error>(const std::string&)>;

// The arguments of GetDependencies, InstallPackages and UninstallPackages; callers fill the
// fields the operation uses.
struct EngineParams {
  std::vector<std::string> Refs;             // install, uninstall
  std::string ConfDir;                       // dependencies, install: "" for no project output
  bool Force = false;                        // install, uninstall
  Catalogue Manifest;                        // dependencies, install
  std::vector<std::string> RemoteFiles;      // dependencies, install
  std::shared_ptr<EngineOptions> EngineOps;  // may be absent
  bool IncludeDeps = false;                  // uninstall
  std::optional<std::vector<LocalPackage>> LocalPkgs;  // absent: the engine reads them
  std::vector<RecipePackage> RecipePkgs;               // dependencies
  std::vector<std::string> Settings;                   // "name=value"
  RestrictedURLResolver ResolveRestrictedURL;          // empty: no signed-in session
  // Install: the record of each package as soon as it is in (a composite once its members
  // are), called on the task that called InstallPackages before the engine starts on the
  // next package, so that the caller can keep it even when the run dies later. What the
  // package replaced stays until it returns: an error (its record could not be written)
  // puts that back. Empty: none.
  std::function<Error(const LocalPackage&)> OnInstalled;
  // Uninstall: the record of a package whose removal set files aside (its folder stays, around
  // other packages' folders), called before the engine goes on, so that the caller drops it
  // from its own record at once. What the removal set aside stays until it returns: an error
  // (the record could not be written) gives the package back. Any other removal is reported
  // only in the engine's answer. Empty: none.
  std::function<Error(const LocalPackage&)> OnUninstalled;
};

// The installed packages of a dependency resolution: those the caller gave, else what the
// background read `pending` delivers (a failed read is logged and gives none).
std::vector<LocalPackage> InstalledPackagesOf(const EngineParams& params,
                                              std::future<AsyncResult>& pending);

// Remote-file lists of the operations that take any number of them; only the first counts.
using RemoteFileLists = std::vector<std::vector<std::string>>;

// The engine contract, in slot order.
class EngineAPI {
 public:
  virtual ~EngineAPI() = default;
  virtual Error Cancel(bool userConsole) = 0;                       // 1
  virtual Error ClearAuth(const RemoteFileLists& remoteFiles) = 0;  // 2
  virtual std::pair<std::string, Error> DownloadMetadata(const std::string& ref,
                                                         const std::string& metadataFile,
                                                         const EngineOptions& options) = 0;  // 3
  virtual std::pair<std::vector<Dependency>, Error> GetDependencies(
      const EngineParams& params) = 0;                     // 4
  virtual std::pair<std::string, Error> Initialize() = 0;  // 5
  virtual std::pair<std::vector<LocalPackage>, Error> InstallPackages(
      const EngineParams& params) = 0;  // 6
  virtual std::pair<std::vector<Package>, Error> List(
      const std::optional<std::vector<std::string>>& ids,
      const RemoteFileLists& remoteFiles) = 0;  // 7
  virtual Error RemoteLogin(const std::vector<std::string>& remoteFiles, const std::string& user,
                            const std::string& password) = 0;            // 8
  virtual std::pair<std::vector<std::string>, Error> Remotes() = 0;      // 9
  virtual void ResetCancel() = 0;                                        // 10
  virtual void SetProgressInfo(std::shared_ptr<ProgressInfo> info) = 0;  // 11
  virtual std::pair<std::vector<LocalPackage>, Error> UninstallPackages(
      const EngineParams& params) = 0;                  // 12
  virtual std::pair<std::string, Error> Version() = 0;  // 13
};

// One engine as the engine manager hands it out.
struct EngineInfo {
  std::shared_ptr<EngineAPI> API;
  std::string Name;
  bool BuiltIn = false;
  std::string Version;  // empty for the built-in engine
};

// The engine manager, in slot order.
class EngineManagerAPI {
 public:
  virtual ~EngineManagerAPI() = default;
  // The engines the filter names ("archive" alone: the built-in engine; empty or containing
  // "all": the configured engines), installed or updated on the way.
  virtual std::pair<std::vector<EngineInfo>, Error> GetEngines(const std::string& filter,
                                                               const Catalogue& manifest) = 0;
  // The built-in engine, then each configured engine that is installed.
  virtual std::pair<std::vector<EngineInfo>, Error> GetInstalledEngines() = 0;
  virtual Error SetProgressInfo(std::shared_ptr<ProgressInfo> info) = 0;
  virtual void SetKeltVersion(const std::string& version) = 0;
};

}  // namespace kelt::kelt_engines::engines_api

namespace kelt::json {

// No engine exposes fields of its own: an engine is always written as an empty object.
template <>
struct Codec<std::shared_ptr<kelt_engines::engines_api::EngineAPI>> {
  static Value To(const std::shared_ptr<kelt_engines::engines_api::EngineAPI>&) {
    return Value::object();
  }
  static bool IsEmpty(const std::shared_ptr<kelt_engines::engines_api::EngineAPI>& p) { return !p; }
  static std::string GoType() { return "enginesapi.EngineAPI"; }
  static void From(const Value&, std::shared_ptr<kelt_engines::engines_api::EngineAPI>&,
                   detail::ReadCtx&) {}
};

}  // namespace kelt::json

namespace kelt::kelt_engines::engines_api {

KELT_JSON_RECORD(EngineInfo, kelt::json::Field("API", &Self::API),
                 kelt::json::Field("Name", &Self::Name),
                 kelt::json::Field("BuiltIn", &Self::BuiltIn),
                 kelt::json::Field("Version", &Self::Version))

}  // namespace kelt::kelt_engines::engines_api
