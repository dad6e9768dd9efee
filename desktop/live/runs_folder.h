#pragma once

#include <filesystem>

namespace dovetun {

// Returns the folder where each running copy of the program publishes its runs: on Linux
// $XDG_RUNTIME_DIR/dovetun-client, on Windows %LocalAppData%\dovetun-client\runs. Empty when
// the variable is not set: the runs are then not published.
std::filesystem::path RunsFolder();

}  // namespace dovetun
