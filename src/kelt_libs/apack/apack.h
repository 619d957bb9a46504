// The apack runner: runs the functions of apack descriptors as child processes with
// line-by-line output, keeps the apack registry and lists and starts package user
// interfaces.
//
// Every user builds its own Apack and sets the fields it needs; unset collaborators fall back
// to the real ones (child processes, the utilities).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "kelt_core/metadata/package.h"
#include "kelt_core/metadata/shared_records.h"
#include "kelt_libs/apack/cmd.h"
#include "kelt_libs/apack/descriptor.h"
#include "kelt_libs/apack/lines.h"
#include "kelt_libs/apack/template.h"
#include "kelt_libs/util/util.h"

namespace kelt::kelt_libs::apack {

using kelt_core::metadata::LocalPackage;
using kelt_core::metadata::ToolsPackage;
using kelt_core::metadata::ToolsPackagesMap;

// The parameters of one run.
struct ApackParams {
  ApackArgsMap ArgsMap;
  std::vector<std::string> EnvVars;  // NAME=value, added to the child's environment
  LineConsumer Consumer;             // may be empty
  std::vector<std::string> ArgsString;
  std::string KeltExe;
  std::string VnConf;
  // Asked just before the child starts, under the lock that Cancel takes: a run whose owner
  // has been cancelled by then starts nothing and fails with ErrCancelled. May be empty.
  std::function<bool()> Cancelled;
};

// The captured output of a run, each line followed by "\n".
struct ApackExecutionResults {
  std::string Stdout;
  std::string Stderr;
};

// Descriptors by package id ("conan" for the Conan engine).
using ApackRegistry = std::map<std::string, std::vector<ApackStruct>>;

// The link object of apack-link.json.
struct LinkStruct {
  std::string Type;  // "search": search the subfolders
  std::string FilePattern;
  std::string Depth;
};
KELT_JSON_RECORD(LinkStruct, kelt::json::Field("type", &Self::Type),
                 kelt::json::Field("filePattern", &Self::FilePattern),
                 kelt::json::Field("depth", &Self::Depth))

struct ApackLink {
  std::string Id;
  std::string Version;
  std::string Label;
  std::string Description;
  std::vector<json::Value> Link;
  // Filled from Link.
  std::vector<std::string> LinkFiles;
  std::vector<LinkStruct> LinkData;  // at most one
};
KELT_JSON_RECORD(ApackLink, kelt::json::Field("id", &Self::Id),
                 kelt::json::Field("version", &Self::Version),
                 kelt::json::Field("label", &Self::Label),
                 kelt::json::Field("description", &Self::Description),
                 kelt::json::Field("link", &Self::Link))

// One launchable user interface of an installed package.
struct LaunchListItem {
  std::string LaunchId;
  std::string PackageId;
  std::string PackageVersion;
  std::string PackagePath;
  std::string ApackId;
  std::string ApackPath;
  std::string Label;
  std::string ToolTip;
  std::string Category;
  std::string LaunchUiFunction;
  std::string UiKey;
  bool operator==(const LaunchListItem&) const = default;
};
KELT_JSON_RECORD(LaunchListItem, kelt::json::Field("launchId", &Self::LaunchId),
                 kelt::json::Field("packageId", &Self::PackageId),
                 kelt::json::Field("packageVersion", &Self::PackageVersion, kelt::json::kOmitEmpty),
                 kelt::json::Field("packagePath", &Self::PackagePath),
                 kelt::json::Field("apackId", &Self::ApackId, kelt::json::kOmitEmpty),
                 kelt::json::Field("apackPath", &Self::ApackPath, kelt::json::kOmitEmpty),
                 kelt::json::Field("label", &Self::Label, kelt::json::kOmitEmpty),
                 kelt::json::Field("toolTip", &Self::ToolTip, kelt::json::kOmitEmpty),
                 kelt::json::Field("category", &Self::Category, kelt::json::kOmitEmpty),
                 kelt::json::Field("launchUiFunction", &Self::LaunchUiFunction,
                                   kelt::json::kOmitEmpty),
                 kelt::json::Field("uiKey", &Self::UiKey, kelt::json::kOmitEmpty))

// Launch function name to the descriptors that declare the searched launch id through it.
using mapSearchApack = std::map<std::string, std::vector<ApackStruct>>;

class ApackAPI {
 public:
  virtual ~ApackAPI() = default;
  virtual Error Cancel() = 0;
  virtual std::pair<ApackRegistry, Error> CreateApackRegistry(
      const ToolsPackagesMap& toolsPkgsMap) = 0;
  // After a removal: drops the entries of the removed ids and versions from the registry file
  // and checks only what is left; a registry that cannot be read, or whose entries the tools
  // registry or the disk no longer bear out, is created anew from `toolsPkgsMap`.
  virtual std::pair<ApackRegistry, Error> DropFromApackRegistry(
      const std::vector<std::pair<std::string, std::string>>& removed,
      const ToolsPackagesMap& toolsPkgsMap) = 0;
  virtual std::pair<ApackStruct, bool> FindApackWithFunction(const LocalPackage& pkg,
                                                             const std::string& functionName) = 0;
  virtual std::pair<std::string, Error> LaunchUI(const std::string& path,
                                                 const std::string& launchId,
                                                 const ApackParams* params) = 0;
  virtual std::pair<std::vector<LaunchListItem>, Error> ListLaunchItems() = 0;
  virtual std::pair<ApackRegistry, Error> LoadApackRegistry() = 0;
  virtual std::pair<ApackExecutableData, Error> PrepareExe(const std::string& exeName,
                                                           const ApackStruct& apack) = 0;
  // `params` may be null; a parameter map given in it receives "apack.directory".
  virtual std::pair<ApackExecutionResults, Error> RunApack(const std::string& apackFilename,
                                                           const std::string& functionName,
                                                           ApackParams* params) = 0;
  virtual std::pair<ApackExecutionResults, Error> RunApackFunc(const ApackStruct& apack,
                                                               const std::string& functionName,
                                                               ApackParams* params) = 0;
  virtual std::pair<ApackExecutionResults, Error> RunCliFunc(const std::string& cliFuncName,
                                                             const ApackStruct& apack,
                                                             const ApackParams& params) = 0;
  virtual std::pair<ApackExecutionResults, Error> RunEngine(const std::string& engineName,
                                                            const std::string& functionName,
                                                            ApackParams* params) = 0;
};

class Apack : public ApackAPI {
 public:
  // Collaborators; CmdUtil and util::Util when unset.
  std::shared_ptr<CmdUtilAPI> cmdUtil;
  std::shared_ptr<util::UtilAPI> util;

