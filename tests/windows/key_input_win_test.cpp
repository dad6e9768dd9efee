// A key typed into a console, as dovetun-tunnels reads it: keys beyond ASCII arrive as UTF-8
// whatever the console's code page.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "desktop/headless/key_input.h"

namespace dovetun {
namespace {

// Puts text into the console's input as typed keys, each pressed and released.
void typeIntoConsole(const std::wstring& text) {
  std::vector<INPUT_RECORD> records;
  for (wchar_t unit : text) {
    for (BOOL down : {TRUE, FALSE}) {
      INPUT_RECORD record{};
      record.EventType = KEY_EVENT;
      record.Event.KeyEvent.bKeyDown = down;
      record.Event.KeyEvent.wRepeatCount = 1;
      record.Event.KeyEvent.wVirtualKeyCode = unit == L'\r' ? VK_RETURN : 0;
      record.Event.KeyEvent.uChar.UnicodeChar = unit;
      records.push_back(record);
    }
  }
  DWORD written = 0;
  ASSERT_TRUE(WriteConsoleInputW(GetStdHandle(STD_INPUT_HANDLE), records.data(),
                                 static_cast<DWORD>(records.size()), &written));
  ASSERT_EQ(written, records.size());
}

TEST(KeyInput, ReadsATypedKeyAsUtf8) {
  FreeConsole();
  ASSERT_TRUE(AllocConsole()) << GetLastError();
  // A code page in which none of these characters exists.
  SetConsoleCP(437);
  typeIntoConsole(L"k\u00e9\u4f60\U0001F600!\r");
  Result<std::string> key = ReadKey("Key: ");
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_EQ(*key, "k\xC3\xA9\xE4\xBD\xA0\xF0\x9F\x98\x80!");
  FreeConsole();
}

}  // namespace
}  // namespace dovetun
