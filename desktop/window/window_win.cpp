#include "desktop/window/window.h"

namespace dovetun {

// The Windows window shell hosts a WebView2 web view, whose SDK this build does not have; the
// program therefore reports that it has no window instead of starting one.
Result<> RunWindow(const WindowSettings&, const PageFiles&, StartupHook, const PageBridge&) {
  return Fail("the window is not available on Windows in this build (it needs the WebView2 SDK)");
}

}  // namespace dovetun
