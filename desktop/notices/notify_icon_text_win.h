#pragma once

// The data and texts of a notification-area icon (its tooltip, a balloon's title and body),
// shared by the notices' icon and the tray's. Windows-only.
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/utf16_win.h"

namespace dovetun {

// Returns the data that names the icon id of window, every other member empty.
inline NOTIFYICONDATAW IconDataOf(HWND window, UINT id) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = id;
  return data;
}

// Copies text into one of NOTIFYICONDATAW's fixed fields, cut to fit without splitting a
// surrogate pair.
template <std::size_t N>
void CopyIconText(wchar_t (&field)[N], const std::wstring& text) {
  std::size_t length = std::min(text.size(), N - 1);
  if (length < text.size() && length > 0 && IS_HIGH_SURROGATE(text[length - 1])) --length;
  text.copy(field, length);
  field[length] = L'\0';
}

}  // namespace dovetun
