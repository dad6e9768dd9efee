#include "desktop/launch_at_login/launch_at_login.h"

#include <windows.h>

#include <string>

#include "common/os_error.h"

namespace dovetun {
namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kValueName = L"DovetunClient";

// Closes the key on every path; a failure to close is of no use to anyone.
class KeyHandle {
 public:
  KeyHandle() = default;
  ~KeyHandle() {
    if (key != nullptr) RegCloseKey(key);
  }
  KeyHandle(const KeyHandle&) = delete;
  KeyHandle& operator=(const KeyHandle&) = delete;

  HKEY key = nullptr;
};

// Returns the full path of the running executable, however long it is.
Result<std::wstring> executablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return Fail(OsError(static_cast<int>(GetLastError())));
    // A path that fills the buffer may have been cut off: try again with a larger one.
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace

bool IsLaunchAtLoginEnabled() {
  KeyHandle run;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_READ, &run.key) != ERROR_SUCCESS) {
    return false;
  }
  // Without a data buffer the query reports the type whatever the data's length.
  DWORD type = REG_NONE;
  if (RegQueryValueExW(run.key, kValueName, nullptr, &type, nullptr, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  return type == REG_SZ || type == REG_EXPAND_SZ;
}

Result<> SetLaunchAtLogin(bool enabled) {
  KeyHandle run;
  if (LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, &run.key);
      status != ERROR_SUCCESS) {
    return Fail(OsError(status));
  }
  if (!enabled) {
    if (LSTATUS status = RegDeleteValueW(run.key, kValueName); status != ERROR_SUCCESS) {
      return Fail(OsError(status));
    }
    return {};
  }
  std::wstring command = L"\"" + DOVETUN_TRY(executablePath()) + L"\"";
  // The data includes the terminating zero character.
  DWORD size = static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t));
  if (LSTATUS status = RegSetValueExW(run.key, kValueName, 0, REG_SZ,
                                      reinterpret_cast<const BYTE*>(command.c_str()), size);
      status != ERROR_SUCCESS) {
    return Fail(OsError(status));
  }
  return {};
}

}  // namespace dovetun

namespace dovetun {

bool StartedByLoginStart() { return false; }

}  // namespace dovetun
