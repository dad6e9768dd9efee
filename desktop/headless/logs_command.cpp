// logs: a configuration's log file, as the window's log view shows it; -f follows it.
#include <chrono>
#include <iostream>
#include <vector>

#include "desktop/headless/command_support.h"
#include "desktop/headless/commands.h"
#include "desktop/headless/config_lookup.h"
#include "common/stop_signal.h"
#include "desktop/logs/log_folder.h"
#include "desktop/logs/log_reader.h"

namespace dovetun {
namespace {

// Both generations of a log fit: each is kept below a mebibyte.
constexpr std::size_t kWholeLog = 4 << 20;
// How often -f looks for new lines.
constexpr std::chrono::milliseconds kFollowInterval{250};

}  // namespace

int LogsCommand(std::span<const std::string> arguments) {
  // -f as tail spells it, or --follow.
  std::vector<std::string> spelled(arguments.begin(), arguments.end());
  for (std::string& argument : spelled) {
    if (argument == "-f") argument = "--follow";
  }
  Result<ParsedArguments> parsed =
      ParseArguments(spelled, {.withValue = {}, .switches = {"follow"}});
  if (!parsed) return ReportMisuse("logs: " + parsed.error().Text());
  if (parsed->operands.size() != 1) return ReportMisuse("logs takes one NAME-OR-ID");
  bool follow = parsed->Has("follow");
  // Before any thread starts, as the signals need.
  ContextPtr stop = follow ? StopOnSignal() : nullptr;
  Result<ConfigManager> store = LoadForReading();
  if (!store) return ReportFailure("logs: " + store.error().Text());
  Result<std::size_t> found = FindConfig(store->Configs, parsed->operands.front());
  if (!found) return ReportMisuse("logs: " + found.error().Text());
  std::filesystem::path path = LogFilePath(LogFolder(), store->Configs[*found].ID);
  if (path.empty()) return ReportFailure("logs: this configuration's id names no log file");

  // Gathered from the end back to the start of what is kept.
  Result<LogPiece> piece = ReadLogBefore(path, std::nullopt, kWholeLog);
  if (!piece) return ReportFailure("logs: " + piece.error().Text());
  std::string text = piece->text;
  LogCursor end = piece->end;
  while (!piece->edge) {
    piece = ReadLogBefore(path, piece->start, kWholeLog);
    if (!piece) return ReportFailure("logs: " + piece.error().Text());
    text = piece->text + text;
  }
  std::cout << text << std::flush;
  while (follow && !stop->WaitFor(kFollowInterval)) {
    Result<LogPiece> next = ReadLogAfter(path, end, kWholeLog);
    if (!next) return ReportFailure("logs: " + next.error().Text());
    std::cout << next->text << std::flush;
    end = next->end;
  }
  return kExitDone;
}

}  // namespace dovetun
