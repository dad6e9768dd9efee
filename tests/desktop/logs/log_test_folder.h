/*
 * Gives the log tests a temporary folder of their own and a way to read a file back whole.
 */
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace dovetun::testing {

// A fresh folder under the system's temporary folder, removed at the end.
class LogTestFolder {
 public:
  LogTestFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "logs-test-XXXXXX").string();
    // mkdtemp fills in the X's in place, so pattern then holds the real name.
    if (mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~LogTestFolder() {
    // With an error code, remove_all reports failure without throwing from the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  const std::filesystem::path& Path() const { return path; }

 private:
  std::filesystem::path path;
};

// A file that cannot be opened reads as "".
inline std::string ReadText(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace dovetun::testing
