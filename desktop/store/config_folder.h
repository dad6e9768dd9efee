#pragma once

#include <filesystem>

namespace dovetun {

// Returns the user's configuration folder: on Linux $XDG_CONFIG_HOME, else $HOME/.config; on
// Windows %AppData%. Returns "." when none of them is set.
std::filesystem::path UserConfigFolder();

}  // namespace dovetun
