#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace dovetun {

// Where the metrics are served.
struct MetricsAddress {
  std::string host;  // an IP address: "127.0.0.1", "::1", "0.0.0.0"
  std::uint16_t port = 0;

  bool operator==(const MetricsAddress&) const = default;
};

// Parses "HOST:PORT" or "[IPV6]:PORT" (HOST an IP address), or ":PORT" or "PORT" for 127.0.0.1.
// Port 0 asks the system for a free one. Fails with "<text>: ..." saying what is wrong.
Result<MetricsAddress> ParseMetricsAddress(std::string_view text);

}  // namespace dovetun
