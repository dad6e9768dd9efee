#include "common/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace dovetun {
namespace {

std::mutex logMu;
std::function<void(std::string_view)> logSink;

}  // namespace

std::string FormatLogTime(std::time_t time) {
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &time);
#else
  localtime_r(&time, &local);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
  return text;
}

void Log(std::string_view message) {
  std::string line = FormatLogTime(std::time(nullptr));
  line += ' ';
  line += message;
  line += '\n';
  std::lock_guard lock(logMu);
  if (logSink) {
    logSink(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void SetLogSink(std::function<void(std::string_view line)> sink) {
  std::lock_guard lock(logMu);
  logSink = std::move(sink);
}

}  // namespace dovetun
