#pragma once

#include <filesystem>
#include <string_view>

namespace dovetun {

// Returns the folder of the configurations' log files: on Linux
// $XDG_STATE_HOME/dovetun-client/logs, else $HOME/.local/state/dovetun-client/logs; on Windows
// %LocalAppData%/dovetun-client/logs (UserStateFolder). Empty when none of those variables is
// set: the logs are then not kept.
std::filesystem::path LogFolder();

// Returns the path of configuration id's log file in folder, "<id>.log"; its older generation
// is that path with ".1" added. Empty for an id that cannot name a file of the folder (empty,
// holding a separator, a dot at its start, or a character outside letters, digits, '-' and '_').
std::filesystem::path LogFilePath(const std::filesystem::path& folder, std::string_view id);

}  // namespace dovetun
