/*
 * Builds the scrape text from a table: MetricsText walks kMetrics and, for each entry, calls its
 * value function on every run. A new metric needs only a new table entry.
 */
#include "desktop/metrics/metrics_text.h"

#include <chrono>
#include <cstdint>

namespace dovetun {
namespace {

// The value is a plain function pointer, so the table's lambdas cannot capture anything.
struct Metric {
  const char* name;
  const char* type;
  const char* help;
  std::uint64_t (*value)(const MetricsRun&);
};

const Metric kMetrics[] = {
    {"dovetun_tunnel_up", "gauge", "Whether the run is registered with the server (1) or not (0).",
     [](const MetricsRun& run) -> std::uint64_t { return run.up ? 1 : 0; }},
    {"dovetun_tunnel_registered_since_seconds", "gauge",
     "When the run registered, in seconds since the Unix epoch; 0 while it is not registered.",
     [](const MetricsRun& run) -> std::uint64_t {
       // Without this check a run that is down would report whatever since last held.
       if (!run.up) return 0;
       return static_cast<std::uint64_t>(
           std::chrono::duration_cast<std::chrono::seconds>(run.since.time_since_epoch()).count());
     }},
    {"dovetun_tunnel_visitors", "gauge", "Visitors being served now.",
     [](const MetricsRun& run) { return run.visitors.visitorsNow; }},
    {"dovetun_tunnel_visitors_total", "counter", "Visitors served since the run started.",
     [](const MetricsRun& run) { return run.visitors.visitorsTotal; }},
    {"dovetun_tunnel_bytes_to_local_total", "counter",
     "Bytes relayed from visitors to the local service.",
     [](const MetricsRun& run) { return run.visitors.bytesToLocal; }},
    {"dovetun_tunnel_bytes_from_local_total", "counter",
     "Bytes relayed from the local service to visitors.",
     [](const MetricsRun& run) { return run.visitors.bytesFromLocal; }},
    {"dovetun_tunnel_reconnects_total", "counter",
     "Times the run reached the server again after it had dropped.",
     [](const MetricsRun& run) { return run.reconnects; }},
};

}  // namespace

std::string EscapedLabelValue(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '"') {
      escaped += "\\\"";
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// Runs are the inner loop because the format wants a metric's samples together, under its HELP and
// TYPE lines. With no runs those lines still appear. A run with id 7, name web that is up gives
// dovetun_tunnel_up{id="7",name="web"} 1.
std::string MetricsText(const std::vector<MetricsRun>& runs) {
  std::string text;
  for (const Metric& metric : kMetrics) {
    text += std::string("# HELP ") + metric.name + " " + metric.help + "\n";
    text += std::string("# TYPE ") + metric.name + " " + metric.type + "\n";
    for (const MetricsRun& run : runs) {
      text += std::string(metric.name) + "{id=\"" + EscapedLabelValue(run.id) + "\",name=\"" +
              EscapedLabelValue(run.name) + "\"} " + std::to_string(metric.value(run)) + "\n";
    }
  }
  return text;
}

}  // namespace dovetun
