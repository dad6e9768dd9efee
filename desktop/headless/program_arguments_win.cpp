/*
 * Builds the argument list from the process's wide command line, converting each argument to
 * UTF-8, and ignores argv.
 */
#include "desktop/headless/program_arguments.h"

#include <windows.h>

// After windows.h, which it needs.
#include <shellapi.h>

namespace dovetun {
namespace {

std::string toUtf8(const wchar_t* text) {
  int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  // The size counts the terminating zero, so 1 means an empty text and 0 a failed conversion; both
  // give an empty string.
  if (size <= 1) return {};
  std::string utf8(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8.data(), size, nullptr, nullptr);
  utf8.pop_back();  // the terminating zero
  return utf8;
}

}  // namespace

std::vector<std::string> ProgramArguments(int, char**) {
  SetConsoleOutputCP(CP_UTF8);
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  for (int index = 1; wide != nullptr && index < count; ++index) {
    arguments.push_back(toUtf8(wide[index]));
  }
  LocalFree(wide);
  return arguments;
}

}  // namespace dovetun
