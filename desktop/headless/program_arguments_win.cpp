#include "desktop/headless/program_arguments.h"

#include <windows.h>

// After windows.h, which it needs.
#include <shellapi.h>

#include "common/utf16_win.h"

namespace dovetun {
std::vector<std::string> ProgramArguments(int, char**) {
  SetConsoleOutputCP(CP_UTF8);
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  for (int index = 1; wide != nullptr && index < count; ++index) {
    arguments.push_back(Narrow(wide[index]));
  }
  LocalFree(wide);
  return arguments;
}

}  // namespace dovetun
