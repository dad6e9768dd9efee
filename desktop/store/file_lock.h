#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "common/error.h"

namespace dovetun {

// An advisory lock on a lock file, held until the FileLock is destroyed. It excludes every other
// FileLock on the same file, in this process or another; it keeps nothing else from the file.
class FileLock {
 public:
  // Takes the lock, creating the lock file (empty, mode 0600) when it is absent. Waits while
  // another holder has it, up to timeout; then fails with "lock <path>: held by another copy of
  // the program". Other failures carry the system's text.
  static Result<FileLock> Acquire(const std::filesystem::path& path,
                                  std::chrono::milliseconds timeout);
  // Takes the lock as Acquire does, without waiting: none while another holder has it.
  static Result<std::optional<FileLock>> TryAcquire(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept : handle(other.handle) { other.handle = kNone; }
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  static constexpr std::intptr_t kNone = -1;
  explicit FileLock(std::intptr_t handle) : handle(handle) {}

  std::intptr_t handle;  // a descriptor, or a Windows handle
};

}  // namespace dovetun
