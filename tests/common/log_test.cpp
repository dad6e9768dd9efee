#include "common/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace dovetun {
namespace {

TEST(LogTest, LineIsDateTimeSpaceMessage) {
  std::vector<std::string> lines;
  SetLogSink([&](std::string_view line) { lines.emplace_back(line); });
  Log("data relay finished");
  SetLogSink(nullptr);

  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} data relay finished\n)")))
      << lines[0];
}

TEST(LogTest, ConcurrentLinesStayWhole) {
  std::vector<std::string> lines;
  SetLogSink([&](std::string_view line) { lines.emplace_back(line); });
  std::vector<std::thread> writers;
  for (int writer = 0; writer < 4; ++writer) {
    writers.emplace_back([writer] {
      for (int i = 0; i < 200; ++i) Log(std::string(50, static_cast<char>('a' + writer)));
    });
  }
  for (auto& thread : writers) thread.join();
  SetLogSink(nullptr);

  ASSERT_EQ(lines.size(), 800u);
  for (const auto& line : lines) {
    std::string message = line.substr(20, 50);
    EXPECT_EQ(message, std::string(50, message[0]));
  }
}

TEST(LogTest, FormatsLocalTime) {
  std::tm moment{};
  moment.tm_year = 2026 - 1900;
  moment.tm_mon = 0;
  moment.tm_mday = 2;
  moment.tm_hour = 3;
  moment.tm_min = 4;
  moment.tm_sec = 5;
  moment.tm_isdst = -1;
  EXPECT_EQ(FormatLogTime(std::mktime(&moment)), "2026/01/02 03:04:05");
}

}  // namespace
}  // namespace dovetun
