#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "desktop/metrics/metrics_source.h"

namespace dovetun {

// Returns the runs' figures in the Prometheus text exposition format (version 0.0.4): for each
// metric a HELP and a TYPE line, then one sample per run labelled id and name.
std::string MetricsText(const std::vector<MetricsRun>& runs);

// Returns text as a label value: backslash, double quote and line feed escaped.
std::string EscapedLabelValue(std::string_view text);

}  // namespace dovetun
