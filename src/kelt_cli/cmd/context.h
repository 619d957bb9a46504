// The one value a run of the command line hands to every command: the components, the root's
// global flags, the steps that other parts of the program plug in, and what the run has
// learnt on its way (its words, the contributed commands). main makes one and keeps it for
// the whole process; each command builder takes it and each run reads it from there, so that
// no command reaches for process-wide state of its own.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/record_memo.h"
#include "kelt_cli/cmd/command.h"
#include "kelt_core/auth/manager.h"
#include "kelt_core/commands/core.h"
#include "kelt_engines/engines_api/engines_api.h"
#include "kelt_libs/apack/apack.h"
#include "kelt_libs/assets/assets.h"
#include "kelt_libs/util/system.h"
#include "kelt_libs/util/util.h"
#include "kelt_libs/util/vaskgo.h"

namespace kelt::kelt_cli::cmd {

struct Context;

// The components, made once by initComponents. The Core makes its own engine manager, apack
// runner and adapters; these are the command line's own.
struct Components {
  std::shared_ptr<kelt_core::commands::CoreAPI> core;
  std::shared_ptr<kelt_libs::util::UtilAPI> util;
  std::shared_ptr<kelt_libs::util::SystemAPI> system;
  std::shared_ptr<kelt_libs::apack::ApackAPI> apack;
  std::shared_ptr<kelt_engines::engines_api::EngineManagerAPI> engines;
  std::shared_ptr<kelt_libs::util::VaskGoAPI> vask;
  std::shared_ptr<kelt_libs::assets::AssetsAPI> assets;
  std::shared_ptr<kelt_core::auth::AuthAPI> auth;
};

// The root's persistent flags. `json` is also set by the mcp command for its whole run.
struct GlobalFlags {
  bool json = false;
  bool version = false;
  bool nonInteractive = false;
  std::string tokenFile;
  bool benchmark = false;
  bool useUnc = false;
  std::string vnconf;  // also bound by locate's and where's own --vnconf
};

using CommandBuilder = std::function<std::unique_ptr<Command>(Context& ctx)>;

// What other parts of the program plug into the command line. An unset builder leaves its
// command out of the tree; an unset step is skipped.
struct Plugins {
  CommandBuilder apack, auth, daemon, manifest, mcp;
  // The start-of-run step before every command that may use a sign-in (an in-memory session
  // from --token-file or the environment); its error ends the run as a parse error does.
  std::function<Error(Context& ctx, Command& cmd)> bootstrapSession;
  // Whether this run used an in-memory sign-in session.
  std::function<bool()> hasEphemeralSession;
  // Adds the commands that installed packages contribute to the tree.
  std::function<Error(Context& ctx)> prepareContributedCommands;
  // update --self and update --engine NAME, with update's --force-update.
  std::function<Error(Context& ctx, const std::string& forced)> updateSelf;
  std::function<Error(Context& ctx, const std::string& engine, const std::string& forced)>
      updateEngine;
};

struct Context {
  Components components;
  GlobalFlags flags;
  Plugins plugins;

  // The words of this run after the program name.
  Args words;
  // The status a failed run ends with: 1, unless the run chose another (see EndRun).
  int exitStatus = 1;
  // Set by the contributed-command step: at least one was added; the help lines of the
  // ambiguous ones.
  bool contributedCommandAdded = false;
  std::string ambiguousHelp;

  // The command tree (made by initComponents).
  std::unique_ptr<Command> root;
  // The start-up refresh of tools.json when it runs as a task: the task (joined by the run)
  // and its end (not valid when none was started).
  std::thread toolsRefresher;
  std::shared_future<void> toolsRefresh;
  // What this run found of the records and folders (the start-up refresh, the command, a
  // refresh after a failed one): each folder is looked at once.
  std::shared_ptr<RecordMemo> records;
  // How long update --self waits for the new program to answer --version.
  std::chrono::milliseconds newProgramTimeout{10000};

  // Shorthands for the components the commands use most.
  kelt_core::commands::CoreAPI& core() const { return *components.core; }
  kelt_libs::util::UtilAPI& util() const { return *components.util; }
  kelt_libs::util::SystemAPI& system() const { return *components.system; }
};

// Ends the run with `status` once the run has wound down; the failure was already reported,
// so nothing more is printed. A run returns this to end with a status other than 1.
Error EndRun(Context& ctx, int status);

}  // namespace kelt::kelt_cli::cmd
