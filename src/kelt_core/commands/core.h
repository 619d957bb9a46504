// The Core's contract: every package operation of the tool behind one interface, CoreAPI. The
// command line, the MCP server and the web service build an option map (Args) and call one
// operation; validation of references, engine names and paths happens behind it, so no front
// end can skip it. The Core itself (its parts, state and test steps) is the Core's own, in
// internal/core.h.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "kelt_core/commands/args.h"
#include "kelt_core/metadata/listed_package.h"
#include "kelt_core/metadata/package.h"
#include "kelt_core/metadata/progress.h"
#include "kelt_core/metadata/recipe.h"
#include "kelt_core/metadata/shared_records.h"
#include "kelt_libs/apack/apack.h"

namespace kelt::kelt_core::commands {

using kelt_core::metadata::EnginesDepsMap;
using kelt_core::metadata::ListedPackage;
using kelt_core::metadata::LocalPackage;
using kelt_core::metadata::ManifestSource;
using kelt_core::metadata::Package;
using kelt_core::metadata::ProgressInfo;
using kelt_core::metadata::Recipe;
using kelt_core::metadata::RunningPackage;
using kelt_core::metadata::ToolsPackagesMap;
using kelt_core::metadata::UpdatePkg;
using kelt_core::metadata::ZeSDK;
using kelt_libs::apack::ApackRegistry;
using kelt_libs::apack::ApackStruct;

// The operations in slot order.
class CoreAPI {
 public:
  virtual ~CoreAPI() = default;
  virtual Error Cancel() = 0;                                                    // 1
  virtual Error ClearAllEngineAuth() = 0;                                        // 2
  virtual std::pair<std::string, Error> DownloadMetadata(const Args& args) = 0;  // 3
  virtual std::pair<std::string, Error> ExportLogs(const std::string& target,
                                                   bool overwrite) = 0;  // 4
  // An absent list (as distinct from an empty one): the installed packages are read.
  virtual std::pair<std::vector<ZeSDK>, Error> GetSDKs(
      const std::optional<std::vector<LocalPackage>>& pkgs, const std::string& rootId) = 0;  // 5
  virtual std::pair<std::string, Error> Install(const Args& args) = 0;                       // 6
  virtual std::pair<std::string, Error> Launch(const Args& args) = 0;                        // 7
  virtual std::pair<std::string, Error> List(const Args& args) = 0;                          // 8
  virtual std::pair<std::string, Error> Locate(const Args& args) = 0;                        // 9
  virtual std::tuple<std::vector<ApackStruct>, std::string, Error> LocateApacks(
      const ApackRegistry& registry, const Args& args) = 0;                             // 10
  virtual std::pair<Recipe, Error> ReadRecipeContent(const std::string& content) = 0;   // 11
  virtual std::pair<Recipe, Error> ReadRecipeFile(const std::string& path) = 0;         // 12
  virtual std::pair<std::string, Error> RunPostInstall(const Args& args) = 0;           // 13
  virtual std::pair<std::string, Error> RunPreUninstall(const Args& args) = 0;          // 14
  virtual std::pair<std::vector<RunningPackage>, Error> Running(const Args& args) = 0;  // 15
  virtual Error SaveRecipeFile(const std::string& path, const Recipe& recipe) = 0;      // 16
  virtual std::pair<std::vector<Package>, Error> SearchManifestPackages(
      const std::string& id, const std::string& version) = 0;  // 17
  virtual std::pair<std::vector<Package>, Error> SearchPackagesOnRemotes(
      const std::string& id, const std::string& version, const std::string& engine) = 0;  // 18
  virtual Error SetProgressInfo(std::shared_ptr<ProgressInfo> info) = 0;                  // 19
  virtual void SetKeltVersion(const std::string& version) = 0;                            // 20
  virtual void SetUserConsole(bool userConsole) = 0;                                      // 21
  virtual Error StopRunning(const Args& args) = 0;                                        // 22
  virtual std::pair<std::vector<ZeSDK>, Error> SyncSDKs(
      const std::optional<std::vector<LocalPackage>>& pkgs, const std::string& rootId) = 0;  // 23
  virtual std::pair<ToolsPackagesMap, Error> SyncTools(
      const std::vector<LocalPackage>& added,
      const std::vector<LocalPackage>& removed) = 0;                              // 24
  virtual std::pair<std::string, Error> Uninstall(const Args& args) = 0;          // 25
  virtual std::pair<std::vector<UpdatePkg>, Error> Update(const Args& args) = 0;  // 26

  // The content of every user-selectable id as records: what List answers in JSON for the ids
  // of its user-selectable ids answer, from one read of the catalogue. It takes List's options
  // (uncOutput, settings and checkUpdates count). None: this Core answers only with List's
  // texts.
  virtual std::optional<std::pair<std::vector<ListedPackage>, Error>> ListSelectableContent(
      const Args& args) {
    (void)args;
    return std::nullopt;
  }
};

// A Core over the real collaborators.
std::shared_ptr<CoreAPI> NewCoreAPI();

// The SDK root package id.
inline constexpr const char* kZeSDKRootId = "zendrel-sdk";

using kelt_core::metadata::SDKPackage;
// Groups packages into SDK records: one per root SDK version, its extensions after it.
std::vector<ZeSDK> CreateZeSDKs(const std::vector<SDKPackage>& pkgs, const std::string& rootId);

}  // namespace kelt::kelt_core::commands
