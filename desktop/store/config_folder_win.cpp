#include "desktop/store/config_folder.h"

#include <windows.h>

#include <string>

namespace dovetun {

namespace {

// The folder an environment variable names; empty when it is not set.
std::filesystem::path environmentFolder(const wchar_t* name) {
  // Environment variable names are matched without regard to case on Windows.
  DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size <= 1) return {};
  std::wstring value(size, L'\0');
  value.resize(GetEnvironmentVariableW(name, value.data(), size));
  return std::filesystem::path(value);
}

}  // namespace

std::filesystem::path UserConfigFolder() {
  std::filesystem::path folder = environmentFolder(L"AppData");
  return folder.empty() ? std::filesystem::path(".") : folder;
}

std::filesystem::path UserStateFolder() { return environmentFolder(L"LocalAppData"); }

}  // namespace dovetun
