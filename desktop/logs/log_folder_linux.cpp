/*
 * Finds the log folder from the environment, preferring XDG_STATE_HOME to HOME.
 */
#include "desktop/logs/log_folder.h"

#include <cstdlib>

namespace dovetun {

std::filesystem::path LogFolder() {
  const char* state = std::getenv("XDG_STATE_HOME");
  // Set but empty counts as unset, so the search goes on to HOME.
  if (state != nullptr && *state != '\0') {
    return std::filesystem::path(state) / "dovetun-client" / "logs";
  }
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') {
    return std::filesystem::path(home) / ".local" / "state" / "dovetun-client" / "logs";
  }
  return {};
}

}  // namespace dovetun
