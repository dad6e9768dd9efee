#include "common/os_error.h"

#include <asio/error.hpp>

// asio's headers bring in winsock2.h, which must come before windows.h.
#include <windows.h>

#include <string>
#include <system_error>

#include "common/utf16_win.h"

namespace dovetun {
namespace {

// Returns the system's message for the code in the given language, or an empty text when the
// system has none there.
std::wstring systemMessage(DWORD code, WORD language) {
  wchar_t* buffer = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, language, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring message(buffer != nullptr ? buffer : L"", length);
  LocalFree(buffer);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r')) {
    message.pop_back();
  }
  return message;
}

}  // namespace

Error OsError(int code) {
  DWORD windowsCode = static_cast<DWORD>(code);
  std::wstring message = systemMessage(windowsCode, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  if (message.empty()) message = systemMessage(windowsCode, LANG_USER_DEFAULT);
  std::string text =
      message.empty() ? "winapi error #" + std::to_string(windowsCode) : Narrow(message);
  return Error(std::move(text), std::error_code(code, std::system_category()));
}

Error OsError(std::string_view what, int code) { return Error::Wrap(what, OsError(code)); }

// Asio reports Winsock and name resolution failures as system errors; their own texts are in the
// ANSI code page, not UTF-8.
std::string ErrorCodeText(std::error_code code) {
  if (code.category() == std::system_category() || code.category() == asio::system_category()) {
    return OsError(code.value()).Text();
  }
  return code.message();
}

}  // namespace dovetun
