#include "desktop/headless/key_input.h"

#include <windows.h>

#include "common/os_error.h"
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
  Result<std::string> line = readLine(input);
  SetConsoleMode(input, mode);
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), "\r\n", 2, &written, nullptr);
  return line;
}

}  // namespace dovetun
