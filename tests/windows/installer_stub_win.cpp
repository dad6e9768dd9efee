// A stand-in for the WebView2 runtime's installer in tests: when it runs it creates the file
// named in DOVETUN_TEST_INSTALLER_MARK (if set), and it ends with status 0.
#include <windows.h>

int main() {
  wchar_t mark[MAX_PATH];
  DWORD length = GetEnvironmentVariableW(L"DOVETUN_TEST_INSTALLER_MARK", mark, MAX_PATH);
  if (length > 0 && length < MAX_PATH) {
    HANDLE file = CreateFileW(mark, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  }
  return 0;
}
