/*
 * Reads the user's text size from the registry as a percentage and turns it into a factor, such as
 * 1.5 for 150.
 */
#include "desktop/window/text_scale_win.h"

#include <windows.h>

namespace dovetun {

namespace {

// Where Windows keeps the text size, in percent (100 to 225).
constexpr const wchar_t* kAccessibilityKey = L"Software\\Microsoft\\Accessibility";
constexpr const wchar_t* kTextScaleValue = L"TextScaleFactor";

}  // namespace

double WindowsTextScale() {
  DWORD percent = 0;
  DWORD size = sizeof percent;
  LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, kAccessibilityKey, kTextScaleValue,
                                RRF_RT_REG_DWORD, nullptr, &percent, &size);
  // A value of another registry type fails the call and ends here, as do numbers such as 90 or
  // 300.
  if (status != ERROR_SUCCESS || percent < 100 || percent > 225) return 1.0;
  return percent / 100.0;
}

}  // namespace dovetun
