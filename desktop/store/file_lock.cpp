/*
 * Waits for a lock by polling TryAcquire, until that succeeds, reports a system error or the
 * deadline passes.
 */
#include "desktop/store/file_lock.h"

#include <thread>

namespace dovetun {

Result<FileLock> FileLock::Acquire(const std::filesystem::path& path,
                                   std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    Result<std::optional<FileLock>> taken = TryAcquire(path);
    if (!taken) return Fail(std::move(taken).error());
    if (*taken) return std::move(**taken);
    // Checked only after an attempt, so a timeout of zero still tries once.
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail("lock " + path.string() + ": held by another copy of the program");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace dovetun
