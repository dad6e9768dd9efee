#include "desktop/headless/key_input.h"

#include <windows.h>

#include <deque>

#include "common/os_error.h"
#include "common/utf16_win.h"
#include "desktop/headless/key_line.h"

namespace dovetun {
namespace {

Result<std::string> readLine(HANDLE input) {
  return ReadKeyLine([input]() -> Result<std::optional<char>> {
    char byte = 0;
    DWORD count = 0;
    if (!ReadFile(input, &byte, 1, &count, nullptr)) {
      DWORD code = GetLastError();
      if (code == ERROR_BROKEN_PIPE) return std::nullopt;  // the writing end has closed
      return Fail(OsError("read the key", static_cast<int>(code)));
    }
    if (count == 0) return std::nullopt;
    return byte;
  });
}

// Appends the UTF-8 form of one UTF-16 character (one unit, or a surrogate pair) to bytes.
void appendUtf8(std::deque<char>& bytes, const wchar_t* units, int count) {
  std::string encoded = Narrow(std::wstring_view(units, static_cast<std::size_t>(count)));
  bytes.insert(bytes.end(), encoded.begin(), encoded.end());
}

// From a console, characters as typed, whatever its code page: ReadFile would give them in the
// console's code page, which mangles every key beyond ASCII.
Result<std::string> readConsoleLine(HANDLE input) {
  std::deque<char> pending;
  return ReadKeyLine([input, &pending]() -> Result<std::optional<char>> {
    while (pending.empty()) {
      wchar_t units[2];
      DWORD count = 0;
      if (!ReadConsoleW(input, units, 1, &count, nullptr)) {
        return Fail(OsError("read the key", static_cast<int>(GetLastError())));
      }
      if (count == 0) return std::nullopt;
      if (units[0] == 0x1A) return std::nullopt;  // Ctrl+Z ends console input
      int length = 1;
      if (IS_HIGH_SURROGATE(units[0])) {
        if (!ReadConsoleW(input, units + 1, 1, &count, nullptr)) {
          return Fail(OsError("read the key", static_cast<int>(GetLastError())));
        }
        length += static_cast<int>(count);
      }
      appendUtf8(pending, units, length);
    }
    char byte = pending.front();
    pending.pop_front();
    return byte;
  });
}

}  // namespace

Result<std::string> ReadKey(std::string_view prompt) {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (!GetConsoleMode(input, &mode)) return readLine(input);

  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), prompt.data(), static_cast<DWORD>(prompt.size()),
            &written, nullptr);
  if (!SetConsoleMode(input, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT))) {
    return Fail(OsError("turn off the console's echo", static_cast<int>(GetLastError())));
  }
  Result<std::string> line = readConsoleLine(input);
  SetConsoleMode(input, mode);
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), "\r\n", 2, &written, nullptr);
  return line;
}

}  // namespace dovetun
