#include "desktop/launch_at_login/launch_at_login.h"

#include <windows.h>

#include <string>

#include "common/os_error.h"

namespace dovetun {
namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kValueName = L"DovetunClient";
constexpr const wchar_t* kStartupApprovedKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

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

// Windows' own switch for the login start, which Task Manager and Settings (Apps, Startup) turn
// off without touching the Run value. The key is not documented: for each Run value that has been
// switched, Explorer keeps a REG_BINARY value of the same name whose first byte is odd while the
// entry is off (03, followed by the time it was turned off) and even while it is on (02, 06). No
// value, or no key, means on. Returns whether the entry is off; kClear also removes the value,
// which turns the entry on again.
enum class Approval { kRead, kClear };
bool startupApprovedOff(Approval action) {
  bool clear = action == Approval::kClear;
  KeyHandle approved;
  REGSAM access = clear ? KEY_READ | KEY_SET_VALUE : KEY_READ;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kStartupApprovedKey, 0, access, &approved.key) !=
      ERROR_SUCCESS) {
    return false;
  }
  BYTE data[12] = {};
  DWORD size = sizeof data;
  DWORD type = REG_NONE;
  LSTATUS status = RegQueryValueExW(approved.key, kValueName, nullptr, &type, data, &size);
  bool off = (status == ERROR_SUCCESS || status == ERROR_MORE_DATA) && type == REG_BINARY &&
             size > 0 && (data[0] & 1) != 0;
  if (clear && status != ERROR_FILE_NOT_FOUND) RegDeleteValueW(approved.key, kValueName);
  return off;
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
  return (type == REG_SZ || type == REG_EXPAND_SZ) && !startupApprovedOff(Approval::kRead);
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
  // Turned on from the program, the entry is on for Windows too.
  startupApprovedOff(Approval::kClear);
  return {};
}

}  // namespace dovetun

namespace dovetun {

bool StartedByLoginStart() { return false; }

}  // namespace dovetun
