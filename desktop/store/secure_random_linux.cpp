/*
 * Fills a buffer from the kernel's getrandom, looping until the whole span is written.
 */
#include "desktop/store/secure_random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace dovetun {

void FillRandom(std::span<std::byte> bytes) {
  while (!bytes.empty()) {
    ssize_t count = getrandom(bytes.data(), bytes.size(), 0);
    if (count < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "fatal: random source failed: %s\n", std::strerror(errno));
      std::abort();
    }
    // getrandom may return fewer bytes than asked for, so the next round requests only the
    // unfilled tail.
    bytes = bytes.subspan(static_cast<size_t>(count));
  }
}

}  // namespace dovetun