  Error Cancel() override;
  std::pair<ApackRegistry, Error> CreateApackRegistry(
      const ToolsPackagesMap& toolsPkgsMap) override;
  std::pair<ApackRegistry, Error> DropFromApackRegistry(
      const std::vector<std::pair<std::string, std::string>>& removed,
      const ToolsPackagesMap& toolsPkgsMap) override;
  std::pair<ApackStruct, bool> FindApackWithFunction(const LocalPackage& pkg,
                                                     const std::string& functionName) override;
  std::pair<std::string, Error> LaunchUI(const std::string& path, const std::string& launchId,
                                         const ApackParams* params) override;
  std::pair<std::vector<LaunchListItem>, Error> ListLaunchItems() override;
  std::pair<ApackRegistry, Error> LoadApackRegistry() override;
  std::pair<ApackExecutableData, Error> PrepareExe(const std::string& exeName,
                                                   const ApackStruct& apack) override {
    return prepareExe(exeName, apack);
  }
  std::pair<ApackExecutionResults, Error> RunApack(const std::string& apackFilename,
                                                   const std::string& functionName,
                                                   ApackParams* params) override;
  std::pair<ApackExecutionResults, Error> RunApackFunc(const ApackStruct& apack,
                                                       const std::string& functionName,
                                                       ApackParams* params) override;
  std::pair<ApackExecutionResults, Error> RunCliFunc(const std::string& cliFuncName,
                                                     const ApackStruct& apack,
                                                     const ApackParams& params) override;
  std::pair<ApackExecutionResults, Error> RunEngine(const std::string& engineName,
                                                    const std::string& functionName,
                                                    ApackParams* params) override;

  // Steps, reachable for their callers in this folder and for tests.
  // `cancelled` as in ApackParams. A line longer than the line limit, or any other reading
  // failure, fails the run once the child has ended. Each stream is captured bounded (its
  // first and last kKeptOutputEnd bytes), standard output whole with `wholeStdout`: an
  // engine's answer.
  std::pair<ApackExecutionResults, Error> executeProgramUntilFinished(
      const ApackExecutableData& pe, const LineConsumer& f,
      const std::function<bool()>& cancelled = nullptr, bool wholeStdout = false);
  // Replaces $(python), $(java) and $(kelt) among the arguments that `fromTemplate` marks
  // as template text (see outputStruct).
  Error substitutePredefinedApackExecutables(std::vector<std::string>& args,
                                             const std::vector<bool>& fromTemplate = {});
  std::optional<ApackLink> scanApackLink(const std::string& path);
  std::pair<std::vector<ApackStruct>, Error> scanForApacks(const std::string& packageId,
                                                           const std::string& packageVersion,
                                                           const std::string& path);
  std::pair<std::vector<ApackStruct>, Error> doScanApacksRecursively(
      const std::string& packageId, const std::string& packageVersion, const std::string& dir);
  bool loadConanEngineApack(ApackRegistry& registry);
  // The child that the last run started (none before).
  std::shared_ptr<CmdAPI> CurrentCmd();

