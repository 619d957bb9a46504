// The Model Context Protocol server of the hidden `mcp` command: one tool, "kelt", whose
// `command` field picks one of eight Core operations, always with JSON output. While it
// serves, whatever else the process writes to standard output goes to the log.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "kelt_cli/cmd/context.h"
#include "kelt_cli/mcp/protocol.h"
#include "kelt_core/commands/core.h"
#include "kelt_libs/util/util.h"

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

// The server of one mcp run over its Core.
class KeltServer {
 public:
  // Points the Core's progress labels at the log and makes the tool.
  static std::pair<std::unique_ptr<KeltServer>, Error> New(
      std::shared_ptr<kelt_core::commands::CoreAPI> core,
      std::shared_ptr<kelt_libs::util::UtilAPI> util, const std::string& version);
  ~KeltServer();
  KeltServer(const KeltServer&) = delete;
  KeltServer& operator=(const KeltServer&) = delete;

  // Dispatches one call; returns the result text or the handler's error.
  std::pair<std::string, Error> Handle(const KELTInput& in) const;
  // Serves on standard input and output until the client goes; what else the process
  // writes to standard output meanwhile goes to the log. At the end of the input the calls
  // read before it are carried out and answered; SIGINT, SIGTERM and SIGHUP cancel the
  // running call, and every call read before the signal is answered ("cancelled" for those
  // not begun) before serving ends.
  Error Run();
  // Whether a signal cancelled a call of the run (its answer said "cancelled").
  bool Cancelled() const;

 private:
  KeltServer();
  // Handle, with the call known as the running one to the cancel of a signal.
  std::pair<std::string, Error> Call(const KELTInput& in) const;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Makes the `mcp` command known to the command line.
void Register(cmd::Context& ctx);

}  // namespace kelt::kelt_cli::mcp
