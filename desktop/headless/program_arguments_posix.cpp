#include "desktop/headless/program_arguments.h"

namespace dovetun {

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}

// A terminal has no code page of the program's.
void RestoreConsole() {}

}  // namespace dovetun
