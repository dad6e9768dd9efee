#pragma once

// The Windows window shell over a web view environment given from outside: the one seam between
// the shell's own logic and the WebView2 runtime. Windows-only.
#include <WebView2.h>

#include <functional>
#include <string>

#include "common/error.h"
#include "desktop/bridge/page_bridge.h"
#include "desktop/window/page_files.h"
#include "desktop/window/window.h"

namespace dovetun {

// Begins creating the web view environment whose browser keeps its data in userDataFolder, and
// calls done on the calling thread (from its message loop) with the environment or the failure.
// Returns a failed HRESULT when the creation cannot begin.
using CreateEnvironment =
    std::function<HRESULT(const std::wstring& userDataFolder,
                          ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done)>;

// The text of the box shown when the browser process ends unexpectedly, and what the box adds
// below it.
inline constexpr const wchar_t* kBrowserCrashText =
    L"The WebView2 process crashed and the application needs to be restarted.";
inline constexpr const wchar_t* kTunnelsStoppedText =
    L"The tunnels that were running have stopped. Start the program again to run them.";

// Returns the web view's data folder: "dovetun-client\WebView2" under the user's local
// application data. Fails when the system names no such folder.
Result<std::wstring> WebViewDataFolder();

// RunWindow (window.h) with the web view environment from createEnvironment: the window, hidden
// and centred, then the web view in it, then the navigation to the start page. If the browser
// process ends unexpectedly, shows kBrowserCrashText in an error box titled with the window's
// title and ends the process with status 1; when the page's renderer ends or stops answering,
// loads the page again, three times at most, and does the same at the fourth time. While
// settings.keepRunning says the program outlives its window, either end makes the environment
// and the web view anew instead of the box. When the
// environment reports a newer runtime, closes the web view the next time the window is minimised
// (at once if it is) and creates the environment and the web view anew, which loads the page
// again; the start-up hook is not called again. Fails when the window or the web view cannot be
// created, also in that renewal.
Result<> RunWebViewWindow(const WindowSettings& settings, const PageFiles& files,
                          StartupHook startup, const PageBridge& bridge,
                          const CreateEnvironment& createEnvironment);

}  // namespace dovetun
