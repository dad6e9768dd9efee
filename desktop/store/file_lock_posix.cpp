#include "desktop/store/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "common/os_error.h"

namespace dovetun {

Result<std::optional<FileLock>> FileLock::TryAcquire(const std::filesystem::path& path) {
  int descriptor = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (descriptor < 0) return Fail(OsError("lock " + path.string(), errno));
  FileLock lock(descriptor);
  // flock, not fcntl: its locks belong to the open file, so two stores of one process exclude
  // each other too.
  while (flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Fail(OsError("lock " + path.string(), errno));
    return std::optional<FileLock>();
  }
  return std::optional<FileLock>(std::move(lock));
}

FileLock::~FileLock() {
  if (handle != kNone) close(static_cast<int>(handle));  // closing lets the lock go
}

}  // namespace dovetun
