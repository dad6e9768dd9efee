/*
 * Compares the Error that OsError builds from a Windows error code with text fetched straight from
 * FormatMessageA. The tests cover a code with system text, a code without any, and a code combined
 * with a description of what failed.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "common/os_error.h"

namespace dovetun {
namespace {

// The system's own text for a code, read here independently of OsError.
std::string formatMessage(DWORD code, WORD language) {
  char buffer[1024];
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                code, language, buffer, sizeof buffer, nullptr);
  // FormatMessageA returns 0 when it has no text for the code, which gives an empty string here;
  // the test of the custom code depends on that.
  std::string text(buffer, length);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

TEST(OsErrorTest, CarriesTheSystemsUsEnglishTextWithoutTheLineBreak) {
  for (DWORD code : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_PATH_NOT_FOUND}) {
    // The language is named explicitly, so the expected text does not follow the display language
    // of the machine.
    std::string expected = formatMessage(code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
    ASSERT_FALSE(expected.empty()) << code;
    Error error = OsError(static_cast<int>(code));
    EXPECT_EQ(error.Text(), expected);
    EXPECT_NE(error.Text().back(), '\n');
    EXPECT_EQ(error.Code().value(), static_cast<int>(code));
  }
}

TEST(OsErrorTest, NamesTheCodeWhenTheSystemHasNoText) {
  // Application-defined codes (bit 29 set) have no system text.
  constexpr DWORD kCustom = 0x20001234;
  ASSERT_TRUE(formatMessage(kCustom, 0).empty());
  // The code is printed in decimal: 0x20001234 is 536870912 + 4660 = 536875572.
  EXPECT_EQ(OsError(static_cast<int>(kCustom)).Text(), "winapi error #536875572");
}

TEST(OsErrorTest, WrapsWithWhatFailed) {
  Error error = OsError("open C:\\x", ERROR_ACCESS_DENIED);
  EXPECT_EQ(error.Text(), "open C:\\x: " + OsError(ERROR_ACCESS_DENIED).Text());
  EXPECT_EQ(error.Code().value(), ERROR_ACCESS_DENIED);
}

}  // namespace
}  // namespace dovetun
