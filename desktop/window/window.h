#pragma once

#include <functional>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "desktop/window/page_files.h"

namespace dovetun {

class PageBridge;

struct WindowSettings {
  std::string title;
  int width = 0;  // the window's size in device-independent pixels
  int height = 0;
};

// Receives the application context, which is never cancelled.
using StartupHook = std::function<void(ContextPtr appContext)>;

// Creates the window (hidden) and its web view, serves files to it with "index.html" as the
// start page, and exposes bridge's operations to the page's script as the global object App,
// whose methods return promises. Calls startup once, on a thread of its own, when the navigation
// to the start page has begun, and shows the window once the page's first load has finished.
// Runs the window's message loop on the calling thread until the user closes the window, then
// returns success. Fails without showing anything when the shell cannot start (no display).
// Threads it started (the hook, page calls) may still run when it returns, and the window is
// not torn down: the caller ends the process.
Result<> RunWindow(const WindowSettings& settings, const PageFiles& files, StartupHook startup,
                   const PageBridge& bridge);

}  // namespace dovetun
