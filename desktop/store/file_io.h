#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

namespace dovetun {

// Returns the path that a UTF-8 text names. (A path made straight from a std::string would read
// it in the system's ANSI code page on Windows.)
inline std::filesystem::path PathFromUtf8(std::string_view text) {
  return std::filesystem::path(
      std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

// Reads a whole file. Fails with the system's text, prefixed by "open <path>" or "read <path>".
Result<std::string> ReadWholeFile(const std::filesystem::path& path);

// Returns whether a failure of ReadWholeFile means that the file, or a folder on its path, does
// not exist.
bool IsMissingFile(const Error& error);

// Replaces the file's content: writes a temporary file beside it, flushes it to disk and renames
// it over the file. A new file gets mode 0644, a replaced one keeps its mode. On failure the file
// is as it was and the temporary file is gone. Fails with the system's text.
Result<> ReplaceFile(const std::filesystem::path& path, std::string_view content);

// Creates a folder and its missing parents, readable by everyone and writable by the owner
// (0755 where such bits apply). An existing folder is fine. Fails with the system's text.
Result<> MakeFolders(const std::filesystem::path& folder);

}  // namespace dovetun
