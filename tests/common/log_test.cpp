#include "common/log.h"

#include <gtest/gtest.h>

#include <cctype>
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
  // "YYYY/MM/DD hh:mm:ss " with a digit wherever the pattern has a letter.
  const std::string pattern = "dddd/dd/dd dd:dd:dd data relay finished\n";
  ASSERT_EQ(lines[0].size(), pattern.size()) << lines[0];
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    bool digitWanted = i < 19 && pattern[i] == 'd';
    EXPECT_TRUE(digitWanted ? std::isdigit(static_cast<unsigned char>(lines[0][i]))
                            : lines[0][i] == pattern[i])
        << lines[0];
  }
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
