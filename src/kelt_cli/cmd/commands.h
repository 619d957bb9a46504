// The top-level commands of the package operations, one file each (install.cc, update.cc,
// ...). Each builder makes its command with its flag table; root.cc's registration table
// puts them into the tree in their order.
#pragma once

#include <memory>

#include "kelt_cli/cmd/command.h"

namespace kelt::kelt_cli::cmd {

std::unique_ptr<Command> newDownloadCmd();
std::unique_ptr<Command> newInstallCmd();
std::unique_ptr<Command> newLaunchCmd();
std::unique_ptr<Command> newListCmd();
std::unique_ptr<Command> newLocateCmd();
std::unique_ptr<Command> newLogCmd();
std::unique_ptr<Command> newPostinstallCmd();
std::unique_ptr<Command> newPreuninstallCmd();
std::unique_ptr<Command> newRunningCmd();
std::unique_ptr<Command> newSettingsCmd();
std::unique_ptr<Command> newUninstallCmd();
std::unique_ptr<Command> newUpdateCmd();
std::unique_ptr<Command> newWhereCmd();

}  // namespace kelt::kelt_cli::cmd
