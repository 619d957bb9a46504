// The apack commands (apack list, exe, run) and the commands that installed packages
// contribute to the command line through the cli_contribution entries of their descriptors.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "kelt_cli/cmd/command.h"
#include "kelt_cli/cmd/context.h"
#include "kelt_libs/apack/apack.h"

namespace kelt::kelt_cli::cmd {

using kelt_libs::apack::ApackFunction;
using kelt_libs::apack::ApackRegistry;
using kelt_libs::apack::ApackStruct;

// One descriptor as `apack list --json` shows it.
struct ApackInfo {
  std::string PackageId;
  std::string PackageVersion;
  std::string ApackId;
  std::string Label;
  std::string Description;
  std::string ApackFileName;
  std::string AiVisibility;
  std::map<std::string, ApackFunction> Function;
};
KELT_JSON_RECORD(ApackInfo,
                 kelt::json::Field("packageId", &Self::PackageId, kelt::json::kOmitEmpty),
                 kelt::json::Field("packageVersion", &Self::PackageVersion, kelt::json::kOmitEmpty),
                 kelt::json::Field("apackId", &Self::ApackId, kelt::json::kOmitEmpty),
                 kelt::json::Field("label", &Self::Label, kelt::json::kOmitEmpty),
                 kelt::json::Field("description", &Self::Description, kelt::json::kOmitEmpty),
                 kelt::json::Field("apackFileName", &Self::ApackFileName, kelt::json::kOmitEmpty),
                 kelt::json::Field("aiVisibility", &Self::AiVisibility, kelt::json::kOmitEmpty),
                 kelt::json::Field("function", &Self::Function, kelt::json::kOmitEmpty))

// The hint printed with an ambiguous contributed command.
inline constexpr const char* kAmbiguousHint =
    "Define your preferred package in the <kelt.tool-path> key in an *.vnconf file and use "
    "<kelt flash --vnconf cmd.vnconf>";

// The `apack` group.
std::unique_ptr<Command> newApackCmd(Context& ctx);
// Makes the group and the contributed-command step known to the root.
void registerApackCommands(Context& ctx);

// The registry as stored, else built from the installed packages (tools.json refreshed on
// the way).
std::pair<ApackRegistry, Error> loadApackRegistry(const Context& ctx);

// The argument map of `apack run` from its arg=value items: a repeated name becomes the list
// of its values in the order given.
std::pair<kelt_libs::apack::ApackArgsMap, Error> apackRunArgs(
    const std::vector<std::string>& items);

// Adds the contributed commands of the located descriptors to the root (from the words of
// this run); see wantsContributedCommands for when it runs.
Error prepareApackCommands(Context& ctx);

}  // namespace kelt::kelt_cli::cmd
