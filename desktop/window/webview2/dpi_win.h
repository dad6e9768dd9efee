#pragma once

// The DPI that a window is drawn at, for sizes given in device-independent pixels. Windows-only.
#include <windows.h>

namespace dovetun {

inline constexpr int kDefaultDpi = 96;

// Returns the DPI of window's monitor (from Windows 10 1607 on), else the system's.
UINT DpiOf(HWND window);

// Returns length, given in device-independent pixels, in pixels at dpi.
inline int ScaleToDpi(int length, UINT dpi) {
  return MulDiv(length, static_cast<int>(dpi), kDefaultDpi);
}

}  // namespace dovetun
