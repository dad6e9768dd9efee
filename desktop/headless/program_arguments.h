#pragma once

#include <string>
#include <vector>

namespace dovetun {

// Returns the program's arguments after its name as UTF-8 texts, and makes the console show
// UTF-8 output. On Windows they are taken from the wide command line, since argv holds them in
// the system's code page.
std::vector<std::string> ProgramArguments(int argc, char** argv);

// Gives the console back the output code page it had before ProgramArguments: the code page is
// the console's, shared with the programs that run in it after this one. Call it before the
// program ends.
void RestoreConsole();

}  // namespace dovetun
