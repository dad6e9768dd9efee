#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/live/live_runs.h"
#include "desktop/store/proxy_config.h"

namespace dovetun {

// Adds to the list's JSON text, as FormatConfigs writes it for configs, a last member "live":
// {"pid", "since" (RFC 3339), "visitors_now", "visitors_total", "bytes_to_local",
// "bytes_from_local"} to each record whose configuration live holds; the text of the others
// stays as it is.
std::string WithLiveMembers(std::string_view text, const std::vector<ProxyConfig>& configs,
                            const LiveRuns& live);

// One line for each configuration that runs, telling which process runs it since when and its
// figures; empty when none runs.
std::string FormatLiveLines(const std::vector<ProxyConfig>& configs, const LiveRuns& live);

// Returns a byte count for people, in units of 1024 as the window shows them: "980 B",
// "1.2 MB", "40 KB".
std::string FormatBytes(std::uint64_t bytes);

}  // namespace dovetun
