#pragma once

#include <filesystem>

#include "common/error.h"

namespace dovetun {

// The program's own settings, apart from the configurations: settings.json beside config.json,
// a JSON object such as {"close_to_tray": true}.
struct AppSettings {
  bool closeToTray = false;  // closing the window leaves the program running in the tray
};

// Returns the settings file's path: settings.json in the folder of config.json.
std::filesystem::path AppSettingsPath();

// Reads the settings. A missing, unreadable or unparsable file, or a member of another type,
// reads as the defaults (every member off).
AppSettings ReadAppSettings(const std::filesystem::path& path);

// Writes the settings atomically, keeping the members of the file it does not know. Fails with
// "save settings: <system text>"; the file is then as it was.
Result<> WriteAppSettings(const std::filesystem::path& path, const AppSettings& settings);

}  // namespace dovetun
