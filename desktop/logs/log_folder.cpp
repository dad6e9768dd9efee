/*
 * Builds the log folder's path and a log file's path in it, giving an empty path when there is
 * none.
 */
#include "desktop/logs/log_folder.h"

#include <algorithm>

#include "desktop/store/config_folder.h"

namespace dovetun {

std::filesystem::path LogFolder() {
  std::filesystem::path state = UserStateFolder();
  if (state.empty()) return {};
  return state / "dovetun-client" / "logs";
}

std::filesystem::path LogFilePath(const std::filesystem::path& folder, std::string_view id) {
  // The allowed characters leave out dots and separators, so "../x" cannot lead outside the
  // folder; 64 characters pass, 65 do not.
  bool safe =
      !folder.empty() && !id.empty() && id.size() <= 64 &&
      std::all_of(id.begin(), id.end(), [](char character) {
        return (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z') ||
               (character >= '0' && character <= '9') || character == '-' || character == '_';
      });
  if (!safe) return {};
  return folder / (std::string(id) + ".log");
}

}  // namespace dovetun
