#include "common/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <poll.h>
#include <unistd.h>
#endif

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
    // The first 19 characters are the timestamp. Without that bound the 'd' of "data" at index 20
    // would demand a digit.
    bool digitWanted = i < 19 && pattern[i] == 'd';
    EXPECT_TRUE(digitWanted ? std::isdigit(static_cast<unsigned char>(lines[0][i]))
                            : lines[0][i] == pattern[i])
        << lines[0];
  }
}

TEST(LogTest, ConcurrentLinesStayWhole) {
  std::vector<std::string> lines;
  // The vector has no lock, so this relies on Log calling the sink for one line at a time.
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
    // The message starts at 20, after 19 timestamp characters and a space; a line mixed from two
    // writers would hold differing letters.
    std::string message = line.substr(20, 50);
    EXPECT_EQ(message, std::string(50, message[0]));
  }
}

// Gathers what the writer thread hands a copy.
class GatheredCopy : public LogCopy {
 public:
  void Append(std::string_view lines) override {
    std::lock_guard lock(mu);
    text += lines;
  }
  std::string Text() {
    std::lock_guard lock(mu);
    return text;
  }

 private:
  std::mutex mu;
  std::string text;
};

TEST(LogTest, EachCopyGetsItsOwnLinesWholeAndInOrder) {
  auto first = std::make_shared<GatheredCopy>();
  auto second = std::make_shared<GatheredCopy>();
  std::vector<std::thread> writers;
  for (int writer = 0; writer < 2; ++writer) {
    writers.emplace_back([writer, &first, &second] {
      for (int i = 0; i < 100; ++i) {
        Log("copy line " + std::to_string(i), writer == 0 ? LogCopyPtr(first) : second);
        Log("no copy");
      }
    });
  }
  for (auto& thread : writers) thread.join();
  ASSERT_TRUE(FlushLog(std::chrono::seconds(5)));
  for (const auto& copy : {first, second}) {
    std::string text = copy->Text();
    std::size_t at = 0;
    for (int i = 0; i < 100; ++i) {
      std::size_t end = text.find('\n', at);
      ASSERT_NE(end, std::string::npos);
      EXPECT_EQ(text.substr(at + 20, end - at - 20), "copy line " + std::to_string(i));
      at = end + 1;
    }
    EXPECT_EQ(at, text.size());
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
  // A negative value lets mktime work out whether daylight saving applies, so the hour stays 3 in
  // any zone.
  moment.tm_isdst = -1;
  EXPECT_EQ(FormatLogTime(std::mktime(&moment)), "2026/01/02 03:04:05");
}

TEST(LogTest, ServerTextIsEscapedAndCutShort) {
  struct Case {
    std::string text;
    std::string logged;
  };
  const Case cases[] = {
      {"tcp:127.0.0.1:50312-7", "tcp:127.0.0.1:50312-7"},
      {"", ""},
      {"a\n2026/01/01 00:00:00 forged", "a\\x0a2026/01/01 00:00:00 forged"},
      {"\x1b[2J\r\t\x7f\\", "\\x1b[2J\\x0d\\x09\\x7f\\x5c"},
      {std::string("z\0\xff", 3), "z\\x00\\xff"},
      {std::string(kLoggedTextLength, 'i'), std::string(kLoggedTextLength, 'i')},
      {std::string(10 << 20, 'i'), std::string(kLoggedTextLength, 'i') + "... (10485760 bytes)"},
  };
  for (const auto& testCase : cases) {
    EXPECT_EQ(LoggedText(testCase.text), testCase.logged) << testCase.text.substr(0, 40);
  }
}

#ifndef _WIN32
// Standard error that nobody reads: logging goes on without waiting, and what could not be kept
// is counted once the reader comes back.
TEST(LogTest, BlockedStandardErrorNeverBlocksTheCaller) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  std::fflush(stderr);
  int savedStderr = ::dup(2);
  ASSERT_GE(savedStderr, 0);
  ASSERT_EQ(::dup2(ends[1], 2), 2);

  // Far more than the pipe and the backlog hold together.
  auto done = std::make_shared<std::promise<void>>();
  auto logged = done->get_future();
  // Detached and sharing ownership of the promise, so a stuck Log call fails the wait below
  // instead of hanging the test here.
  std::thread([done] {
    for (int i = 0; i < 4000; ++i) Log(std::string(1000, 'x'));
    done->set_value();
  }).detach();
  bool finished = logged.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  EXPECT_TRUE(finished) << "Log blocked on standard error";

  // The reader comes back: what was queued goes out, and the count of dropped lines with it.
  std::atomic<bool> stop{false};
  std::string output;
  std::thread reader([&] {
    char buffer[65536];
    for (;;) {
      pollfd readable{ends[0], POLLIN, 0};
      // The write end stays open, so the pipe never reports its end; the timeout lets the loop
      // notice stop, but only after 100 ms with nothing to read.
      if (::poll(&readable, 1, 100) == 1) {
        ssize_t count = ::read(ends[0], buffer, sizeof buffer);
        if (count <= 0) return;
        output.append(buffer, static_cast<std::size_t>(count));
      } else if (stop) {
        return;
      }
    }
  });
  if (!finished) logged.wait();
  EXPECT_TRUE(FlushLog(std::chrono::seconds(10)));
  std::fflush(stderr);
  stop = true;
  // Joining comes before output is searched, since the reader appends to it without a lock.
  reader.join();
  ::dup2(savedStderr, 2);
  ::close(savedStderr);
  ::close(ends[1]);
  ::close(ends[0]);
  EXPECT_NE(output.find(" lines dropped\n"), std::string::npos);
}
#endif

}  // namespace
}  // namespace dovetun
