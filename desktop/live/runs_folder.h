#pragma once

#include <filesystem>

namespace dovetun {

// Returns the folder where each running copy of the program publishes its runs: on Linux
// $XDG_RUNTIME_DIR/dovetun-client, on Windows %LocalAppData%\dovetun-client\runs. Empty when
// the variable is not set: the runs are then not published.
std::filesystem::path RunsFolder();

// Returns the folder of the copies' claims on configurations (RunClaim), beside the runs folder:
// on Linux $XDG_RUNTIME_DIR/dovetun-client-claims, on Windows
// %LocalAppData%\dovetun-client\claims. Empty when the runs folder is.
std::filesystem::path ClaimsFolder();

}  // namespace dovetun
