#pragma once

#include <netinet/in.h>

#include <chrono>

namespace dovetun::bench {

struct ChurnOptions {
  sockaddr_in target{};
  int workers = 1;
  std::chrono::milliseconds warmup{500};
  std::chrono::milliseconds duration{3000};
  int bytes = 100;
};

// Each worker repeats: connect, send bytes, read them back, close, until the time is up.
// Prints "connections=N seconds=S per_second=R p50_us=A p99_us=B errors=E" for the
// connections that began after the warm-up. Returns the exit status.
int RunChurn(const ChurnOptions& options);

}  // namespace dovetun::bench
