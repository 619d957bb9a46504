// The adapter that drives an external engine ("conan", "p2", "gitengine") through the
// functions of its apack descriptor.
//
// The external-engine protocol: every engine task is a function of the descriptor, called
// with named arguments (texts or lists of texts). The engine answers on standard output
// only: progress lines begin with "Progress::", the answer is the JSON value after them, and
// any text on standard error fails the call. A remote-login password reaches the engine
// only in the environment variable KELT_CONAN_AUTH_TOKEN.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "kelt_engines/engines_api/engines_api.h"
#include "kelt_libs/apack/apack.h"
#include "kelt_libs/util/util.h"

namespace kelt::kelt_engines::engines_manager {

using engines_api::EngineOptions;
using engines_api::EngineParams;
using engines_api::RemoteFileLists;
using kelt_core::metadata::Dependency;
using kelt_core::metadata::LocalPackage;
using kelt_core::metadata::Package;
using kelt_core::metadata::ProgressInfo;

inline constexpr const char* kAuthTokenVar = "KELT_CONAN_AUTH_TOKEN";

class apackEngine : public engines_api::EngineAPI {
 public:
  apackEngine(std::string name, std::shared_ptr<kelt_libs::apack::ApackAPI> apack,
              std::shared_ptr<kelt_libs::util::UtilAPI> util)
      : name_(std::move(name)), apack_(std::move(apack)), util_(std::move(util)) {}

  Error Cancel(bool userConsole) override;
  Error ClearAuth(const RemoteFileLists& remoteFiles) override;
  std::pair<std::string, Error> DownloadMetadata(const std::string& ref,
                                                 const std::string& metadataFile,
                                                 const EngineOptions& options) override;
  std::pair<std::vector<Dependency>, Error> GetDependencies(const EngineParams& params) override;
  std::pair<std::string, Error> Initialize() override;
  std::pair<std::vector<LocalPackage>, Error> InstallPackages(const EngineParams& params) override;
  std::pair<std::vector<Package>, Error> List(const std::optional<std::vector<std::string>>& ids,
                                              const RemoteFileLists& remoteFiles) override;
  Error RemoteLogin(const std::vector<std::string>& remoteFiles, const std::string& user,
                    const std::string& password) override;
  std::pair<std::vector<std::string>, Error> Remotes() override;
  void ResetCancel() override { isCancelled_.store(false); }
  void SetProgressInfo(std::shared_ptr<ProgressInfo> info) override;
  std::pair<std::vector<LocalPackage>, Error> UninstallPackages(
      const EngineParams& params) override;
  std::pair<std::string, Error> Version() override;

  const std::string& Name() const { return name_; }

 private:
  using RunResult = std::pair<kelt_libs::apack::ApackExecutionResults, Error>;
  // Runs `function` with the arguments; a line consumer that shows progress when asked.
  RunResult run(const std::string& function, kelt_libs::apack::ApackParams* params,
                bool withProgress);
  void addOptionsAndRemoteFiles(kelt_libs::apack::ApackArgsMap& args, const EngineParams& params);
  std::shared_ptr<ProgressInfo> progress();

  std::string name_;
  std::shared_ptr<kelt_libs::apack::ApackAPI> apack_;
  std::shared_ptr<kelt_libs::util::UtilAPI> util_;
  std::mutex mu_;  // guards progressInfo_
  std::shared_ptr<ProgressInfo> progressInfo_;
  std::atomic<bool> isCancelled_{false};
};

// A new adapter with its own apack runner and utilities.
std::shared_ptr<engines_api::EngineAPI> newApackEngine(const std::string& name);

// The JSON answer in an engine's standard output: progress lines dropped, the text from its
// first "[" or "{" on.
std::string getResult(const std::string& out);

// The error of a run: the run's error and any standard-error output, with the engine name and
// the context.
Error prepareError(const std::string& engine, const std::string& context,
                   const kelt_libs::apack::ApackExecutionResults* results, const Error& runErr);

// The progress state of one engine call; it sees every line either stream gives.
class progressMonitor {
 public:
  explicit progressMonitor(std::shared_ptr<ProgressInfo> info) : info_(std::move(info)) {}
  void makeProgress(const std::string& line);

 private:
  void display(const std::string& text);
  std::shared_ptr<ProgressInfo> info_;
  bool isOverwrite_ = false;
  size_t overwriteLength_ = 0;
};

}  // namespace kelt::kelt_engines::engines_manager
