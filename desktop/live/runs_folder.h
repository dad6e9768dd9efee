#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

namespace dovetun {

// Returns the folder where each running copy of the program publishes its runs: on Linux
// $XDG_RUNTIME_DIR/dovetun-client, on Windows %LocalAppData%\dovetun-client\runs. Empty when
// the variable is not set: the runs are then not published.
std::filesystem::path RunsFolder();

// Returns the folder of the copies' claims on configurations (RunClaim), beside the runs folder:
// on Linux $XDG_RUNTIME_DIR/dovetun-client-claims, on Windows
// %LocalAppData%\dovetun-client\claims. Empty when the runs folder is.
std::filesystem::path ClaimsFolder();

// Creates the runs folder where it is missing (its parents too), open to its owner only (0700
// where such bits apply), and checks it as CheckRunsFolder does. Fails with the system's text, or
// as CheckRunsFolder.
Result<> MakeRunsFolder(const std::filesystem::path& folder);

// Checks that other users cannot plant files in the runs folder: on Linux it must be a folder,
// not a link, owned by this user and not writable by group or others. Fails with "runs folder
// <path>: not this user's own" or "runs folder <path>: writable by group or others", or with the
// system's text.
Result<> CheckRunsFolder(const std::filesystem::path& folder);

// Replaces folder/name with text, mode 0600: writes a new temporary file in the folder and
// renames it over the name. An entry already of that name, a symbolic link too, is replaced,
// never followed. On failure the temporary file is gone. Fails with the system's text.
Result<> WriteRunsFile(const std::filesystem::path& folder, const std::string& name,
                       std::string_view text);

}  // namespace dovetun
