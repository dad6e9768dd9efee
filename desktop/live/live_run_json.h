#pragma once

#include <nlohmann/json.hpp>

#include "desktop/live/live_runs.h"

namespace dovetun {

// Returns a live run's figures as the page and `list --json` show them, in this order: "pid",
// "since" (RFC 3339), "visitors_now", "visitors_total", "bytes_to_local", "bytes_from_local".
nlohmann::ordered_json LiveRunJson(const LiveRun& run);

}  // namespace dovetun
