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
    path_ =
        std::filesystem::path(base) / (L"dovetun-test-" + std::to_wstring(GetCurrentProcessId()) +
                                       L"-" + std::to_wstring(counter_++));
    std::filesystem::create_directories(path_);
  }
  ~TestFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;

  const std::filesystem::path& Path() const { return path_; }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

// Sets an environment variable (or removes it, given nullptr) for the test's lifetime.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const wchar_t* name, const wchar_t* value) : name_(name) {
    DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (size > 0) {
      old_.resize(size);
      old_.resize(GetEnvironmentVariableW(name, old_.data(), size));
      hadOld_ = true;
    }
    SetEnvironmentVariableW(name, value);
  }
  ~ScopedEnvironment() { SetEnvironmentVariableW(name_.c_str(), hadOld_ ? old_.c_str() : nullptr); }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::wstring name_;
  std::wstring old_;
  bool hadOld_ = false;
};

}  // namespace dovetun
