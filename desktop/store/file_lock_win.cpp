/*
 * Takes an exclusive lock on one byte of the lock file, trying every few milliseconds until a
 * deadline, and hands the open handle to a FileLock whose destructor closes it.
 */
#include "desktop/store/file_lock.h"

#include <windows.h>

#include <thread>

#include "common/os_error.h"

namespace dovetun {

Result<FileLock> FileLock::Acquire(const std::filesystem::path& path,
                                   std::chrono::milliseconds timeout) {
  // Sharing everything lets other copies open the file too, so contention shows up at LockFileEx,
  // where it can be waited out, and not as a failed open.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return Fail(OsError("lock " + path.string(), static_cast<int>(GetLastError())));
  }
  FileLock lock(reinterpret_cast<std::intptr_t>(file));
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The zeroed offset and the length of 1 name byte 0, which can be locked even while the file
    // is empty.
    OVERLAPPED at = {};
    if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) break;
    DWORD code = GetLastError();
    if (code != ERROR_LOCK_VIOLATION && code != ERROR_IO_PENDING) {
      return Fail(OsError("lock " + path.string(), static_cast<int>(code)));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail("lock " + path.string() + ": held by another copy of the program");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return lock;
}

FileLock::~FileLock() {
  // Closing the handle lets the lock go.
  if (handle != kNone) CloseHandle(reinterpret_cast<HANDLE>(handle));
}

}  // namespace dovetun
