#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client/tunnel_traffic.h"

namespace dovetun {

// One run's figures as a scraper is given them.
struct MetricsRun {
  std::string id;
  std::string name;
  bool up = false;                              // registered with the server now
  std::chrono::system_clock::time_point since;  // when it registered; meaningful while up
  VisitorFigures visitors;
  std::uint64_t reconnects = 0;  // tries after the first that reached the server again

  bool operator==(const MetricsRun&) const = default;
};

// Returns the runs' figures at the moment; must not wait on the runs' data path.
using MetricsSource = std::function<std::vector<MetricsRun>()>;

}  // namespace dovetun
