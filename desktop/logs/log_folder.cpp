#include "desktop/logs/log_folder.h"

#include <algorithm>

namespace dovetun {

std::filesystem::path LogFilePath(const std::filesystem::path& folder, std::string_view id) {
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
