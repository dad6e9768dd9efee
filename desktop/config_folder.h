#pragma once

#include <filesystem>

#include "common/error.h"

namespace dovetun {

// Returns the user's configuration folder: on Linux $XDG_CONFIG_HOME, else $HOME/.config; on
// Windows %AppData%. Returns "." when none of them is set.
std::filesystem::path UserConfigFolder();

// Creates a folder and its missing parents, readable by everyone and writable by the owner
// (0755 where such bits apply). An existing folder is fine. Fails with the system's text.
Result<> MakeFolders(const std::filesystem::path& folder);

}  // namespace dovetun
