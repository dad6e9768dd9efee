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
  std::string stamp;  // ProcessStamp of pid when it wrote the file
  LiveRuns runs;      // each with pid set to the file's
};

// Returns the file's JSON text.
std::string FormatRunsFile(const RunsFile& file);

// Reads a runs file's text; fails with "runs file: <why>" when it is not one.
Result<RunsFile> ParseRunsFile(std::string_view text);

}  // namespace dovetun
