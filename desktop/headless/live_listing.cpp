#include "desktop/headless/live_listing.h"

#include <array>
#include <cstdio>

#include "desktop/headless/tunnel_runs.h"
#include "desktop/live/live_run_json.h"

namespace dovetun {
namespace {

// The record's "live" member, indented as FormatConfigs indents the record's own members.
std::string liveMember(const LiveRun& run) {
  std::string text = "    \"live\": ";
  for (char c :
       LiveRunJson(run).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace)) {
    text += c;
    if (c == '\n') text += "    ";
  }
  return text;
}

}  // namespace

std::string WithLiveMembers(std::string_view text, const std::vector<ProxyConfig>& configs,
                            const LiveRuns& live) {
  // Every value is escaped onto one line, so a line that is exactly "  }" or "  }," ends a
  // record.
  std::string out;
  std::size_t record = 0;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if ((line == "  }" || line == "  },") && record < configs.size()) {
      if (auto run = live.find(configs[record].ID); run != live.end()) {
        // The record's last member has no comma after it, so its line feed is taken back to put
        // the comma on the same line.
        out.pop_back();  // the previous member's line feed
        out += ",\n" + liveMember(run->second) + "\n";
      }
      // Counts records without a run too, because the closing lines are matched to configs by
      // position: if only configs[1] runs, the first "  }," just moves record from 0 to 1, and the
      // second gets the member.
      ++record;
    }
    out += line;
    if (end != std::string_view::npos) out += '\n';
  }
  return out;
}

std::string FormatLiveLines(const std::vector<ProxyConfig>& configs, const LiveRuns& live) {
  std::string out;
  for (const ProxyConfig& config : configs) {
    auto found = live.find(config.ID);
    if (found == live.end()) continue;
    const LiveRun& run = found->second;
    const VisitorFigures& visitors = run.visitors;
    out += RunLabel(config) + " runs in process " + std::to_string(run.pid) + " since " +
           Rfc3339(run.since) + ": " + std::to_string(visitors.visitorsNow) + " visitors now, " +
           std::to_string(visitors.visitorsTotal) + " in all; " +
           FormatBytes(visitors.bytesToLocal) + " to local, " +
           FormatBytes(visitors.bytesFromLocal) + " back; now " + FormatBytes(run.rateToLocal) +
           "/s to local, " + FormatBytes(run.rateFromLocal) + "/s back\n";
  }
  return out;
}

std::string FormatBytes(std::uint64_t bytes) {
  static constexpr std::array<const char*, 6> kUnits = {"KB", "MB", "GB", "TB", "PB", "EB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  // The limit is 1023.5 because "%.0f" would round such a value to 1024: 1048064 bytes are 1023.5
  // KB and come out as "1.0 MB".
  while (value >= 1023.5 && unit + 1 < kUnits.size()) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  // From 9.95 on, one decimal could round up to "10.0", so the decimal is dropped: 10188 bytes
  // give "9.9 KB", 10189 give "10 KB".
  std::snprintf(text, sizeof text, value < 9.95 ? "%.1f %s" : "%.0f %s", value, kUnits[unit]);
  return text;
}

}  // namespace dovetun
