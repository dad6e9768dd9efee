#pragma once

#include <filesystem>

namespace dovetun {

// Returns the user's configuration folder: on Linux $XDG_CONFIG_HOME, else $HOME/.config; on
// Windows %AppData%. Returns "." when none of them is set.
std::filesystem::path UserConfigFolder();

// Returns the user's folder for state kept between runs (logs): on Linux $XDG_STATE_HOME, else
// $HOME/.local/state; on Windows %LocalAppData%. Returns an empty path when none is set.
std::filesystem::path UserStateFolder();

}  // namespace dovetun
