/*
 * Turns a RunsFile into JSON text and back, so that one copy of the program can read what another
 * runs. Both directions spell the same keys, so a key changed in one must change in the other.
 * Parsing gives a complete RunsFile or an error: one bad entry fails the whole text.
 */
#include "desktop/live/runs_file.h"

#include <nlohmann/json.hpp>

namespace dovetun {
namespace {

using json = nlohmann::ordered_json;

// Cuts to whole seconds: 12.9 s after the epoch is written as 12, so a time read back can be up to
// a second early.
std::int64_t secondsOf(std::chrono::system_clock::time_point moment) {
  return std::chrono::duration_cast<std::chrono::seconds>(moment.time_since_epoch()).count();
}

// The latest time in seconds that the clock's finer units can hold.
constexpr std::int64_t kLatestSince =
    std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max())
        .count();

}  // namespace

std::string FormatRunsFile(const RunsFile& file) {
  json runs = json::array();
  for (const auto& [id, run] : file.runs) {
    // Pairs that each start with a string become one JSON object. The run's pid is left out, as
    // the parser takes it from the root.
    runs.push_back({{"id", id},
                    {"since", secondsOf(run.since)},
                    {"visitors_now", run.visitors.visitorsNow},
                    {"visitors_total", run.visitors.visitorsTotal},
                    {"bytes_to_local", run.visitors.bytesToLocal},
                    {"bytes_from_local", run.visitors.bytesFromLocal},
                    {"rate_to_local", run.rateToLocal},
                    {"rate_from_local", run.rateFromLocal}});
  }
  json root = {{"pid", file.pid},
               {"stamp", file.stamp},
               {"pid_namespace", file.pidNamespace},
               {"runs", std::move(runs)}};
  // Ids come from a file the user may edit: a byte that is not UTF-8 must not stop the write.
  return root.dump(1, ' ', false, json::error_handler_t::replace);
}

Result<RunsFile> ParseRunsFile(std::string_view text) {
  // With exceptions off, a syntax error gives a discarded value; a missing key or wrong type below
  // still throws.
  json root = json::parse(text, nullptr, false);
  if (root.is_discarded() || !root.is_object()) return Fail("runs file: not a JSON object");
  try {
    RunsFile file;
    file.pid = root.at("pid").get<std::int64_t>();
    file.stamp = root.at("stamp").get<std::string>();
    // May be missing, unlike the keys read with at.
    file.pidNamespace = root.value("pid_namespace", "");
    for (const json& entry : root.at("runs")) {
      LiveRun run;
      run.pid = file.pid;
      const std::int64_t since = entry.at("since").get<std::int64_t>();
      // Checked before the conversion to clock ticks, which could overflow: with nanosecond ticks
      // 9223372036 passes and 9223372037 fails.
      if (since < 0 || since > kLatestSince) return Fail("runs file: since out of range");
      run.since = std::chrono::system_clock::time_point(std::chrono::seconds(since));
      run.visitors.visitorsNow = entry.at("visitors_now").get<std::uint64_t>();
      run.visitors.visitorsTotal = entry.at("visitors_total").get<std::uint64_t>();
      run.visitors.bytesToLocal = entry.at("bytes_to_local").get<std::uint64_t>();
      run.visitors.bytesFromLocal = entry.at("bytes_from_local").get<std::uint64_t>();
      run.rateToLocal = entry.at("rate_to_local").get<std::uint64_t>();
      run.rateFromLocal = entry.at("rate_from_local").get<std::uint64_t>();
      // An id that occurs twice keeps its later entry.
      file.runs[entry.at("id").get<std::string>()] = run;
    }
    return file;
  } catch (const json::exception& error) {
    return Fail(std::string("runs file: ") + error.what());
  }
}

}  // namespace dovetun
