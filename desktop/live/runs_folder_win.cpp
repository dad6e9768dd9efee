/*
 * Places the runs and claims folders under the user's state folder and leaves folder making and
 * file replacement to the store's helpers.
 */
#include "desktop/live/runs_folder.h"

#include <windows.h>

#include <string>

#include "desktop/store/config_folder.h"
#include "desktop/store/file_io.h"

namespace dovetun {

std::filesystem::path RunsFolder() {
  std::filesystem::path local = UserStateFolder();
  // Passed on as empty; appending to it would give a relative path.
  if (local.empty()) return {};
  return local / L"dovetun-client" / L"runs";
}

std::filesystem::path ClaimsFolder() {
  std::filesystem::path runs = RunsFolder();
  if (runs.empty()) return {};
  return runs.parent_path() / L"claims";
}

// %LocalAppData% is the user's own, closed to other users by its inherited access list.
Result<> MakeRunsFolder(const std::filesystem::path& folder) { return MakeFolders(folder); }

// Accepts any path without looking at it, even a missing one.
Result<> CheckRunsFolder(const std::filesystem::path&) { return {}; }

Result<> WriteRunsFile(const std::filesystem::path& folder, const std::string& name,
                       std::string_view text) {
  // Only success or the error is passed on; a value in the result is dropped.
  auto written = WriteFileAtomically(folder / name, text, 0600);
  if (!written) return Fail(std::move(written).error());
  return {};
}

}  // namespace dovetun
