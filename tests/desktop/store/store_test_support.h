#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <random>
#include <string>

#include "desktop/store/config_json.h"

namespace dovetun {

// Prints a record in the page's JSON form (and its kept protected key) in test failures.
inline void PrintTo(const ProxyConfig& config, std::ostream* out) {
  *out << FormatConfigs({config}, KeyForm::kPlain).value_or("?");
  if (!config.ProtectedAuth.empty()) *out << " protected auth " << config.ProtectedAuth;
}

}  // namespace dovetun

namespace dovetun::testing {

// A stopped record with only its id set, as the store's tests add them.
inline ProxyConfig StoppedRecord(std::string id) {
  return {.ID = std::move(id), .Status = "stopped"};
}

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempFolder {
 public:
  TempFolder() {
    std::random_device random;
    path = std::filesystem::temp_directory_path() /
           ("dovetun-store-test-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(path);
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& Path() const { return path; }

 private:
  std::filesystem::path path;
};

// Sets (or with std::nullopt, unsets) an environment variable until the end of the scope.
class ScopedEnvironment {
 public:
  ScopedEnvironment(std::string name, std::optional<std::string> value)
      : variable(std::move(name)) {
    if (const char* old = getenv(variable.c_str())) previous = old;
    set(value);
  }
  ~ScopedEnvironment() { set(previous); }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      setenv(variable.c_str(), value->c_str(), 1);
    } else {
      unsetenv(variable.c_str());
    }
  }

  std::string variable;
  std::optional<std::string> previous;
};

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

inline void WriteFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

}  // namespace dovetun::testing
