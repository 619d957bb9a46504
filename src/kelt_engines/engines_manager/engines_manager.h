// The engine manager: an engine list of its own (the built-in "archive" engine first, then
// external engines), handed out by name. External engines named but not installed are
// installed on the way; installed ones are kept at the tool's own version ("0.0.1" counts as
// none: engines are then installed at their newest version and never updated).
//
// Every manager has engines of its own, so that the cancel and the progress consumer of one
// operation stay with it. The list is guarded: the web service runs lookups of one manager in
// parallel. Lookups that may install or update engines run one at a time in the process;
// GetInstalledEngines never waits for them.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "kelt_engines/engines_api/engines_api.h"
#include "kelt_engines/kelt_engine/engine_installer.h"
#include "kelt_libs/util/util.h"
#include "kelt_libs/util/vaskgo.h"

namespace kelt::kelt_engines::engines_manager {

using engines_api::EngineInfo;
using kelt_engines::kelt_engine::InstallEngineParams;

using InstallEngineFunc =
    std::function<std::pair<std::shared_ptr<kelt_core::metadata::LocalPackage>, Error>(
        const InstallEngineParams&)>;

// Makes the adapter of an external engine; tests swap it.
extern std::function<std::shared_ptr<engines_api::EngineAPI>(const std::string&)>
    engineManagerNewApackEngineFn;

class EngineManager : public engines_api::EngineManagerAPI {
 public:
  EngineManager();
  ~EngineManager() override;

  // Set by the builders.
  std::shared_ptr<kelt_libs::util::UtilAPI> util;
  std::shared_ptr<kelt_libs::util::VaskGoAPI> vask;
  InstallEngineFunc installEngineFn;

  std::pair<std::vector<EngineInfo>, Error> GetEngines(
      const std::string& filter,
      const engines_api::Catalogue& manifest) override;
  std::pair<std::vector<EngineInfo>, Error> GetInstalledEngines() override;
  Error SetProgressInfo(std::shared_ptr<kelt_core::metadata::ProgressInfo> info) override;
  void SetKeltVersion(const std::string& version) override;

 private:
  struct localPkgsLoader;
  struct Lookup;
  struct EngineList;
  bool ensureList();
  std::optional<EngineInfo> findEntry(const std::string& name);
  std::pair<std::string, Error> resolveEngineFilter(const std::string& filter);
  std::pair<EngineInfo, Error> processEngine(Lookup& lk, const std::string& name, bool& changed);
  std::pair<EngineInfo, Error> createNewEngine(Lookup& lk, const std::string& name, bool& changed);
  std::pair<EngineInfo, Error> handleExistingEngine(Lookup& lk, const std::string& name,
                                                    bool& changed);
  std::pair<std::string, Error> checkAndUpdateEngine(Lookup& lk, const EngineInfo& entry);
  std::pair<std::pair<std::string, bool>, Error> getOrInstallEngine(Lookup& lk,
                                                                    const std::string& name);
  std::pair<std::string, Error> loadEngine(Lookup& lk, const std::string& name);
  InstallEngineParams installParams(const Lookup& lk, const std::string& name,
                                    const std::string& version);
  std::string keltVersion();
  std::shared_ptr<kelt_core::metadata::ProgressInfo> progress();

  std::mutex mu_;  // guards the two fields below
  std::shared_ptr<kelt_core::metadata::ProgressInfo> progressInfo_;
  std::string keltVersion_;
  std::unique_ptr<EngineList> list_;
};

// A manager over the given adapters with the real engine installer.
std::shared_ptr<EngineManager> NewEngineManager(std::shared_ptr<kelt_libs::util::UtilAPI> util,
                                                std::shared_ptr<kelt_libs::util::VaskGoAPI> vask);

}  // namespace kelt::kelt_engines::engines_manager