 private:
  std::pair<ApackExecutionResults, Error> runApackFunc(const ApackStruct& apack,
                                                       const std::string& functionName,
                                                       ApackParams* params, bool wholeStdout);
  CmdUtilAPI& Cmds();
  util::UtilAPI& Util();
  // The registry's first descriptor that provides the interpreter `name`, or none.
  const ApackStruct* InterpreterProvider(const std::string& name);
  std::string RegistryPath();
  Error WriteRegistry(const ApackRegistry& registry, bool afterCleanup);
  void scanPathCollectLaunchItems(const std::string& dir, std::vector<LaunchListItem>& items,
                                  const LocalPackage& pkg);
  void scanApacksForUiFunction(const std::string& dir, const std::string& launchId,
                               mapSearchApack& found);
  std::pair<std::string, Error> runUI(const ApackStruct& apack, const std::string& functionName,
                                      const ApackParams* params);

  std::mutex mu_;  // guards currentCmd_; held around Start and Cancel
  std::shared_ptr<CmdAPI> currentCmd_;
  std::shared_ptr<CmdUtilAPI> defaultCmdUtil_;
  std::shared_ptr<util::UtilAPI> defaultUtil_;
  std::optional<ApackRegistry> apackRegistry_;
};

// Replaceable steps (tests swap them; each starts as the operation it is named after).
extern std::function<std::pair<std::string, Error>(const ApackStruct&, std::string_view)>
    getApackCommandLineArgsFunc;
extern std::function<std::pair<ApackArgsMap, Error>(
    std::string_view, const std::vector<std::string>&, const std::string&, const std::string&)>
    argsToMapFunc;
extern std::function<std::pair<outputStruct, Error>(std::string_view, const ApackArgsMap*)>
    parseFunctionFunc;
extern std::function<std::pair<ApackExecutableData, Error>(
    std::string_view, const std::vector<std::string>&, const std::vector<std::string>&,
    const ApackStruct&)>
    findAndPrepareExecutableFunc;
extern std::function<std::pair<ApackExecutionResults, Error>(Apack&, const ApackExecutableData&,
                                                             const LineConsumer&)>
    executeProgramUntilFinishedFunc;

// A folder entry as the scans see it; `dir` is false for a symbolic link.
struct DirEntry {
  std::string name;
  bool dir = false;
};
// Whether the path is a folder (following links), or the status error.
extern std::function<std::pair<bool, Error>(const std::string&)> osStatFunc;
// The entries of a folder sorted by name.
extern std::function<std::pair<std::vector<DirEntry>, Error>(const std::string&)> osReadDirFunc;
extern std::function<std::pair<ApackStruct, Error>(const std::string&, const std::string&,
                                                   const std::string&)>
    loadapackFunc;
extern std::function<std::pair<ApackStruct, Error>(const std::string&, const std::string&,
                                                   const std::string&)>
    loadApackFunc;

// How long a started user interface is watched for an early failure.
extern std::chrono::milliseconds launchEarlyFailureWindow;

// Wrapped by the error of a run whose child ended with a non-zero status or by a signal; the
// error's text is the child's end as it is ("exit status 3", "signal: killed").
const Error& ErrFunctionFailed();

// How a child that failed ended, as every road tells it: "exit status 3", then the last 10
// lines of its standard error (4 KiB at most) and, when it printed anything, where the log
// that holds the whole capture is. Wraps `err`; any other error is returned as it is.
Error DescribeFailedChild(const Error& err, const ApackExecutionResults& results);

// A failed run as its user is told it: a child that failed is named by its package as
// recorded, the function and DescribeFailedChild. Any other failure (no such function, a
// template that does not expand, a child that did not start) is returned as it is.
Error DescribeFunctionFailure(const ApackStruct& apack, const std::string& functionName,
                              const Error& err, const ApackExecutionResults& results);

// Forgets the cached descriptor of an external engine, so the next run reads the file again;
// the engine installer calls it after it has replaced the engine's folder.
void ForgetEngineApack(const std::string& engineName);

}  // namespace kelt::kelt_libs::apack
