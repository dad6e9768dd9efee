#include "desktop/live/runs_folder.h"

#include <windows.h>

#include <string>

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

}  // namespace dovetun
