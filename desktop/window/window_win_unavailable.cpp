#include "desktop/window/window.h"

namespace dovetun {

// This build has no WebView2 SDK (DOVETUN_WINDOW_MISSING says why, as the build did), so the
// program reports that it has no window instead of starting one.
Result<> RunWindow(const WindowSettings&, const PageFiles&, StartupHook, const PageBridge&) {
  return Fail("the window is not available on Windows in this build (it needs the WebView2 SDK: " +
              std::string(DOVETUN_WINDOW_MISSING) + ")");
}

bool BecomeSingleCopy(const std::string&) { return true; }
void PresentWindow() {}
void EndWindow() {}

}  // namespace dovetun
