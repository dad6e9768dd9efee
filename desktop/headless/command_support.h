#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "desktop/headless/arguments.h"
#include "desktop/store/config_manager.h"

namespace dovetun {

// Writes "dovetun-tunnels: <text>" to standard error and returns kExitFailed.
int ReportFailure(std::string_view text);
// Writes "dovetun-tunnels: <text>" and a pointer to the help to standard error and returns
// kExitMisused.
int ReportMisuse(std::string_view text);

// Returns the store loaded for reading, or the load's error when nothing could be taken from
// the file (it could not be read, or is not one JSON value). A file read in part is reported on
// standard error and what could be read is used.
Result<ConfigManager> LoadForReading();
// Returns the store loaded for a change, or the load's error when the file could not be read
// completely: writing the list back would lose what could not be read.
Result<ConfigManager> LoadForChange();

// The commands, given the arguments after their name.
int ListCommand(std::span<const std::string> arguments);
int RunCommand(std::span<const std::string> arguments);
int AddCommand(std::span<const std::string> arguments);
int EditCommand(std::span<const std::string> arguments);
int DeleteCommand(std::span<const std::string> arguments);
int SetAutoConnectCommand(std::span<const std::string> arguments);
int ExportCommand(std::span<const std::string> arguments);
int ImportCommand(std::span<const std::string> arguments);
int CopyCommand(std::span<const std::string> arguments);
int CheckCommand(std::span<const std::string> arguments);
int LogsCommand(std::span<const std::string> arguments);
int InstallTaskCommand(std::span<const std::string> arguments);
int UninstallTaskCommand(std::span<const std::string> arguments);

}  // namespace dovetun
