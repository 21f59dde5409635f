#pragma once

// Facts about the computer and its user that the node takes from the operating system.

#include <filesystem>
#include <string>

#include "common/error.h"

namespace vesk::platform {

// The computer's host name in UTF-8, as the system reports it (gethostname, GetComputerNameExW
// with ComputerNameDnsHostname).
[[nodiscard]] Result<std::string> Hostname();

// The folder where per-user configuration belongs:
// - POSIX: $XDG_CONFIG_HOME when set and not empty, else $HOME/.config. Errors, with these exact
//   texts: "neither $XDG_CONFIG_HOME nor $HOME are defined" when both are empty or unset, and
//   "path in $XDG_CONFIG_HOME is relative" when it is set to a relative path.
// - Windows: the folder named by %AppData%; error "%AppData% is not defined" when it is empty or
//   unset.
// Nothing is created or checked on disk.
[[nodiscard]] Result<std::filesystem::path> UserConfigDir();

}  // namespace vesk::platform
