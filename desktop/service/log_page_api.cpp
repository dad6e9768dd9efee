#include "desktop/service/log_page_api.h"

#include "desktop/logs/log_folder.h"
#include "desktop/logs/log_reader.h"
#include "desktop/store/utf8.h"

namespace dovetun {
namespace {

using json = PageBridge::Json;

// An answer of ReadLog carries a few hundred lines: the page shows a log's tail at once and
// older lines on demand, so a large log never reaches it whole.
constexpr std::size_t kReadBytes = 64 * 1024;
// FollowLog's answers, a second apart, carry at most this much; a flood is cut to its end.
constexpr std::size_t kFollowBytes = 256 * 1024;

Result<std::filesystem::path> logPath(const json& args) {
  std::filesystem::path path = LogFilePath(LogFolder(), args[0].get<std::string>());
  if (path.empty()) return Fail("no log file for this configuration");
  return path;
}

Result<LogCursor> cursor(const json& args, std::size_t index) {
  std::optional<LogCursor> parsed = LogCursor::Parse(args[index].get<std::string>());
  if (!parsed) return Fail("not a log position");
  return *parsed;
}

}  // namespace

void RegisterLogOperations(PageBridge& bridge) {
  bridge.Register(
      "ReadLog", {ArgType::kString, ArgType::kString},
      [](const json& args) -> Result<json> {
        std::filesystem::path path = DOVETUN_TRY(logPath(args));
        std::optional<LogCursor> before;
        if (args.size() > 1) before = DOVETUN_TRY(cursor(args, 1));
        LogPiece piece = DOVETUN_TRY(ReadLogBefore(path, before, kReadBytes));
        json answer = json::object();
        answer["text"] = ReplaceInvalidUtf8(piece.text);
        answer["start"] = piece.start.Text();
        answer["end"] = piece.end.Text();
        answer["at_start"] = piece.edge;
        return answer;
      },
      1);
  bridge.Register("FollowLog", {ArgType::kString, ArgType::kString},
                  [](const json& args) -> Result<json> {
                    std::filesystem::path path = DOVETUN_TRY(logPath(args));
                    LogCursor after = DOVETUN_TRY(cursor(args, 1));
                    LogPiece piece = DOVETUN_TRY(ReadLogAfter(path, after, kFollowBytes));
                    json answer = json::object();
                    answer["text"] = ReplaceInvalidUtf8(piece.text);
                    answer["end"] = piece.end.Text();
                    answer["skipped"] = piece.edge;
                    return answer;
                  });
}

}  // namespace dovetun
