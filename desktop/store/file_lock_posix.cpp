#include "desktop/store/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "common/os_error.h"

namespace dovetun {

Result<FileLock> FileLock::Acquire(const std::filesystem::path& path,
                                   std::chrono::milliseconds timeout) {
  int descriptor = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (descriptor < 0) return Fail(OsError("lock " + path.string(), errno));
  FileLock lock(descriptor);
  // flock, not fcntl: its locks belong to the open file, so two stores of one process exclude
  // each other too.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Fail(OsError("lock " + path.string(), errno));
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail("lock " + path.string() + ": held by another copy of the program");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return lock;
}

FileLock::~FileLock() {
  if (handle != kNone) close(static_cast<int>(handle));  // closing lets the lock go
}

}  // namespace dovetun
