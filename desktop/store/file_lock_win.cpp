/*
 * Takes the lock as an exclusive LockFileEx on the first byte of the lock file, without waiting,
 * and releases it by closing the handle that the FileLock owns.
 */
#include "desktop/store/file_lock.h"

#include <windows.h>

#include <thread>

#include "common/os_error.h"

namespace dovetun {

Result<std::optional<FileLock>> FileLock::TryAcquire(const std::filesystem::path& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return Fail(OsError("lock " + path.string(), static_cast<int>(GetLastError())));
  }
  // Owns the handle from here on, so the returns without a lock close it. On success the move
  // empties this object, and its destructor closes nothing.
  FileLock lock(reinterpret_cast<std::intptr_t>(file));
  OVERLAPPED at = {};
  // The locked byte need not exist: Windows allows a range past the end of an empty file.
  if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    return std::optional<FileLock>(std::move(lock));
  }
  DWORD code = GetLastError();
  if (code != ERROR_LOCK_VIOLATION && code != ERROR_IO_PENDING) {
    return Fail(OsError("lock " + path.string(), static_cast<int>(code)));
  }
  return std::optional<FileLock>();
}

FileLock::~FileLock() {
  // Closing the handle lets the lock go.
  if (handle != kNone) CloseHandle(reinterpret_cast<HANDLE>(handle));
}

}  // namespace dovetun
