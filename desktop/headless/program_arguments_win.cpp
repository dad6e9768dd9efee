#include "desktop/headless/program_arguments.h"

#include <windows.h>

// After windows.h, which it needs.
#include <shellapi.h>

#include "common/utf16_win.h"

namespace dovetun {
namespace {

// The console's output code page as the program found it; 0 without a console.
UINT consoleOutputCodePage = 0;

}  // namespace

std::vector<std::string> ProgramArguments(int, char**) {
  consoleOutputCodePage = GetConsoleOutputCP();
  if (consoleOutputCodePage != 0) SetConsoleOutputCP(CP_UTF8);
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  for (int index = 1; wide != nullptr && index < count; ++index) {
    arguments.push_back(Narrow(wide[index]));
  }
  LocalFree(wide);
  return arguments;
}

void RestoreConsole() {
  if (consoleOutputCodePage != 0) SetConsoleOutputCP(consoleOutputCodePage);
}

}  // namespace dovetun
