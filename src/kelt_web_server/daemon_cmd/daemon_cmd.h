// The hidden command `daemon` of the command line, over the daemon of the web service.
#pragma once

#include <memory>

#include "kelt_cli/cmd/command.h"
#include "kelt_cli/cmd/context.h"

namespace kelt::kelt_web_server::daemon_cmd {

std::unique_ptr<kelt_cli::cmd::Command> NewDaemonCmd(kelt_cli::cmd::Context& ctx);
// Makes the command line add `daemon` to its tree (call before it runs).
void RegisterDaemonCommand(kelt_cli::cmd::Context& ctx);

}  // namespace kelt::kelt_web_server::daemon_cmd
