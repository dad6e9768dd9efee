#pragma once

#include <functional>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "desktop/window/page_files.h"

namespace dovetun {

class PageBridge;

// What ended the window's part: the user closed it, or its web view's process ended unexpectedly.
enum class WindowLoss { kClosed, kWebViewCrashed };

struct WindowSettings {
  std::string title;
  int width = 0;  // the window's size in device-independent pixels
  int height = 0;
  // Whether the program outlives its window, asked at each close and when the web view's process
  // ends unexpectedly: true hides the window instead of ending the run, and loads the page again
  // in a new web view process instead of the crash box and exit. Unset: never.
  std::function<bool(WindowLoss)> keepRunning{};
  // Asked once the page's first load has finished: true leaves the window hidden (and the
  // foreground to others) until PresentWindow. Unset: the window is shown.
  std::function<bool()> startHidden{};
};

// Receives the application context, which is never cancelled.
using StartupHook = std::function<void(ContextPtr appContext)>;

// Makes this copy of the program the user's only one while it runs: returns false after asking
// the running copy to bring its window to the front, and the caller then ends. Returns true
// where the system cannot tell (no session bus). userFolder (the folder of the user's settings)
// tells users apart where the system does not (Windows: copies over other folders do not meet).
// Called before RunWindow, on its thread; the window then comes to the front whenever a later
// copy starts.
bool BecomeSingleCopy(const std::string& userFolder);

// PresentWindow shows the window and brings it to the front; EndWindow ends RunWindow's run as a
// close would, whatever keepRunning says. Both may be called from any thread, and do nothing
// before RunWindow has made the window.
void PresentWindow();
void EndWindow();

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
