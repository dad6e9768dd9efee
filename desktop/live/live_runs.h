#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "client/tunnel_traffic.h"

namespace dovetun {

// One registered run as the copy of the program that runs it publishes it.
struct LiveRun {
  std::int64_t pid = 0;                         // of the copy that runs it
  std::chrono::system_clock::time_point since;  // when the server accepted its registration
  VisitorFigures visitors;
  // Bytes per second each way over the last few seconds.
  std::uint64_t rateToLocal = 0;
  std::uint64_t rateFromLocal = 0;

  bool operator==(const LiveRun&) const = default;
};

// Live runs by configuration id.
using LiveRuns = std::map<std::string, LiveRun>;

// Returns the moment in RFC 3339 form, in UTC to the second: "2026-05-01T08:30:00Z".
std::string Rfc3339(std::chrono::system_clock::time_point moment);

}  // namespace dovetun
