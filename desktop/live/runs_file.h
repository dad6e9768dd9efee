#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "desktop/live/live_runs.h"

namespace dovetun {

// What one copy of the program publishes: who it is and what it runs.
struct RunsFile {
  std::int64_t pid = 0;
  std::string stamp;         // ProcessStamp of pid when it wrote the file
  std::string pidNamespace;  // PidNamespace of the writer; empty when it gave none
  LiveRuns runs;             // each with pid set to the file's
};

// Returns the file's JSON text.
std::string FormatRunsFile(const RunsFile& file);

// Reads a runs file's text; fails with "runs file: <why>" when it is not one, also when a time
// lies before 1970 or too far ahead to be held.
Result<RunsFile> ParseRunsFile(std::string_view text);

}  // namespace dovetun
