// The top-level commands of the package operations, one file each (install.cc, update.cc,
// ...). Each builder makes its command with its flag table; root.cc's registration table
// puts them into the tree in their order.
#pragma once

#include <memory>

#include "kelt_cli/cmd/command.h"
#include "kelt_cli/cmd/context.h"

namespace kelt::kelt_cli::cmd {

std::unique_ptr<Command> newDownloadCmd(Context& ctx);
std::unique_ptr<Command> newInstallCmd(Context& ctx);
std::unique_ptr<Command> newLaunchCmd(Context& ctx);
std::unique_ptr<Command> newListCmd(Context& ctx);
std::unique_ptr<Command> newLocateCmd(Context& ctx);
std::unique_ptr<Command> newLogCmd(Context& ctx);
std::unique_ptr<Command> newPostinstallCmd(Context& ctx);
std::unique_ptr<Command> newPreuninstallCmd(Context& ctx);
std::unique_ptr<Command> newRunningCmd(Context& ctx);
std::unique_ptr<Command> newSettingsCmd(Context& ctx);
std::unique_ptr<Command> newUninstallCmd(Context& ctx);
std::unique_ptr<Command> newUpdateCmd(Context& ctx);
std::unique_ptr<Command> newWhereCmd(Context& ctx);

}  // namespace kelt::kelt_cli::cmd
