#include "common/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "common/local_time.h"

namespace dovetun {
namespace {

std::mutex logMu;
std::function<void(std::string_view)> logSink;
std::time_t prefixTime = -1;
std::string prefix;

}  // namespace

std::string FormatLogTime(std::time_t time) {
  std::tm local = LocalTime(time);
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
  return text;
}

void Log(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::lock_guard lock(logMu);
  // Lines come in bursts, so each second's date and time is formatted once.
  if (now != prefixTime) {
    prefix = FormatLogTime(now);
    prefixTime = now;
  }
  std::string line;
  line.reserve(prefix.size() + message.size() + 2);
  line += prefix;
  line += ' ';
  line += message;
  line += '\n';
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
