#pragma once

#include <windows.h>

#include <filesystem>
#include <string>

namespace dovetun {

// A fresh folder under the temporary folder, removed with everything in it at the end.
class TestFolder {
 public:
  TestFolder() {
    wchar_t base[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, base);
    path =
        std::filesystem::path(base) / (L"dovetun-test-" + std::to_wstring(GetCurrentProcessId()) +
                                       L"-" + std::to_wstring(counter++));
    std::filesystem::create_directories(path);
  }
  ~TestFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;

  const std::filesystem::path& Path() const { return path; }

 private:
  static inline int counter = 0;
  std::filesystem::path path;
};

// Sets an environment variable (or removes it, given nullptr) for the test's lifetime.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const wchar_t* name, const wchar_t* value) : variable(name) {
    DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (size > 0) {
      previous.resize(size);
      previous.resize(GetEnvironmentVariableW(name, previous.data(), size));
      hadPrevious = true;
    }
    SetEnvironmentVariableW(name, value);
  }
  ~ScopedEnvironment() {
    SetEnvironmentVariableW(variable.c_str(), hadPrevious ? previous.c_str() : nullptr);
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::wstring variable;
  std::wstring previous;
  bool hadPrevious = false;
};

}  // namespace dovetun
