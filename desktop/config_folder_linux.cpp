/*
 * Finds the user's configuration folder from the environment and creates folder chains with mkdir,
 * one path component after another from the top down.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "common/os_error.h"
#include "desktop/config_folder.h"

namespace dovetun {
namespace {

// An unset variable and one set to nothing both give an empty path, so callers test empty() alone.
std::filesystem::path environmentFolder(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::filesystem::path(value) : std::filesystem::path();
}

}  // namespace

std::filesystem::path UserConfigFolder() {
  if (auto folder = environmentFolder("XDG_CONFIG_HOME"); !folder.empty()) return folder;
  if (auto home = environmentFolder("HOME"); !home.empty()) return home / ".config";
  return ".";
}

Result<> MakeFolders(const std::filesystem::path& folder) {
  std::filesystem::path partial;
  for (const auto& step : folder) {
    partial /= step;
    if (mkdir(partial.c_str(), 0755) == 0 || errno == EEXIST) continue;
    return Fail(OsError("mkdir " + partial.string(), errno));
  }
  // mkdir reports EEXIST for a plain file too, so the finished path must prove to be a folder.
  struct stat status;
  if (stat(folder.c_str(), &status) != 0) return Fail(OsError("mkdir " + folder.string(), errno));
  if (!S_ISDIR(status.st_mode)) return Fail(OsError("mkdir " + folder.string(), ENOTDIR));
  return {};
}

}  // namespace dovetun
