#include "desktop/live/runs_folder.h"

#include <windows.h>

#include <string>

#include "desktop/store/file_io.h"

namespace dovetun {

std::filesystem::path RunsFolder() {
  // Environment variable names are matched without regard to case on Windows.
  DWORD size = GetEnvironmentVariableW(L"LocalAppData", nullptr, 0);
  if (size <= 1) return {};
  std::wstring value(size, L'\0');
  value.resize(GetEnvironmentVariableW(L"LocalAppData", value.data(), size));
  if (value.empty()) return {};
  return std::filesystem::path(value) / L"dovetun-client" / L"runs";
}

std::filesystem::path ClaimsFolder() {
  std::filesystem::path runs = RunsFolder();
  if (runs.empty()) return {};
  return runs.parent_path() / L"claims";
}

// %LocalAppData% is the user's own, closed to other users by its inherited access list.
Result<> MakeRunsFolder(const std::filesystem::path& folder) { return MakeFolders(folder); }

Result<> CheckRunsFolder(const std::filesystem::path&) { return {}; }

Result<> WriteRunsFile(const std::filesystem::path& folder, const std::string& name,
                       std::string_view text) {
  auto written = WriteFileAtomically(folder / name, text, 0600);
  if (!written) return Fail(std::move(written).error());
  return {};
}

}  // namespace dovetun
