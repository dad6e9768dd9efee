/*
 * Fills a buffer from the system's preferred CNG random generator, one chunk at a time.
 */
#include "desktop/store/secure_random.h"

#include <windows.h>

// bcrypt.h needs the types of windows.h first.
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace dovetun {

void FillRandom(std::span<std::byte> bytes) {
  while (!bytes.empty()) {
    // The length parameter is a 32-bit ULONG, so each call is capped at 1 MiB before the cast: 2.5
    // MiB takes three calls.
    ULONG count = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 1u << 20));
    NTSTATUS status = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(bytes.data()), count,
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status != 0) {
      std::fprintf(stderr, "fatal: random source failed: NTSTATUS 0x%08lx\n",
                   static_cast<unsigned long>(status));
      std::abort();
    }
    bytes = bytes.subspan(count);
  }
}

}  // namespace dovetun
