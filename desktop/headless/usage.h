#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dovetun {

// Returns the program's usage text, for help and --help.
std::string ProgramUsage();

// Returns the usage text of one command, for "COMMAND --help"; none for an unknown command.
std::optional<std::string> CommandUsage(std::string_view command);

}  // namespace dovetun
