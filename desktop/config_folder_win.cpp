/*
 * Reads the configuration folder from the environment and creates missing folders parent first,
 * because CreateDirectoryW makes only the last level of a path.
 */
#include <windows.h>

#include <string>

#include "common/os_error.h"
#include "desktop/config_folder.h"

namespace dovetun {
namespace {

bool isFolder(const std::filesystem::path& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

std::filesystem::path UserConfigFolder() {
  // Environment variable names are matched without regard to case on Windows.
  DWORD size = GetEnvironmentVariableW(L"AppData", nullptr, 0);
  // The size counts the terminating null, so 0 means unset and 1 an empty value.
  if (size <= 1) return ".";
  std::wstring value(size, L'\0');
  value.resize(GetEnvironmentVariableW(L"AppData", value.data(), size));
  if (value.empty()) return ".";
  return std::filesystem::path(value);
}

Result<> MakeFolders(const std::filesystem::path& folder) {
  if (folder.empty() || isFolder(folder)) return {};
  std::filesystem::path parent = folder.parent_path();
  // A root is its own parent; without the comparison the recursion would not end.
  if (!parent.empty() && parent != folder) DOVETUN_TRY(MakeFolders(parent));
  if (CreateDirectoryW(folder.c_str(), nullptr)) return {};
  DWORD code = GetLastError();
  // The folder may have appeared since the check above; a file of that name is still an error.
  if (code == ERROR_ALREADY_EXISTS && isFolder(folder)) return {};
  return Fail(OsError("mkdir " + folder.string(), static_cast<int>(code)));
}

}  // namespace dovetun
