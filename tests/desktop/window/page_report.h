#pragma once

// How a window test's page script ends the test: it reports its failed checks, and the process
// exits with them.
#include <cstdio>
#include <cstdlib>

#include "desktop/bridge/page_bridge.h"

namespace dovetun {

// Prints each failure and ends the process: status 0 when there are none.
[[noreturn]] inline void ExitWithFailures(const PageBridge::Json& failures, const char* test) {
  for (const auto& failure : failures) {
    std::fprintf(stderr, "FAILED: %s\n", failure.dump().c_str());
  }
  std::fprintf(stderr, "%s %s\n", test, failures.empty() ? "passed" : "failed");
  std::fflush(nullptr);
  std::_Exit(failures.empty() ? EXIT_SUCCESS : EXIT_FAILURE);
}

}  // namespace dovetun
