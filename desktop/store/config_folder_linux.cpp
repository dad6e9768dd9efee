#include "desktop/store/config_folder.h"

#include <cstdlib>

namespace dovetun {
namespace {

std::filesystem::path environmentFolder(const char* name) {
  const char* value = std::getenv(name);
  // Unset and empty variables both give an empty path, which sends the caller onward.
  return value != nullptr ? std::filesystem::path(value) : std::filesystem::path();
}

}  // namespace

std::filesystem::path UserConfigFolder() {
  if (auto folder = environmentFolder("XDG_CONFIG_HOME"); !folder.empty()) return folder;
  if (auto home = environmentFolder("HOME"); !home.empty()) return home / ".config";
  return ".";
}

std::filesystem::path UserStateFolder() {
  if (auto folder = environmentFolder("XDG_STATE_HOME"); !folder.empty()) return folder;
  if (auto home = environmentFolder("HOME"); !home.empty()) return home / ".local" / "state";
  return {};
}

}  // namespace dovetun
