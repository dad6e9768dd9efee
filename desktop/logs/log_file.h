#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/log.h"
#include "desktop/logs/append_file.h"

namespace dovetun {

// The size past which a log file is started afresh, its lines kept as the one older generation.
// Visitor lines are a few hundred bytes, so this keeps the last few thousand visitors' lines.
inline constexpr std::uint64_t kMaxLogFileBytes = 1 << 20;

// One configuration's log file, appended to by every copy of the program that runs it. Each
// write holds "<file>.lock" and puts whole lines at the end of the file, so lines of two copies
// never interleave inside a line. Before a write would take the file past maxBytes, the file is
// renamed to "<file>.1" (replacing the older generation) and a new one is begun; a copy whose
// file another copy renamed meanwhile follows it to the new file. Only a single line longer than
// maxBytes makes a generation larger. The folder is made (0700) when missing. A
// failure is written once to the diagnostic log as "log file <path>: <error>" and the lines are
// lost; later Appends try again.
class LogFile : public LogCopy {
 public:
  explicit LogFile(std::filesystem::path path, std::uint64_t maxBytes = kMaxLogFileBytes);
  void Append(std::string_view lines) override;

 private:
  Result<> append(std::string_view lines);
  Result<> openCurrent();

  const std::filesystem::path path;
  const std::uint64_t maxBytes;
  std::mutex mu;  // Append is called from the log's one writer thread; tests call it from more
  std::optional<AppendFile> file;
  bool failureReported = false;
};

// Returns the log copy for a run of configuration id: its LogFile in LogFolder(), or null when
// there is no such folder or the id cannot name a file. The run supervisors (the window's and
// dovetun-tunnels') give it to each Client they build.
LogCopyPtr RunLogFor(std::string_view id);

}  // namespace dovetun
