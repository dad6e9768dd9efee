#include "desktop/store/config_folder.h"

#include <windows.h>

#include <string>

namespace dovetun {

std::filesystem::path UserConfigFolder() {
  // Environment variable names are matched without regard to case on Windows.
  DWORD size = GetEnvironmentVariableW(L"AppData", nullptr, 0);
  if (size <= 1) return ".";
  std::wstring value(size, L'\0');
  value.resize(GetEnvironmentVariableW(L"AppData", value.data(), size));
  if (value.empty()) return ".";
  return std::filesystem::path(value);
}

}  // namespace dovetun
