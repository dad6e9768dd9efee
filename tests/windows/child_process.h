#pragma once

// Runs a program as a child process for the tests: its output collected, its environment
// extended, and its windows inspected while it runs. Windows-only.
#include <windows.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dovetun::testing {

// A Unix path of the build reaches its file through wine's Z: drive.
inline std::wstring WindowsPath(std::string path) {
  if (path.starts_with('/')) path = "Z:" + path;
  std::wstring wide(path.begin(), path.end());
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  return wide;
}

// The top-level windows of one process (hidden ones too), with their class and title.
struct WindowInfo {
  HWND handle;
  std::wstring className;
  std::wstring title;
};

inline std::vector<WindowInfo> WindowsOfProcess(DWORD processId) {
  struct Search {
    DWORD processId;
    std::vector<WindowInfo> found;
  } search{processId, {}};
  EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto* search = reinterpret_cast<Search*>(data);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner != search->processId) return TRUE;
        wchar_t className[256] = L"";
        wchar_t title[512] = L"";
        GetClassNameW(window, className, 256);
        GetWindowTextW(window, title, 512);
        search->found.push_back({window, className, title});
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// Returns the text shown in a message box.
inline std::wstring MessageBoxText(HWND box) {
  wchar_t text[1024] = L"";
  GetDlgItemTextW(box, 0xFFFF, text, 1024);  // the static control holding the message
  return text;
}

// Returns the texts of a box's child windows, in their order: a task dialog's instruction,
// content and buttons.
inline std::vector<std::wstring> ChildTexts(HWND box) {
  std::vector<std::wstring> texts;
  EnumChildWindows(
      box,
      [](HWND child, LPARAM data) -> BOOL {
        wchar_t text[2048] = L"";
        GetWindowTextW(child, text, 2048);
        if (text[0] != L'\0') reinterpret_cast<std::vector<std::wstring>*>(data)->push_back(text);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&texts));
  return texts;
}

struct ChildResult {
  DWORD exitCode = 0;
  std::string output;  // standard output and standard error together
  bool timedOut = false;
};

// Runs commandLine with extraEnvironment ("NAME=value") added to this process's environment (in
// place of the same names there),
// calling watch with the process id every 100 ms while it runs (watch returns false to stop
// being called). Kills the child after timeoutMs.
inline ChildResult RunChild(std::wstring commandLine,
                            const std::vector<std::wstring>& extraEnvironment,
                            const std::function<bool(DWORD processId)>& watch, DWORD timeoutMs) {
  ChildResult result;
  // A variable given replaces this process's own: the first of two entries is the one that counts.
  auto name = [](std::wstring_view entry) {
    std::wstring upper(entry.substr(0, entry.find(L'=', 1)));
    CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
    return upper;
  };
  auto replaced = [&](std::wstring_view entry) {
    for (const std::wstring& extra : extraEnvironment) {
      if (name(extra) == name(entry)) return true;
    }
    return false;
  };
  std::wstring environment;
  wchar_t* own = GetEnvironmentStringsW();
  for (const wchar_t* entry = own; *entry != L'\0'; entry += wcslen(entry) + 1) {
    if (!replaced(entry)) environment.append(entry).push_back(L'\0');
  }
  FreeEnvironmentStringsW(own);
  for (const std::wstring& entry : extraEnvironment) environment.append(entry).push_back(L'\0');
  environment.push_back(L'\0');

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 1 << 16)) return result;
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdError = writeEnd;
  startup.hStdOutput = writeEnd;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE,
                      CREATE_UNICODE_ENVIRONMENT, environment.data(), nullptr, &startup,
                      &process)) {
    result.output = "cannot start the child: error " + std::to_string(GetLastError());
    result.exitCode = static_cast<DWORD>(-1);
    CloseHandle(readEnd);
    CloseHandle(writeEnd);
    return result;
  }
  CloseHandle(writeEnd);
  // The pipe is read without waiting for its end: a process the child started (under wine, a
  // service process the child was the first to need) may hold the write end as long as it lives.
  auto readWhatIsThere = [&] {
    char buffer[4096];
    DWORD available = 0, count = 0;
    while (PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr) && available > 0 &&
           ReadFile(readEnd, buffer, sizeof buffer, &count, nullptr) && count > 0) {
      result.output.append(buffer, count);
    }
  };
  bool watching = true;
  DWORD waited = 0;
  while (WaitForSingleObject(process.hProcess, 100) == WAIT_TIMEOUT) {
    readWhatIsThere();
    waited += 100;
    if (watching) watching = watch(process.dwProcessId);
    if (waited >= timeoutMs) {
      result.timedOut = true;
      TerminateProcess(process.hProcess, 99);
      WaitForSingleObject(process.hProcess, INFINITE);
      break;
    }
  }
  readWhatIsThere();
  CloseHandle(readEnd);
  GetExitCodeProcess(process.hProcess, &result.exitCode);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return result;
}

}  // namespace dovetun::testing
