#pragma once

// Texts of a notification-area icon (its tooltip, a balloon's title and body), shared by the
// notices' icon and the tray's. Windows-only.
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace dovetun {

// Returns the UTF-16 form of UTF-8 text.
inline std::wstring IconTextFromUtf8(std::string_view text) {
  int length =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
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
