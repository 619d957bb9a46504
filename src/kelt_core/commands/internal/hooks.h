// Hooks of installed packages.
#pragma once

#include "kelt_core/commands/internal/run_params.h"
#include "kelt_libs/apack/apack.h"

namespace kelt::kelt_core::commands {

// The result of one hook run.
struct HookResult {
  std::string PackageId;
  bool Success = false;
  std::optional<kelt_libs::apack::ApackExecutionResults> Result;
  Error error;  // none on success
  // The run was cancelled before the hook started or while it ran; `error` is ErrCancelled.
  bool Cancelled = false;
};

std::vector<HookResult> executeHooks(Core& c, const std::vector<LocalPackage>& pkgs,
                                     const std::string& hookName);
std::pair<std::string, Error> runHookForPackage(Core& c, const Args& args,
                                                const std::string& hookName);

}  // namespace kelt::kelt_core::commands
