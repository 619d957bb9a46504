// The Model Context Protocol server of the hidden `mcp` command: one tool, "kelt", whose
// `command` field picks one of eight Core operations, always with JSON output. While it
// serves, whatever else the process writes to standard output goes to the log.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "kelt_cli/mcp/protocol.h"
#include "kelt_core/commands/core.h"
#include "kelt_libs/util/util.h"
#include "vask/v_api/state.h"

namespace kelt::kelt_cli::mcp {

struct KELTInput {
  std::string Command;
  std::vector<std::string> IDs;
  bool PackageIDs = false, Deps = false, ListVersions = false;
  std::string FilterVersion;
  std::vector<std::string> Refs;
  bool NoLock = false, Force = false, CheckUpdates = false;
  std::string FileName, Engine, Settings;
  bool SkipRunningCheck = false;
  std::string LaunchID, PackageID;
  std::vector<std::string> Args;
  bool LaunchList = false, ListMin = false, All = false;
  std::string VnconfFile;
  bool IgnoreVnconf = false, List = false;
  std::string Path;
  bool NoCleanup = false;
  std::string Package;
};

// Reads validated tool arguments into the record (missing keys stay empty).
KELTInput ReadInput(const json::Value& arguments);
json::Value InputSchema();
json::Value OutputSchema();
std::string ToolDescription();

// Dispatches one call; returns the result text or the handler's error.
std::pair<std::string, Error> handleKELT(const KELTInput& in);

// Replaceable for tests.
extern std::function<void(vask::v_api::LineConsumer)> setLineConsumerFn;
// Returns the protocol descriptor (a copy of the original standard output) and the clean-up.
extern std::function<std::tuple<int, std::function<void()>, Error>()> setupStdoutCaptureFn;

Error NewMCPServer(std::shared_ptr<kelt_core::commands::CoreAPI> core,
                   std::shared_ptr<kelt_libs::util::UtilAPI> util, const std::string& version);
Error RunMCPServer();

// Makes the `mcp` command known to the command line.
void Register();

}  // namespace kelt::kelt_cli::mcp
