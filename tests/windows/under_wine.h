#pragma once

#ifdef _WIN32
// winsock2.h first: it brings in windows.h, and must precede it wherever Asio is used.
#include <winsock2.h>
#endif

namespace dovetun::testing {

// Returns whether the test runs under wine, whose sockets differ from Windows' in a few corners.
inline bool UnderWine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace dovetun::testing
